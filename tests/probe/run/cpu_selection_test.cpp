// Choosing the CPUs of a run.
#include "probe/run/cpu_selection.hpp"
#include "probe/cli/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickprobe {
namespace {

const std::vector<int> kAllowed = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(CpuSelection, TakesTheKernelsCpuListForms) {
    const struct {
        const char* text;
        std::vector<int> cpus;
    } cases[] = {
        {"3", {3}},
        {"0-3,8,10-11", {0, 1, 2, 3, 8, 10, 11}},
        {"0-15:2/4", {0, 1, 4, 5, 8, 9, 12, 13}},
        {"1-6:1/3", {1, 4}},
        {"5,1,3-4,1", {1, 3, 4, 5}},  // sorted, each once
        {"all", kAllowed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_cpu_selection(c.text, kAllowed, 16).value_or(std::vector<int>{}), c.cpus)
            << c.text;
    }
    EXPECT_EQ(parse_cpu_selection("all", {2, 3}, 16).value_or(std::vector<int>{}),
              (std::vector<int>{2, 3}));  // the allowed CPUs, not every CPU there is
}

TEST(CpuSelection, RefusesEveryBadFormNamingItsPart) {
    const struct {
        const char* text;
        std::vector<int> allowed;
        const char* error;
    } cases[] = {
        {"3-1", kAllowed, "'3-1' is a descending range"},
        {"1,,2", kAllowed, "an empty item in '1,,2'"},
        {"1,", kAllowed, "an empty item in '1,'"},
        {"x", kAllowed, "'x' is not a CPU number below 8192 or a range of them"},
        {"1-x", kAllowed, "'1-x' is not a CPU number below 8192 or a range of them"},
        {"-3", kAllowed, "'-3' is not a CPU number below 8192 or a range of them"},
        {"", kAllowed, "the list is empty"},
        {"0-99", kAllowed, "CPU 16 does not exist (this host has 0-15)"},
        {"0-99999", kAllowed, "'0-99999' is not a CPU number below 8192 or a range of them"},
        {"0-15:3/2", kAllowed,
         "'0-15:3/2' is not a range with a stride such as 0-15:2/4 (the first 2 of every 4)"},
        {"0-15:0/4", kAllowed,
         "'0-15:0/4' is not a range with a stride such as 0-15:2/4 (the first 2 of every 4)"},
        {"4", {0, 1, 2, 3}, "CPU 4 is outside this process's affinity (allowed: 0-3)"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_cpu_selection(c.text, c.allowed, 16);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error().context, c.error) << c.text;
    }
}

TEST(CpuSelection, OnTheCommandLine) {
    const std::vector<int> allowed = {0, 1, 2, 3};
    EXPECT_EQ(parse_command_line({"--cpus", "1-2"}, allowed).value().options.cpus,
              (std::vector<int>{1, 2}));
    EXPECT_EQ(parse_command_line({"--cpu", "2"}, allowed).value().options.cpus,
              std::vector<int>{2});  // the same as --cpus 2
    EXPECT_EQ(
        parse_command_line({"--cpus", "1-2", "--detail", "2"}, allowed).value().options.detail, 2);
    const struct {
        std::vector<std::string> args;
        std::string error;
    } refused[] = {
        {{"--cpu", "1", "--cpus", "1-2"},
         "--cpu and --cpus cannot be given together; --cpu N is the same as --cpus N"},
        {{"--cpus", "1-9"}, "--cpus: CPU "},
        {{"--cpus", "1-2", "--detail", "3"},
         "--detail must be one of the CPUs measured (1-2), not '3'"},
        {{"--detail", "3"}, "--detail must be one of the CPUs measured (give --cpus), not '3'"},
    };
    for (const auto& r : refused) {
        const auto parsed = parse_command_line(r.args, allowed);
        ASSERT_FALSE(parsed.has_value()) << r.error;
        EXPECT_EQ(parsed.error().context.rfind(r.error, 0), 0U) << parsed.error().context;
    }
}

// The service's default: never the housekeeping CPU while another is there.
TEST(CpuSelection, AutoTakesTheIsolatedCpusElseTheHighestOutsideHousekeeping) {
    using Cpus = std::vector<int>;
    const struct {
        Cpus isolated, housekeeping, allowed, chosen;
    } cases[] = {
        {{2, 3}, {0}, {0, 1, 2, 3}, {2, 3}},
        {{2, 3, 9}, {0}, {0, 1, 2, 3}, {2, 3}},  // CPU 9 is not this process's
        {{}, {0}, {0, 1, 2, 3}, {3}},
        {{}, {0, 3}, {0, 1, 2, 3}, {2}},  // CPU 3 is CPU 0's SMT sibling
        {{}, {0, 1}, {0, 1}, {1}},        // no other: the highest allowed
        {{}, {0}, {0}, {0}},
        {{5}, {0}, {0, 1}, {1}},  // isolated, but outside the affinity
        {{}, {0}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(automatic_cpus(c.isolated, c.housekeeping, c.allowed), c.chosen)
            << ::testing::PrintToString(c.isolated) << ::testing::PrintToString(c.allowed);
    }
}

}  // namespace
}  // namespace tickprobe
