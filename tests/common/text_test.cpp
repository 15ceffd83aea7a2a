// The shared text helpers: whole numbers and decimals read exactly as
// written, trimming, joining, CPU lists, time stamps and reading files and directories.
#include "common/text.hpp"
#include "common/system_io.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace common {
namespace {

// An empty optional means that the parser must refuse the text. 18446744073709551615 is the
// largest 64-bit value, so one more is refused as an unsigned number but still read as a double.
// 1e400 is beyond the range of double and must be refused rather than become infinity.
TEST(ParseNumbers, TheWholeTextOrNothing) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> as_unsigned;
        std::optional<int> as_int;
        std::optional<double> as_double;
    } cases[] = {
        {"0", 0, 0, 0.0},
        {"42", 42, 42, 42.0},
        {"18446744073709551615", UINT64_MAX, std::nullopt, 18446744073709551615.0},
        {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
        {"-1", std::nullopt, std::nullopt, -1.0},  // no CPU, count or size is negative
        {"0.5", std::nullopt, std::nullopt, 0.5},
        {"1e3", std::nullopt, std::nullopt, 1000.0},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt, std::nullopt},
        {"1x", std::nullopt, std::nullopt, std::nullopt},
        {"+1", std::nullopt, std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt, std::nullopt},
        {"nan", std::nullopt, std::nullopt, std::nullopt},
        {"1e400", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes make the empty text and stray spaces visible in a failure message.
        EXPECT_EQ(parse_unsigned(c.text), c.as_unsigned) << "'" << c.text << "'";
        EXPECT_EQ(parse_int(c.text), c.as_int) << "'" << c.text << "'";
        EXPECT_EQ(parse_double(c.text), c.as_double) << "'" << c.text << "'";
    }
}

TEST(TextHelpers, TrimJoinAndCpuLists) {
    EXPECT_EQ(trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(trim(" \n"), "");
    EXPECT_EQ(join({}, ", "), "");
    EXPECT_EQ(join({"a"}, ", "), "a");
    EXPECT_EQ(join({"a", "b", "c"}, "; "), "a; b; c");
    // Neighbouring numbers form a range from two members on: {1, 2} gives "1-2", while {1, 3}
    // stays a plain list.
    const std::pair<std::vector<int>, const char*> lists[] = {
        {{}, ""},
        {{5}, "5"},
        {{1, 3}, "1,3"},
        {{1, 2}, "1-2"},
        {{0, 1, 2, 3, 8, 10, 11}, "0-3,8,10-11"},
    };
    for (const auto& [cpus, text] : lists) {
        EXPECT_EQ(cpu_list_text(cpus), text);
    }
    // The count is 20809 whole days, which lead to 2026-12-22, and 67311 seconds, which are
    // 18:41:51.
    EXPECT_EQ(
        rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(1'797'964'911))),
        "2026-12-22T18:41:51Z");
}

// Escapes are written byte by byte, so the two-byte control character U+009B becomes two of them,
// while valid printable characters pass unchanged. The row with the zero byte gives its length,
// because a string built from the bare literal would end before that byte.
TEST(Printable, ControlBytesAndInvalidUtf8AreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"lab-7", "lab-7"},
        {"µs ≥ 🚀", "µs ≥ 🚀"},  // valid UTF-8 of two, three and four bytes
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"tab\tand\nline", "tab\\x09and\\x0aline"},
        {"del\x7f", "del\\x7f"},
        {"us\x1f space\x20", "us\\x1f space "},  // the last control character, and the first not
        {"c1 \xc2\x9b", "c1 \\xc2\\x9b"},        // U+009B, a C1 control
        {"last c1 \xc2\x9f", R"(last c1 \xc2\x9f)"},  // U+009F
        {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},           // U+00A0, printable
        {"bad \xff", R"(bad \xff)"},
        {"cut \xe2\x89", R"(cut \xe2\x89)"},  // a sequence cut short
        {"overlong \xc0\xaf", R"(overlong \xc0\xaf)"},
        {"surrogate \xed\xa0\x80", R"(surrogate \xed\xa0\x80)"},
        {"past U+10FFFF \xf4\x90\x80\x80", R"(past U+10FFFF \xf4\x90\x80\x80)"},
        {std::string("nul\0", 4), "nul\\x00"},
    };
    for (const auto& [raw, shown] : cases) {
        EXPECT_EQ(printable(raw), shown) << shown;
    }
}

TEST(ReadTextFile, TheWholeContentOrNothing) {
    const TempDir dir;
    // The marker at the end shows that the last piece arrives, not just the first.
    std::string big(200'000, 'x');  // longer than one read
    big += "end";
    std::ofstream(dir.file("big")) << big;
    std::ofstream(dir.file("empty")) << "";
    EXPECT_EQ(system_io::read_text_file(dir.file("big")), big);
    // An empty file is a success with an empty text, unlike the failures below, which hold no
    // value.
    EXPECT_EQ(system_io::read_text_file(dir.file("empty")), "");
    EXPECT_FALSE(system_io::read_text_file(dir.file("missing")));
    // Linux lets a directory be opened for reading but fails the read itself, so this covers a
    // failure after opening.
    EXPECT_FALSE(system_io::read_text_file(dir.path().string()));  // a directory
}

TEST(DirectoryNames, EveryEntryButDotAndDotDotOrNone) {
    const TempDir dir;
    std::ofstream(dir.file("a")) << "";
    std::ofstream(dir.file(".hidden")) << "";
    std::filesystem::create_directory(dir.file("sub"));
    std::vector<std::string> names = system_io::directory_names(dir.path().string());
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "sub"}));
    EXPECT_TRUE(system_io::directory_names(dir.file("missing")).empty());
    EXPECT_TRUE(system_io::directory_names(dir.file("a")).empty());  // a file
}

}  // namespace
}  // namespace common
