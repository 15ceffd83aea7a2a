// The command line's defaults, each option's value as given, and the text
// of --help.
#include "probe/cli/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickprobe {
namespace {

// A run without options measures with the defaults that --help states.
TEST(CommandLine, TheDefaultsAreThoseHelpStates) {
    const auto help = parse_command_line({"--help"}, {0, 1});
    const auto parsed = parse_command_line({}, {0, 1});
    ASSERT_TRUE(help && parsed);
    EXPECT_FALSE(parsed->text);  // a run, not a text to print
    // The number in "(default N)" on the option's line of the help.
    const auto stated = [&](const std::string& option) {
        const std::size_t line = help->text->find("\n  " + option + " ");
        const std::size_t at = help->text->find("(default ", line);
        if (line == std::string::npos || at > help->text->find('\n', line + 1)) return -1.0;
        return std::stod(help->text->substr(at + 9));
    };
    const Options& o = parsed->options;
    EXPECT_EQ(stated("-D,--duration"), o.duration_s);
    EXPECT_EQ(stated("-i,--interval"), static_cast<double>(o.interval_us));
    EXPECT_EQ(stated("-p,--priority"), o.policy.priority);
    EXPECT_EQ(stated("--histogram"), static_cast<double>(o.histogram_us));
    EXPECT_FALSE(o.rt);
    EXPECT_TRUE(o.cpus.empty());  // the CPU the process starts on
}

// Every bad command line is refused with the one line that says why.
TEST(CommandLine, BadValuesAreRefusedSayingWhy) {
    const auto bad_duration = [](const std::string& text) {
        return "--duration must be from 0.1 s to 24 h: a number of seconds, or with units "
               "(500ms, 30s, 20m, 2h, 1m30s), not '" +
               text + "'";
    };
    const struct {
        std::vector<std::string> args;
        std::string message;  // how the error begins
    } cases[] = {
        {{"--bogus"}, "The following argument was not expected: --bogus (see --help)"},
        {{"--duration", "abc"}, bad_duration("abc")},
        {{"--duration", "0"}, bad_duration("0")},
        {{"--duration=-1"}, bad_duration("-1")},
        {{"--duration", "0.09"}, bad_duration("0.09")},
        {{"--duration", "86401"}, bad_duration("86401")},
        {{"--duration", "nan"}, bad_duration("nan")},
        {{"--duration", "25h"}, bad_duration("25h")},
        {{"--duration", "50ms"}, bad_duration("50ms")},
        {{"--duration", "5x"},
         "--duration: 'x' in '5x' is not a unit (d, h or H, m, s, ms, us or µs, ns)"},
        {{"--duration", "2min"},
         "--duration: 'min' in '2min' is not a unit (d, h or H, m, s, ms, us or µs, ns)"},
        {{"--duration", "30s1m"},
         "--duration: '30s1m' gives its units out of order: largest first, as 1m30s"},
        {{"--duration", "1m30"}, bad_duration("1m30")},
        {{"--duration", "m"}, bad_duration("m")},
        {{"-D", "2d"}, bad_duration("2d")},
        {{"--repeat", "0"}, "--repeat must be a whole number of runs from 1 to 1000, not '0'"},
        {{"--repeat", "2.5"}, "--repeat must be a whole number of runs from 1 to 1000, not '2.5'"},
        {{"--repeat", "1001"},
         "--repeat must be a whole number of runs from 1 to 1000, not '1001'"},
        {{"--repeat", "25", "--duration", "1h"}, "--repeat 25 runs of 3600 s take more than 24 h"},
        {{"--interval", "0"},
         "--interval must be a whole number of microseconds from 10 to 1000000, not '0'"},
        {{"--interval", "9"},
         "--interval must be a whole number of microseconds from 10 to 1000000, not '9'"},
        {{"--interval", "15.5"},
         "--interval must be a whole number of microseconds from 10 to 1000000, not '15.5'"},
        {{"--max-gap", "-5"},
         "--max-gap must be a time from 1 ns to 10 s, in whole nanoseconds: a number of ns, or "
         "with a unit (10us, 1ms), not '-5'"},
        {{"--max-wakeup", "0"}, "--max-wakeup must be a time from 1 ns to 10 s"},
        {{"--max-gap", "0.5"}, "--max-gap must be a time from 1 ns to 10 s"},
        {{"--max-gap", "11s"}, "--max-gap must be a time from 1 ns to 10 s"},
        {{"--max-gap", "10 us"}, "--max-gap must be a time from 1 ns to 10 s"},
        {{"--break-on", "0ns"}, "--break-on must be a time from 1 ns to 10 s"},
        {{"-b", "0"}, "-b must be a whole number of microseconds from 1 to 10000000, not '0'"},
        {{"--cpu", "x"}, "--cpu must be a CPU number, not 'x'"},
        {{"--cpu", "100000"}, "--cpu: CPU 100000 does not exist or this process may not run on it"},
        {{"--warp-cpus", "1"}, "--warp-cpus must be two CPUs as A,B, not '1'"},
        {{"--warp-cpus", "0,0"}, "--warp-cpus names CPU 0 twice; give two different CPUs"},
        {{"--duration"}, "--duration: 1 required TIME missing (see --help)"},
        {{"--prometheus", "metrics.txt"},
         "--prometheus: the file name must end in .prom, as the node exporter reads only "
         "those, not 'metrics.txt'"},
        {{"--prometheus", ".prom"},
         "--prometheus: the file name must end in .prom, as the node exporter reads only "
         "those, not '.prom'"},
        {{"--json", "missing/report.json"}, "--json: missing is not a directory"},
        {{"--svg", "/etc/hostname/pictures"}, "--svg: /etc/hostname is not a directory"},
        {{"--prometheus", "missing/t.prom"}, "--prometheus: missing is not a directory"},
        // Bad output paths, found before anything is measured.
        {{"--json", ""}, "--json: the path is empty"},
        {{"--json", "out/"},
         "--json: 'out/' ends in a slash, which names a directory; give a file"},
        {{"--json", "."}, "--json: . is a directory; give a file"},
        {{"--prometheus", "/tmp"}, "--prometheus: the file name must end in .prom"},
        {{"--json", std::string(300, 'x') + ".json"},
         "--json: the file name is 305 bytes long, longer than the 255 that the file system "
         "allows"},
        {{"--json", "m.prom", "--prometheus", "./m.prom"},
         "--json and --prometheus both name ./m.prom; give each output a file of its own"},
        {{"--svg", ".", "--json", "gaps.svg"},
         "--json and --svg both name ./gaps.svg; give each output a file of its own"},
        {{"--json", "-", "--prometheus", "-"},
         "--json and --prometheus both name standard output (-); give one of them a file"},
        // Standard output however its path is spelled.
        {{"--json", "/dev//stdout", "--prometheus", "-"},
         "--json and --prometheus both name standard output (-); give one of them a file"},
        {{"--html", "-", "--json", "/dev/./stdout"},
         "--json and --html both name standard output (-); give one of them a file"},
        {{"--json", "/dev/stdout", "--html", "/proc/self/fd/1"},
         "--json and --html both name /proc/self/fd/1; give each output a file of its own"},
        {{"--housekeeping", "x"}, "--housekeeping: "},
        {{"--housekeeping", ""}, "--housekeeping: the list is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const auto parsed = parse_command_line(c.args, {0, 1});
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(parsed.error().context.starts_with(c.message)) << parsed.error().context;
    }
}

TEST(CommandLine, GivenValuesAtTheirBounds) {
    const auto parsed =
        parse_command_line({"--duration", "0.1", "--cpu", "1", "--interval", "1000000", "--rt",
                            "--warp-cpus", "1,0", "--max-gap", "1", "--max-wakeup", "10000000000",
                            "--quiet", "--no-progress", "--repeat", "1000"},
                           {0, 1});
    ASSERT_TRUE(parsed) << parsed.error().context;
    const Options& o = parsed->options;
    EXPECT_EQ(o.duration_s, 0.1);
    EXPECT_EQ(o.repeat, 1000U);
    EXPECT_EQ(o.cpus, std::vector<int>{1});
    EXPECT_EQ(o.interval_us, 1'000'000u);
    EXPECT_TRUE(o.rt);
    EXPECT_EQ(o.warp_cpus, std::pair(1, 0));
    EXPECT_EQ(o.limits.max_gap_ns, 1u);
    EXPECT_EQ(o.limits.max_wakeup_ns, 10'000'000'000u);
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.no_progress);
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
    } cases[] = {{"10", 10.0},    {"2.5", 2.5},    {"500ms", 0.5},  {"30s", 30.0},
                 {"20m", 1200.0}, {"2h", 7200.0},  {"2H", 7200.0},  {"24h", 86400.0},
                 {"1d", 86400.0}, {"100ms", 0.1},  {"1m30s", 90.0}, {"1h2m3s", 3723.0},
                 {"1.5m", 90.0},  {"1s500ms", 1.5}};
    for (const auto& c : cases) {
        const auto parsed = parse_command_line({"--duration", c.text}, {0, 1});
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().context;
        EXPECT_EQ(parsed->options.duration_s, c.seconds) << c.text;
    }
}

// The rules' thresholds take a bare number as nanoseconds, as the service's
// settings rely on; --break-on wants its unit, and -b takes microseconds as
// cyclictest's -b does. Both micro signs (U+00B5, U+03BC) and "us" are µs.
TEST(CommandLine, ThresholdsTakeNanosecondsOrAUnit) {
    const struct {
        const char* text;
        std::uint64_t ns;
    } cases[] = {{"20000", 20'000},  {"20000ns", 20'000},     {"10us", 10'000},
                 {"10µs", 10'000},   {"10μs", 10'000},        {"1.5us", 1'500},
                 {"1ms", 1'000'000}, {"10s", 10'000'000'000}, {"1", 1}};
    for (const auto& c : cases) {
        const auto parsed =
            parse_command_line({"--max-gap", c.text, "--max-wakeup", c.text}, {0, 1});
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().context;
        EXPECT_EQ(parsed->options.limits.max_gap_ns, c.ns) << c.text;
        EXPECT_EQ(parsed->options.limits.max_wakeup_ns, c.ns) << c.text;
        const bool bare =
            std::string_view(c.text).find_first_not_of("0123456789.") == std::string_view::npos;
        const auto broken = parse_command_line({"--break-on", c.text}, {0, 1});
        EXPECT_EQ(broken.has_value(), !bare) << c.text;
        if (broken) {
            EXPECT_EQ(broken->options.break_ns, c.ns) << c.text;
        }
    }
    const auto b = parse_command_line({"-b", "100"}, {0, 1});
    ASSERT_TRUE(b) << b.error().context;
    EXPECT_EQ(b->options.break_ns, 100'000U);  // 100 µs, as cyclictest's -b 100
    const auto bare = parse_command_line({"--break-on", "100"}, {0, 1});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().context,
              "--break-on takes a time with its unit (100us, 100ns), not the bare number '100'; "
              "-b takes microseconds, as cyclictest's -b does");
    EXPECT_FALSE(parse_command_line({"-b", "100", "--break-on", "1ms"}, {0, 1}));
}

// cyclictest's short options mean here what they mean there.
TEST(CommandLine, ThePeersShortOptionsAreTheLongOnes) {
    const auto parsed =
        parse_command_line({"-D", "20m", "-p", "80", "-m", "-q", "-a", "1", "-i", "200"}, {0, 1});
    ASSERT_TRUE(parsed) << parsed.error().context;
    const Options& o = parsed->options;
    EXPECT_EQ(o.duration_s, 1200.0);
    EXPECT_EQ(o.policy.priority, 80);
    EXPECT_TRUE(o.rt);  // a priority asks for a real-time run
    EXPECT_TRUE(o.lock_memory);
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.cpus, std::vector<int>{1});
    EXPECT_EQ(o.interval_us, 200U);
    const auto alone = parse_command_line({"-m"}, {0, 1});
    ASSERT_TRUE(alone) << alone.error().context;
    EXPECT_FALSE(alone->options.rt);
}

TEST(CommandLine, ThePeersMeasuringOptions) {
    const auto parsed =
        parse_command_line({"--rt", "--priority", "99", "--policy", "rr", "--pm-qos"}, {0, 1});
    ASSERT_TRUE(parsed) << parsed.error().context;
    EXPECT_TRUE(parsed->options.policy.round_robin);
    EXPECT_EQ(parsed->options.policy.priority, 99);
    EXPECT_EQ(parsed->options.pm_qos_us, 0U);
    const auto latency = parse_command_line({"--latency", "50"}, {0, 1});
    ASSERT_TRUE(latency) << latency.error().context;
    EXPECT_EQ(latency->options.pm_qos_us, 50U);
    // cyclictest's histogram: --histfile names the file, --histogram its µs,
    // and alone prints it on standard output.
    const auto histfile = parse_command_line({"--histfile", "h.txt", "--histogram", "400"}, {0, 1});
    ASSERT_TRUE(histfile) << histfile.error().context;
    EXPECT_EQ(histfile->options.histfile_path, "h.txt");
    EXPECT_EQ(histfile->options.histogram_us, 400U);
    const auto printed = parse_command_line({"--histogram", "20"}, {0, 1});
    ASSERT_TRUE(printed) << printed.error().context;
    EXPECT_EQ(printed->options.histfile_path, "-");
    for (const char* alone : {"--priority", "--policy"}) {
        const auto implied =
            parse_command_line({alone, std::string(alone) == "--policy" ? "rr" : "50"}, {0, 1});
        ASSERT_TRUE(implied) << implied.error().context;
        EXPECT_TRUE(implied->options.rt) << alone;
    }
    const struct {
        std::vector<std::string> args;
        std::string error;
    } bad[] = {
        {{"--rt", "--priority", "0"},
         "--priority must be a real-time priority from 1 to 99, not '0'"},
        {{"--rt", "--priority", "100"},
         "--priority must be a real-time priority from 1 to 99, not '100'"},
        {{"--rt", "--policy", "idle"}, "--policy must be fifo or rr, not 'idle'"},
        {{"--latency", "-1"},
         "--latency must be a whole number of microseconds from 0 to 1000000, not '-1'"},
        {{"--histogram", "0"},
         "--histogram must be a whole number of microseconds from 1 to 100000, not '0'"},
        {{"--histogram", "100001"},
         "--histogram must be a whole number of microseconds from 1 to 100000, not '100001'"},
        {{"--histfile", "-", "--json", "-"},
         "--json and --histfile both name standard output (-); give one of them a file"},
        {{"--histogram", "400", "--html", "-"},
         "--html and --histfile both name standard output (-); give one of them a file"},
        {{"--histfile", "missing/h.txt"}, "--histfile: missing is not a directory"},
    };
    for (const auto& c : bad) {
        const auto refused = parse_command_line(c.args, {0, 1});
        ASSERT_FALSE(refused) << c.error;
        EXPECT_EQ(refused.error().context, c.error);
    }
}

}  // namespace
}  // namespace tickprobe
