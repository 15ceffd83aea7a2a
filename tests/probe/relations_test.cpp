// The figures of one real short run agree with each other: every figure
// that the console, the JSON report and the metrics file all show is the
// same number, percentiles are ordered, counts nest, and the measured phase
// durations add up to about the run's wall time.
#include "probe/base/units.hpp"
#include "tests/golden.hpp"
#include "tests/run_program.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tickprobe {
namespace {

using nlohmann::json;

// Runs the tickprobe program once for a short time and checks that its console text, JSON report
// and metrics file tell the same story. real_run starts the program, reads both files and keeps
// the parsed result, which the tests share, so their order does not matter. metric looks up one
// series and console_words one console line, and the tests compare these with values taken from
// the JSON. Since the figures are measured anew in each test process, the checks are mostly
// relations between them and not fixed numbers.
constexpr double kDuration = 0.5;

struct MeasuredRun {
    RunResult result;
    double wall_s = 0;
    json report;
    std::map<std::string, std::string> metrics;  // "name{labels}" to its value's text
};

const MeasuredRun& real_run() {
    static const MeasuredRun run = [] {
        const TempDir dir;
        MeasuredRun r;
        const auto start = std::chrono::steady_clock::now();
        r.result = run_program(
            TICKPROBE, {.cwd = dir.path().string(),
                        .args = {"--duration", std::to_string(kDuration), "--json", "run.json",
                                 "--prometheus", "run.prom", "--prometheus-detail", "cpu",
                                 "--max-gap", "10000000000", "--max-wakeup", "10000000000"}});
        r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.report = json::parse(read_file(dir.file("run.json")));
        std::istringstream lines(read_file(dir.file("run.prom")));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line.starts_with('#')) continue;
            const auto space = line.rfind(' ');
            r.metrics[line.substr(0, space)] = line.substr(space + 1);
        }
        return r;
    }();
    return run;
}

double metric(const std::string& sample) {
    const auto& metrics = real_run().metrics;
    const auto found = metrics.find(sample);
    // An ASSERT needs a function that returns void, so a missing series is reported with EXPECT_NE
    // and -1 is returned, which lets the caller go on to its other figures.
    EXPECT_NE(found, metrics.end()) << sample;
    return found == metrics.end() ? -1.0 : std::strtod(found->second.c_str(), nullptr);
}

// The words of the console line that starts with `start`.
std::vector<std::string> console_words(const std::string& start) {
    for (const std::string& line : split_lines(real_run().result.out)) {
        if (line.starts_with(start)) {
            // Splitting at white space drops the padding that aligns the console's columns, so the
            // caller can compare words without knowing the widths.
            std::istringstream in(line);
            std::vector<std::string> words;
            for (std::string w; in >> w;) words.push_back(w);
            return words;
        }
    }
    ADD_FAILURE() << "no line starts with '" << start << "'";
    return {};
}

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Entry i here belongs to entry i of names and quantiles in the test of the figures, so the three
// lists change together. The order is ascending, which the test of ordered percentiles relies on.
const char* const kPercentiles[] = {"min_ns",   "p50_ns",    "p90_ns", "p99_ns",
                                    "p99_9_ns", "p99_99_ns", "max_ns"};

TEST(Relations, TheRunSucceeded) {
    const MeasuredRun& run = real_run();
    // Status 1 is accepted as well as 0. A higher one fails and prints what the program wrote to
    // its error stream, which must be empty in either case.
    EXPECT_LE(run.result.exit_status, 1) << run.result.err;
    EXPECT_EQ(run.result.err, "");
}

TEST(Relations, ConsoleJsonAndMetricsShowTheSameFigures) {
    const MeasuredRun& run = real_run();
    const struct {
        const char* phase;
        const char* row;
        const char* family;
    } phases[] = {{"gaps", "  gap ", "gap"}, {"wakeups", "  latency ", "wakeup_latency"}};
    const char* const percentiles[] = {"0", "50", "90", "99", "99.9", "99.99", "100"};
    const std::string cpu =
        "cpu=\"" + std::to_string(run.report.at("cpus").at(0).at("cpu").get<int>()) + "\"";
    for (const auto& [phase, row, family] : phases) {
        const json& doc = run.report.at("cpus").at(0).at(phase);
        std::vector<std::string> expected{words_of(row)};
        // The console marks the percentiles the report lists as measured from too few values.
        const char* const names[] = {"min", "p50", "p90", "p99", "p99.9", "p99.99", "max"};
        std::vector<std::string> thin;
        for (const json& t : doc.at("too_few_values")) thin.push_back(t.at("percentile"));
        for (std::size_t i = 0; i < std::size(kPercentiles); ++i) {
            const auto ns = doc.at(kPercentiles[i]).get<std::uint64_t>();
            for (const std::string& w : words_of(format_duration(ns))) expected.push_back(w);
            if (std::ranges::find(thin, names[i]) != thin.end()) expected.back() += "*";
            EXPECT_EQ(metric(std::string("kestrel_tickprobe_") + family + "_percentile_seconds{" +
                             cpu + ",percentile=\"" + percentiles[i] + "\"}"),
                      static_cast<double>(ns) / 1e9)
                << phase << " " << percentiles[i];
        }
        EXPECT_EQ(console_words(row), expected) << phase;
        // The CPU's histogram, and the host's of its one CPU.
        EXPECT_EQ(
            metric(std::string("kestrel_tickprobe_cpu_") + family + "_seconds_count{" + cpu + "}"),
            doc.at("count").get<double>());
        EXPECT_EQ(metric(std::string("kestrel_tickprobe_") + family + "_seconds_count"),
                  doc.at("count").get<double>());
        EXPECT_EQ(metric(std::string("kestrel_tickprobe_cpu_") + family + "_seconds_bucket{" + cpu +
                         ",le=\"+Inf\"}"),
                  doc.at("count").get<double>());
        for (const auto& [above, key] :
             {std::pair{"0.000001", "above_1us"}, std::pair{"0.00001", "above_10us"},
              std::pair{"0.0001", "above_100us"}, std::pair{"0.001", "above_1ms"}}) {
            const std::string at = "{" + cpu + ",phase=\"" + phase + "\",above=\"" + above + "\"}";
            EXPECT_EQ(metric("kestrel_tickprobe_above_total" + at), doc.at(key).get<double>());
            // The histogram's bucket at the same bound counts the rest, exactly.
            EXPECT_EQ(metric(std::string("kestrel_tickprobe_cpu_") + family + "_seconds_bucket{" +
                             cpu + ",le=\"" + above + "\"}"),
                      doc.at("count").get<double>() - doc.at(key).get<double>())
                << phase << " " << above;
        }
    }
    // The console shows the counts of the gaps first, then of the wake-ups.
    std::vector<std::string> above;
    for (const std::string& line : split_lines(run.result.out)) {
        if (line.starts_with("  Above ")) above.push_back(words_of(line).at(3));
    }
    const json& c = run.report.at("cpus").at(0);
    const auto count = [&](const char* phase, const char* key) {
        return std::to_string(c.at(phase).at(key).get<std::uint64_t>());
    };
    EXPECT_EQ(above, (std::vector<std::string>{
                         count("gaps", "above_1us"), count("gaps", "above_10us"),
                         count("wakeups", "above_10us"), count("wakeups", "above_100us"),
                         count("wakeups", "above_1ms")}));
    EXPECT_EQ(metric("kestrel_tickprobe_stability_pass_ratio{" + cpu + "}"),
              run.report.at("cpus").at(0).at("gaps").at("stability").at("share").get<double>());
    EXPECT_EQ(metric("kestrel_tickprobe_sub_microsecond_ratio{" + cpu + "}"),
              run.report.at("cpus").at(0).at("gaps").at("sub_microsecond_share").get<double>());
    EXPECT_EQ(metric("kestrel_tickprobe_duration_seconds"),
              run.report.at("duration_s").get<double>());
    for (const json& rule : run.report.at("cpus").at(0).at("verdict").at("rules")) {
        const std::string id = rule.at("id").get<std::string>();
        const bool ok = rule.at("ok").get<bool>();
        std::string sample = "kestrel_tickprobe_rule_ok{" + cpu;
        sample += ",rule=\"" + id + "\"}";
        EXPECT_EQ(metric(sample), ok ? 1.0 : 0.0) << id;
        const std::vector<std::string> line =
            console_words(std::string("  ") + (ok ? "✓ " : "✗ ") + id);
        ASSERT_GE(line.size(), 2u) << id;
        EXPECT_EQ(line[1], id);
    }
    EXPECT_EQ(metric("kestrel_tickprobe_verdict_ok"),
              run.report.at("verdict").at("ok").get<bool>() ? 1.0 : 0.0);
}

TEST(Relations, PercentilesAreOrderedAndCountsNest) {
    for (const char* phase : {"gaps", "wakeups"}) {
        const json& doc = real_run().report.at("cpus").at(0).at(phase);
        for (std::size_t i = 1; i < std::size(kPercentiles); ++i) {
            // Equal neighbours are fine: when many values are the same, p50 and p90 can both be
            // that value.
            EXPECT_LE(doc.at(kPercentiles[i - 1]).get<std::uint64_t>(),
                      doc.at(kPercentiles[i]).get<std::uint64_t>())
                << phase << " " << kPercentiles[i];
        }
        EXPECT_LE(doc.at("above_10us").get<std::uint64_t>(),
                  doc.at("above_1us").get<std::uint64_t>())
            << phase;
        EXPECT_LE(doc.at("above_1us").get<std::uint64_t>(), doc.at("count").get<std::uint64_t>())
            << phase;
    }
    // Two CPUs reading one clock see it go backwards rarely if ever: a count
    // near the comparisons would be every step forward taken for a warp.
    const json& warp = real_run().report.at("cpus").at(0).at("warp");
    // (A loaded machine may leave the two threads few comparisons, or none.)
    if (warp.contains("comparisons")) {
        // At most one warp in 100 comparisons passes, so 3 warps need 300 comparisons or more.
        // Multiplying instead of dividing also lets zero comparisons with zero warps pass.
        EXPECT_LE(warp.at("warps").get<std::uint64_t>() * 100,
                  warp.at("comparisons").get<std::uint64_t>());
    }
    // A sleep of 1 ms cannot end before 1 ms has passed on the same clock.
    const json& sleeps = real_run().report.at("cpus").at(0).at("wakeups").at("sleeps_1ms");
    // The minimum and maximum below say something about sleeps only if at least one was measured.
    ASSERT_GT(sleeps.at("count").get<std::uint64_t>(), 0U);
    EXPECT_GE(sleeps.at("min_ns").get<std::uint64_t>(), 1'000'000U);
    EXPECT_LE(sleeps.at("min_ns").get<std::uint64_t>(), sleeps.at("max_ns").get<std::uint64_t>());
}

TEST(Relations, MeasuredDurationsAddUpToAboutTheWallTime) {
    const MeasuredRun& run = real_run();
    const auto& r = run.report;
    // The warp entry may lack a duration and then adds 0. The default is spelled as a 64-bit value
    // because its type decides the type that value returns, and so that of the sum.
    const auto phases_ns = r.at("cpus").at(0).at("gaps").at("duration_ns").get<std::uint64_t>() +
                           r.at("cpus").at(0).at("wakeups").at("duration_ns").get<std::uint64_t>() +
                           r.at("cpus").at(0).at("warp").value("duration_ns", std::uint64_t{0});
    // The sum is made in whole nanoseconds and divided once. Adding durations already turned into
    // seconds could round differently and fail this exact comparison.
    EXPECT_EQ(r.at("duration_s").get<double>(), static_cast<double>(phases_ns) / 1e9);
    // Each phase runs to its share of --duration. Set-up and reporting add
    // what the machine's load decides, so the wall time bounds only a hang.
    EXPECT_GE(r.at("duration_s").get<double>(), 0.9 * kDuration);
    EXPECT_LE(r.at("duration_s").get<double>(), run.wall_s);
    // With 0.5 s reported, a wall time just under 60.5 s still passes.
    EXPECT_LT(run.wall_s - r.at("duration_s").get<double>(), 60.0);
}

}  // namespace
}  // namespace tickprobe
