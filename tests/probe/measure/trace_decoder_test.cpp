// The event decoder on raw trace pages recorded from a kernel, held to the
// kernel's own text of the same events (fixtures/trace, made by record.sh):
// device interrupts, vectors, softirqs, timers, switches, wake-ups and
// migrations, with events lost to an overrun before them.
#include "probe/measure/trace_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tickprobe {
namespace {

// Decodes a recorded trace and compares the result with a second reading of the same recording.
// The raw pages go through a decoder built from the recording's own header, formats and symbols,
// while kernel_text turns the kernel's printed lines into Expected records. Both lists keep
// recording order and are compared index by index, so one extra event on either side would shift
// those after it.
const std::filesystem::path kDir = std::filesystem::path(FIXTURE_DIR) / "trace";

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the raw
// pages byte for byte.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TraceDecoder fixture_decoder() {
    std::vector<EventFormat> formats;
    for (const auto& entry : std::filesystem::directory_iterator(kDir / "formats")) {
        const std::string name = entry.path().filename().string();  // "irq:softirq_entry"
        formats.push_back({name.substr(0, name.find(':')), read_file(entry.path())});
    }
    std::map<std::uint64_t, std::string> symbols;
    // Each line must hold exactly three words: a fourth, such as a module name in brackets, would
    // be read as the next address, and stoull would throw on it.
    std::istringstream kallsyms(read_file(kDir / "kallsyms"));
    std::string address;
    std::string type;
    std::string name;
    while (kallsyms >> address >> type >> name) symbols[std::stoull(address, nullptr, 16)] = name;
    // The lookup holds its own copy of the map, since the local one is gone once this function
    // returns. It matches exact addresses only.
    auto decoder = TraceDecoder::from_formats(
        read_file(kDir / "header_page"), formats, [symbols](std::uint64_t at) {
            const auto found = symbols.find(at);
            return found == symbols.end() ? std::string() : found->second;
        });
    EXPECT_TRUE(decoder.has_value());
    return std::move(*decoder);
}

// What the decoder should give for a line of the kernel's text, or nothing
// for a line it does not decode.
struct Expected {
    std::uint64_t time_us = 0;
    EventKind kind = EventKind::enter;
    std::string name;  // sources and tasks
    // 0 means not compared, so a switch to the idle task, whose pid is 0, is checked by name
    // alone.
    int pid = 0;       // switches, wake-ups, migrations
};

// The blank before the key keeps "pid" from matching inside "next_pid". The value ends at the next
// blank, and an absent key gives an empty string.
std::string field(const std::string& line, const std::string& key) {
    const std::regex pattern(" " + key + "=([^ ]*)");
    std::smatch match;
    return std::regex_search(line, match, pattern) ? match[1].str() : "";
}

int recorded_cpu() { return std::stoi(read_file(kDir / "cpu")); }

std::vector<Expected> kernel_text() {
    const std::regex event(R"(\[\d{3}\] \S+ +(\d+)\.(\d{6}): (\w+): (.*))");
    const std::map<std::string, std::string> vectors{
        {"local_timer", "LOC"}, {"reschedule", "RES"}, {"call_function_single", "CAL"}};
    std::map<std::string, std::string> timers;  // hrtimer (hashed) to function, while it runs
    std::vector<Expected> out;
    std::istringstream text(read_file(kDir / "trace.txt"));
    for (std::string line; std::getline(text, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, event)) continue;
        // "12.000345" gives 12 * 1,000,000 + 345 = 12,000,345 µs.
        const std::uint64_t us = std::stoull(m[1]) * 1'000'000 + std::stoull(m[2]);
        const std::string what = m[3];
        // The blank in front lets field find the first key too.
        const std::string args = " " + m[4].str();
        if (what == "irq_handler_entry") {
            out.push_back(
                {us, EventKind::enter, "irq " + field(args, "irq") + " " + field(args, "name"), 0});
        } else if (what == "irq_handler_exit") {
            out.push_back({us, EventKind::leave, "irq " + field(args, "irq"), 0});
        } else if (what == "softirq_entry" || what == "softirq_exit") {
            std::smatch action_match;
            // The action stands in brackets, as in "[action=TIMER]", where field finds nothing
            // because no blank precedes the key.
            const std::regex action_pattern(R"(\[action=(\w+)\])");
            std::regex_search(args, action_match, action_pattern);
            const std::string action = action_match[1].str();
            out.push_back({us, what == "softirq_entry" ? EventKind::enter : EventKind::leave,
                           "softirq " + action, 0});
        } else if (what == "hrtimer_expire_entry") {
            // The function is remembered here because the exit is matched by the timer's address
            // alone. A new entry replaces one whose exit was lost.
            timers[field(args, "hrtimer")] = "hrtimer " + field(args, "function");
            out.push_back({us, EventKind::enter, timers[field(args, "hrtimer")], 0});
        } else if (what == "hrtimer_expire_exit") {
            const auto found = timers.find(field(args, "hrtimer"));
            if (found == timers.end()) continue;  // its entry was lost: not decoded
            out.push_back({us, EventKind::leave, found->second, 0});
            // Forgotten after its exit, so that a later exit whose entry was lost does not take an
            // old name.
            timers.erase(found);
        } else if (what == "sched_switch") {
            const int pid = std::stoi(field(args, "next_pid"));
            out.push_back({us, EventKind::switch_to, field(args, "next_comm"), pid});
        } else if (what == "sched_wakeup") {
            out.push_back({us, EventKind::wakeup, "", std::stoi(field(args, "pid"))});
        } else if (what == "sched_migrate_task") {
            out.push_back({us, EventKind::migrate, "", std::stoi(field(args, "pid"))});
        } else if (what.ends_with("_entry") || what.ends_with("_exit")) {
            // This suffix test has to come after the irq, softirq and hrtimer branches, whose
            // events end the same way. "local_timer_entry" is cut at its last underscore to
            // "local_timer", which gives "LOC"; at() throws for a vector not in the map.
            const bool entry = what.ends_with("_entry");
            const std::string vector = what.substr(0, what.rfind('_'));
            out.push_back({us, entry ? EventKind::enter : EventKind::leave, vectors.at(vector), 0});
        }
    }
    return out;
}

TEST(TraceDecoder, ReadsRawPagesAsTheKernelsOwnTextShowsThem) {
    TraceDecoder decoder = fixture_decoder();
    std::string raw = read_file(kDir / "raw");
    const int cpu = recorded_cpu();
    ASSERT_EQ(raw.size() % 4096, 0U);
    NameTable names;
    std::vector<TraceEvent> events;
    std::uint64_t missed = 0;
    for (std::size_t at = 0; at < raw.size(); at += 4096) {
        std::span page(reinterpret_cast<std::byte*>(raw.data()) + at, 4096);  // NOLINT
        missed += decoder.decode(page, cpu, names, events);
    }
    const std::vector<Expected> expected = kernel_text();
    ASSERT_GT(expected.size(), 100U);
    // Asserted, since the loop below uses one index for both lists.
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        // Adding 500 before dividing rounds to nearest: 1,499 ns gives 1 and 1,500 ns gives 2.
        EXPECT_EQ((events[i].time_ns + 500) / 1000, expected[i].time_us);  // the text rounds to µs
        EXPECT_EQ(events[i].cpu, cpu);
        EXPECT_EQ(events[i].kind, expected[i].kind);
        if (!expected[i].name.empty()) {
            // An irq's exit carries its number alone: it takes its entry's name.
            const std::string& got = names.name(events[i].name);
            // The added blank keeps "irq 2" from matching "irq 24 ...".
            EXPECT_TRUE(got == expected[i].name || got.starts_with(expected[i].name + " "))
                << got << " vs " << expected[i].name;
        }
        if (expected[i].pid != 0) {
            EXPECT_EQ(events[i].pid, expected[i].pid);
        }
    }
    // The recording's small buffer overran: the pages say events were lost.
    EXPECT_GT(missed, 0U);
    // Equal times pass; a step back, within a page or from one page to the next, does not.
    EXPECT_TRUE(std::ranges::is_sorted(events, {}, &TraceEvent::time_ns));
}

TEST(TraceDecoder, KnowsTheEventsOfTheFormatsItWasGiven) {
    const TraceDecoder decoder = fixture_decoder();
    const std::vector<std::string> known = decoder.known_events();
    for (const char* name :
         {"irq:irq_handler_entry", "irq:softirq_exit", "irq_vectors:local_timer_entry",
          "timer:hrtimer_expire_entry", "sched:sched_switch", "nmi:nmi_handler"}) {
        EXPECT_NE(std::ranges::find(known, name), known.end()) << name;
    }
    EXPECT_EQ(decoder.subbuffer_size(), 4096);
}

TEST(TraceDecoder, AnEmptyOrForeignPageGivesNoEvents) {
    TraceDecoder decoder = fixture_decoder();
    NameTable names;
    std::vector<TraceEvent> events;
    std::vector<std::byte> zeros(4096);
    // The return value counts lost events, not decoded ones, so the list needs its own check.
    EXPECT_EQ(decoder.decode(zeros, 1, names, events), 0U);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(decoder.decode({}, 1, names, events), 0U);
}

}  // namespace
}  // namespace tickprobe
