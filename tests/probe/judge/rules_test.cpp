// The rule table against every place that lists the rules: --help, the man
// page, the reference's table and the JSON Schema's ids.
#include "probe/judge/rules.hpp"
#include "probe/cli/command_line.hpp"
#include "tests/golden.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace tickprobe {
namespace {

using Ids = std::set<std::string>;

Ids table_ids() {
    Ids ids;
    for (const RuleInfo& rule : kRules) ids.insert(std::string(rule.id));
    return ids;
}

// The first capture of `pattern` on each line of `text` from the line that
// starts with `from` to the first line after it that starts with `until`.
Ids ids_in_section(const std::string& text, const std::string& from, const std::string& until,
                   const std::regex& pattern) {
    Ids ids;
    std::istringstream lines(text);
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (!inside) {
            inside = line.starts_with(from);
            continue;
        }
        if (line.starts_with(until)) break;
        std::smatch match;
        if (std::regex_search(line, match, pattern)) ids.insert(match[1]);
    }
    return ids;
}

TEST(RuleTable, EveryListOfTheRulesNamesExactlyItsIds) {
    const auto help = parse_command_line({"--help"}, {0});
    ASSERT_TRUE(help);
    const Ids help_ids = ids_in_section(help->text.value_or(""), "The verdict's rules",
                                        "Exit status", std::regex(R"(^  ([a-z0-9_]+) {2,}\S)"));
    const Ids man_ids = ids_in_section(read_file(SOURCE_DIR "/man/tickprobe.1"), ".SH VERDICT",
                                       ".SH", std::regex(R"(^\.B ([a-z0-9_]+)$)"));
    const Ids readme_ids =
        ids_in_section(read_file(SOURCE_DIR "/docs/measurement.md"), "| rule |",
                       "The exit statuses", std::regex(R"(^\| `([a-z0-9_]+)` \|)"));
    const auto schema =
        nlohmann::json::parse(read_file(SOURCE_DIR "/schema/tickprobe-report.schema.json"));
    const Ids schema_ids = schema.at("/$defs/rule/properties/id/enum"_json_pointer).get<Ids>();
    const Ids expected = table_ids();
    EXPECT_EQ(expected.size(), kRules.size()) << "an id appears twice in the table";
    EXPECT_EQ(help_ids, expected) << "--help";
    EXPECT_EQ(man_ids, expected) << "man/tickprobe.1";
    EXPECT_EQ(readme_ids, expected) << "docs/measurement.md";
    EXPECT_EQ(schema_ids, expected) << "the JSON Schema";
}

TEST(RuleTable, FillPutsEachValueInItsPlace) {
    const struct {
        const char* sentence;
        const char* filled;
    } cases[] = {
        {"p99.99 gap {value} > {limit}", "p99.99 gap 41 µs > 10 µs"},
        {"{value}{value}", "41 µs41 µs"},
        {"no figure", "no figure"},
        {"an {unknown} name stays", "an {unknown} name stays"},
        {"an open { brace", "an open { brace"},
        {"{limit}", "10 µs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fill(c.sentence, {{"value", "41 µs"}, {"limit", "10 µs"}}), c.filled)
            << c.sentence;
    }
}

}  // namespace
}  // namespace tickprobe
