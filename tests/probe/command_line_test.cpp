// The command line's defaults, each option's value as given, and the text
// of --help.
#include "probe/command_line.hpp"

#include <gtest/gtest.h>

namespace tickprobe {
namespace {

// Runs argument lists through parse_command_line and checks either the resulting options or the
// text of the refusal. The second argument is a list of CPU numbers, and the CPU options given
// here name entries of it. Accepted values are compared exactly, doubles included. Refusals are
// provoked by values just past a bound, by an unknown word, or by an option that lacks the one it
// depends on.
TEST(CommandLine, EveryOptionHasItsDefault) {
    const auto parsed = parse_command_line({}, {0, 1});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->action, Action::measure);
    const Options& o = parsed->options;
    EXPECT_EQ(o.duration_s, 10.0);
    EXPECT_TRUE(o.cpus.empty());
    EXPECT_FALSE(o.detail);
    EXPECT_FALSE(o.all_rows);
    EXPECT_EQ(o.interval_us, 1000u);
    EXPECT_FALSE(o.rt);
    EXPECT_FALSE(o.policy.round_robin);
    EXPECT_EQ(o.policy.priority, 90);
    EXPECT_FALSE(o.pm_qos);
    EXPECT_FALSE(o.warp_cpus);
    // An unset limit is empty rather than zero. The bounds test below has --max-gap 0 refused, so
    // a given gap limit cannot look like a missing one.
    EXPECT_FALSE(o.limits.max_gap_ns);
    EXPECT_FALSE(o.limits.max_wakeup_ns);
    EXPECT_FALSE(o.quiet);
    EXPECT_FALSE(o.no_progress);
    EXPECT_FALSE(o.json_path);
    EXPECT_FALSE(o.svg_dir);
    EXPECT_FALSE(o.prometheus_path);
}

TEST(CommandLine, GivenValuesAtTheirBounds) {
    const auto parsed = parse_command_line(
        {"--duration", "0.1", "--cpu", "1", "--interval", "1000000", "--rt", "--warp-cpus", "1,0",
         "--max-gap", "1", "--max-wakeup", "10000000000", "--quiet", "--no-progress"},
        {0, 1});
    ASSERT_TRUE(parsed) << parsed.error();
    const Options& o = parsed->options;
    EXPECT_EQ(o.duration_s, 0.1);
    EXPECT_EQ(o.cpus, std::vector<int>{1});
    EXPECT_EQ(o.interval_us, 1'000'000u);
    EXPECT_TRUE(o.rt);
    // The pair keeps the order given, 1 before 0; sorting the CPUs would fail here.
    EXPECT_EQ(o.warp_cpus, std::pair(1, 0));
    EXPECT_EQ(o.limits.max_gap_ns, 1u);
    EXPECT_EQ(o.limits.max_wakeup_ns, 10'000'000'000u);
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.no_progress);
    // Each value goes in alone, so no other option can cause the refusal. Duration is tried at
    // both ends: 0.09999 lies under 0.1, and 86400.001 over the 86400 seconds that 24h gives in
    // the next test.
    const char* const past_their_bounds[][2] = {
        {"--duration", "0.09999"}, {"--duration", "86400.001"},     {"--interval", "1000001"},
        {"--max-gap", "0"},        {"--max-wakeup", "10000000001"},
    };
    for (const auto& [option, value] : past_their_bounds) {
        EXPECT_FALSE(parse_command_line({option, value}, {0, 1})) << option << " " << value;
    }
}

TEST(CommandLine, DurationsTakeTheUnitsThePeersUse) {
    const struct {
        const char* text;
        double seconds;
    } cases[] = {{"10", 10.0},    {"2.5", 2.5},   {"500ms", 0.5},   {"30s", 30.0},
                 {"20m", 1200.0}, {"2h", 7200.0}, {"24h", 86400.0}, {"100ms", 0.1}};
    for (const auto& c : cases) {
        const auto parsed = parse_command_line({"--duration", c.text}, {0, 1});
        // Ends the test before options are read from a failed parse; error() is streamed only when
        // the assertion fails.
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        EXPECT_EQ(parsed->options.duration_s, c.seconds) << c.text;
    }
}

TEST(CommandLine, ThePeersMeasuringOptions) {
    const auto parsed =
        parse_command_line({"--rt", "--priority", "99", "--policy", "rr", "--pm-qos"}, {0, 1});
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_TRUE(parsed->options.policy.round_robin);
    EXPECT_EQ(parsed->options.policy.priority, 99);
    EXPECT_TRUE(parsed->options.pm_qos);
    // The first two rows give valid values, so only the missing --rt can be the reason. The others
    // give --rt, which leaves the value itself to be refused: 0 and 100 are one step outside 1 to
    // 99.
    const struct {
        std::vector<std::string> args;
        std::string error;
    } bad[] = {
        {{"--priority", "50"},
         "--priority and --policy set the real-time policy of --rt: give --rt too"},
        {{"--policy", "fifo"},
         "--priority and --policy set the real-time policy of --rt: give --rt too"},
        {{"--rt", "--priority", "0"},
         "--priority must be a real-time priority from 1 to 99, not '0'"},
        {{"--rt", "--priority", "100"},
         "--priority must be a real-time priority from 1 to 99, not '100'"},
        {{"--rt", "--policy", "idle"}, "--policy must be fifo or rr, not 'idle'"},
    };
    for (const auto& c : bad) {
        const auto refused = parse_command_line(c.args, {0, 1});
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error(), c.error);
    }
}

}  // namespace
}  // namespace tickprobe
