// Two runs compared: the stretch test as a table, the word against the
// direction of the numbers, causes matched by key, older reports, the
// goldens, and a mutation fuzzer that must never crash it.
#include "probe/compare/comparison.hpp"
#include "probe/compare/run_figures.hpp"
#include "probe/report/compare_report.hpp"
#include "probe/report/json_report.hpp"
#include "tests/golden.hpp"
#include "tests/probe/older_reports.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tickprobe {
namespace {

using nlohmann::json;

// Compares pairs of runs whose differences are known beforehand and checks the word, basis and
// direction given to each figure. The stretch tests describe a run by functions from stretch index
// to value, turn it into a one-CPU run with synthetic, pass two such runs to compare_runs and pick
// a row with figure_of. The later tests start from a golden report read by read_report, change
// some fields, and compare it with the original. The last ones hold the rendered text and JSON to
// goldens, push counts to the top of their range, and feed in damaged reports.
struct Shape {
    std::size_t n = 30;
    std::function<std::uint64_t(std::size_t)> above = [](std::size_t) { return 10; };
    std::function<std::uint64_t(std::size_t)> max = [](std::size_t) { return 50'000; };
    std::function<std::uint64_t(std::size_t)> failed = [](std::size_t) { return 5; };
    std::function<std::uint64_t(std::size_t)> cause_ns = [](std::size_t) { return 100'000; };
    std::string cause = "kworker/3:*";
};

// Fills the per-stretch vectors and the run totals in one loop, so that entry i of each vector
// describes the same stretch and the summed counts agree with the stretches. A test that edits one
// side afterwards has to keep the other in step where that matters.
RunFigures synthetic(const Shape& shape) {
    RunFigures run;
    run.schema_version = 5;
    CpuFigures cpu;
    cpu.cpu = 3;
    StretchFigures s;
    s.width_ns = 100'000'000;
    // The bounds run from 16 ns to 2^27 ns, 24 in all. Bucket i holds values above bound i-1 up to
    // bound i, and one more bucket takes what lies past the last bound, hence the size plus one
    // below.
    for (int k = 4; k < 28; ++k) s.bounds_ns.push_back(std::uint64_t{1} << k);
    DistributionFigures& g = cpu.gaps;
    // The loop dereferences both ns and stretch_ns, so they must hold a value from the start, here
    // zero and an empty vector.
    CauseFigure cause{shape.cause, "traced", 0.5, 0, 0, std::vector<std::uint64_t>{}};
    std::uint64_t failed = 0;
    std::uint64_t windows = 0;
    for (std::size_t i = 0; i < shape.n; ++i) {
        const std::uint64_t above = shape.above(i);
        std::vector<std::uint64_t> buckets(s.bounds_ns.size() + 1, 0);
        // above must not exceed 1'000'000, or this unsigned subtraction wraps. With the default of
        // 10, 999'990 gaps land here and 10 in the slow bucket.
        buckets[1] = 1'000'000 - above;  // (16, 32] ns
        buckets[10] = above;             // (8, 16] µs
        s.count.push_back(1'000'000);
        s.above_1us.push_back(above);
        s.above_10us.push_back(above);
        s.max_ns.push_back(shape.max(i));
        s.windows.push_back(100);
        s.windows_failed.push_back(shape.failed(i));
        s.buckets.push_back(buckets);
        g.count += 1'000'000;
        g.above_1us += above;
        g.above_10us += above;
        g.max_ns = std::max(g.max_ns, shape.max(i));
        failed += shape.failed(i);
        windows += 100;
        cause.stretch_ns->push_back(shape.cause_ns(i));
        *cause.ns += shape.cause_ns(i);
        cause.count += 1;
    }
    g.duration_ns = s.width_ns * shape.n;
    g.p50_ns = 30;
    g.p99_ns = 30;
    // Moves to 12 µs once more than one gap in a thousand is above 10 µs. By default 300 of 30
    // million are, and 300'000 is below 30 million, so it stays at 30 ns.
    g.p99_9_ns = g.above_10us * 1000 > g.count ? 12'000 : 30;
    g.p99_99_ns = 12'000;
    g.stretches = s;
    // Copies the finished gaps, stretches included, so this has to come after the line above.
    // Whatever a shape changes in the gaps shows up in the wakeups as well.
    cpu.wakeups = g;
    // By default 5 of 100 windows fail in each stretch, which gives a pass share of 0.95 and an
    // interval from 0.94 to 0.96.
    const double pass = 1.0 - static_cast<double>(failed) / static_cast<double>(windows);
    cpu.stability = StabilityFigures{pass, pass - 0.01, pass + 0.01};
    cpu.causes.push_back(cause);
    cpu.rules = {{"stability", false}};
    run.cpus.push_back(cpu);
    return run;
}

// Looks only at the first CPU. A missing name records a failure and falls back to the first
// figure, so the caller can go on, provided there is at least one figure. The reference points
// into the comparison, which must outlive its use; a temporary lasts only to the end of the full
// expression.
const ComparedFigure& figure_of(const Comparison& c, std::string_view name) {
    const auto& figures = c.cpus.at(0).figures;
    const auto found = std::ranges::find(figures, name, &ComparedFigure::figure);
    EXPECT_NE(found, figures.end()) << name;
    return found == figures.end() ? figures.front() : *found;
}

TEST(StretchTest, JudgesOnTheSpreadBetweenStretchesAndAPracticalFactor) {
    // The fixed seed repeats the draws from run to run. Each call of drifting advances the
    // generator, so adding or moving a case changes the numbers that later cases and the hundred
    // pairs get.
    std::mt19937 random(7);
    // A drifting host: each stretch has its own rate, from one distribution.
    const auto drifting = [&random](std::uint64_t scale) {
        std::vector<std::uint64_t> values;
        values.reserve(30);
        for (int i = 0; i < 30; ++i) {
            values.push_back(scale * std::uniform_int_distribution<std::uint64_t>(2, 30)(random));
        }
        // The values are drawn once and captured by copy, so a stretch gives the same answer
        // however often it is asked. They number 30, so a shape using this must not have more
        // stretches.
        return [values](std::size_t i) { return values[i]; };
    };
    // In the steady case the old stretches hold 100 to 102 and the new ones 110 to 112. They do
    // not overlap at all, yet the rise is only about 10%, so the factor alone keeps the word at
    // same.
    const struct {
        const char* name;
        Shape old_shape;
        Shape new_shape;
        Change expected;  // of "gaps above 10 µs"
    } cases[] = {
        {"identical stretches are the same", Shape{}, Shape{}, Change::same},
        {"a drifting host is the same", Shape{30, drifting(1)}, Shape{30, drifting(1)},
         Change::same},
        {"a real shift is worse", Shape{30, drifting(1)}, Shape{30, drifting(3)}, Change::worse},
        {"and back is better", Shape{30, drifting(3)}, Shape{30, drifting(1)}, Change::better},
        {"a steady shift below the factor is the same",
         Shape{30, [](std::size_t i) { return 100 + i % 3; }},
         Shape{30, [](std::size_t i) { return 110 + i % 3; }}, Change::same},
        {"too few stretches are not judged", Shape{5}, Shape{5}, Change::not_judged},
    };
    for (const auto& c : cases) {
        const Comparison compared = compare_runs(synthetic(c.old_shape), synthetic(c.new_shape));
        const ComparedFigure& rate = figure_of(compared, "gaps above 10 µs");
        EXPECT_EQ(rate.word, c.expected) << c.name;
        EXPECT_EQ(rate.basis, c.expected == Change::not_judged ? Basis::none : Basis::stretches)
            << c.name;
    }
    // The level holds for every figure at once: a hundred unchanged pairs of
    // drifting runs call none of their figures changed, or hardly any.
    std::size_t worse = 0;
    // Counts only pairs with a figure called worse. The draws are random, so a few false alarms
    // are allowed: up to 5 in 100.
    for (int pair = 0; pair < 100; ++pair) {
        worse += compare_runs(synthetic({30, drifting(1)}), synthetic({30, drifting(1)})).worse()
                     ? 1
                     : 0;
    }
    EXPECT_LE(worse, 5U);
}

// A tail at the clock's floor that moves by one step of the clock (31 to 40
// ns, where a clock read costs 30) is no change of the host, however steady
// across the stretches; a move by more than one read's cost is.
TEST(StretchTest, ATailPercentileMustMoveByMoreThanOneClockRead) {
    const RunFigures old_run = [] {
        RunFigures run = synthetic(Shape{});
        run.cpus[0].gaps.p99_99_ns = 31;
        return run;
    }();
    const auto new_run = [](std::uint64_t p99_99_ns) {
        RunFigures run = synthetic(Shape{});
        DistributionFigures& g = run.cpus[0].gaps;
        for (std::vector<std::uint64_t>& buckets : g.stretches->buckets) {
            // Of a million gaps, p99.99 sits at rank 999'900. Before the move bucket 1 reaches up
            // to 999'990 and holds that rank; afterwards it ends at 999'790, so the rank falls in
            // bucket 2. Moving the same 200 keeps the stretch's total unchanged.
            buckets[1] -= 200;  // out of (16, 32] ns
            buckets[2] += 200;  // into (32, 64] ns: each stretch's p99.99 moves up a bucket
        }
        g.p99_99_ns = p99_99_ns;
        return run;
    };
    // The buckets are the same in both new runs, so only the run's own percentile decides. From 31
    // to 40 is 9 ns, less than a read of 30 ns; from 31 to 70 is 39 ns, more than one.
    EXPECT_EQ(figure_of(compare_runs(old_run, new_run(40)), "gap p99.99").word, Change::same);
    EXPECT_EQ(figure_of(compare_runs(old_run, new_run(70)), "gap p99.99").word, Change::worse);
    EXPECT_EQ(figure_of(compare_runs(new_run(70), old_run), "gap p99.99").word, Change::better);
}

TEST(StretchTest, TheWordGoesWithTheDirectionOfTheNumbers) {
    Shape loud;
    loud.above = [](std::size_t i) { return 40 + i % 5; };
    // The remainder is taken first, so this adds 0, 2, 4, 1, 3 in turn: the stretches differ a
    // little without rising steadily through the run.
    loud.max = [](std::size_t i) { return 400'000 + i * 2 % 5; };
    loud.failed = [](std::size_t i) { return 40 + i % 3; };
    loud.cause_ns = [](std::size_t i) { return 4'000'000 + i * 2 % 5; };
    Shape quiet;
    quiet.above = [](std::size_t i) { return 10 + i % 5; };
    quiet.max = [](std::size_t i) { return 50'000 + i * 2 % 5; };
    quiet.failed = [](std::size_t i) { return 5 + i % 3; };
    quiet.cause_ns = [](std::size_t i) { return 1'000'000 + i * 2 % 5; };
    const Comparison up = compare_runs(synthetic(quiet), synthetic(loud));
    const Comparison down = compare_runs(synthetic(loud), synthetic(quiet));
    for (const char* name : {"gaps above 10 µs", "gap max", "stability", "cause kworker/3:*"}) {
        const ComparedFigure& u = figure_of(up, name);
        const ComparedFigure& d = figure_of(down, name);
        // Louder is worse whichever way the figure's numbers run.
        EXPECT_EQ(u.word, Change::worse) << name;
        EXPECT_EQ(d.word, Change::better) << name;
        // Stability is the figure that runs the other way. Failed windows go from about 6 to about
        // 41 in 100, so the share falls from 0.94 to 0.59: not larger, and lower is not better.
        // The other three rise, and for them lower is better.
        const bool larger = u.new_value > u.old_value;
        EXPECT_EQ(larger, u.lower_is_better) << name;
    }
    EXPECT_FALSE(figure_of(up, "stability").lower_is_better);
    // Rules are shown, never judged.
    EXPECT_EQ(figure_of(up, "rule stability").word, Change::not_judged);
    EXPECT_TRUE(up.worse());
    EXPECT_FALSE(down.worse());
}

TEST(StretchTest, AMaxAndASmallCauseNeedMoreThanTheFactor) {
    Shape before;
    before.max = [](std::size_t i) { return 100'000 + i * 2 % 5; };
    before.cause_ns = [](std::size_t i) { return 100 + i * 2 % 5; };  // 1 µs a second
    Shape after;
    // Together with the ×3.1 step below, this puts the factor a max needs between 2.5 and 3.1.
    after.max = [](std::size_t i) { return 250'000 + i * 2 % 5; };   // ×2.5: one value
    after.cause_ns = [](std::size_t i) { return 200 + i * 2 % 5; };  // ×2, by 1 µs a second
    const Comparison c = compare_runs(synthetic(before), synthetic(after));
    EXPECT_EQ(figure_of(c, "gap max").word, Change::same);
    EXPECT_EQ(figure_of(c, "cause kworker/3:*").word, Change::same);
    // Only the max changes here; the cause keeps its earlier values.
    after.max = [](std::size_t i) { return 310'000 + i * 2 % 5; };  // ×3.1
    EXPECT_EQ(figure_of(compare_runs(synthetic(before), synthetic(after)), "gap max").word,
              Change::worse);
}

TEST(StretchTest, CausesMatchByKeyAndAreJudgedOnTheirLostTimePerSecond) {
    Shape doubled;
    doubled.cause_ns = [](std::size_t i) { return 2'000'000 + i * 2 % 5 * 100; };
    Shape plain;
    plain.cause_ns = [](std::size_t i) { return 1'000'000 + i * 2 % 5 * 100; };
    const Comparison c = compare_runs(synthetic(plain), synthetic(doubled));
    const ComparedFigure& cause = figure_of(c, "cause kworker/3:*");
    EXPECT_EQ(cause.word, Change::worse);
    EXPECT_EQ(cause.unit, Unit::ns_per_s);
    // The jitter averages 200 ns a stretch, so the old rate is 10'002'000 ns a second and the new
    // one 20'002'000. That is 2'000 short of exactly double, well within the 2% allowed.
    EXPECT_NEAR(cause.new_value, 2.0 * cause.old_value, 0.02 * cause.old_value);
    // A cause in one run only: none lost in the other.
    Shape other = plain;
    // Only the key differs, the lost time being the same. Matching by anything but the key would
    // pair the two causes and find no change.
    other.cause = "cc1plus";
    const Comparison apart = compare_runs(synthetic(plain), synthetic(other));
    EXPECT_EQ(figure_of(apart, "cause kworker/3:*").new_value, 0.0);
    EXPECT_EQ(figure_of(apart, "cause kworker/3:*").word, Change::better);
    EXPECT_EQ(figure_of(apart, "cause cc1plus").old_value, 0.0);
    EXPECT_EQ(figure_of(apart, "cause cc1plus").word, Change::worse);
}

TEST(Comparison, ReportsOlderThanStretchesAreJudgedOnSamplingNoise) {
    const RunFigures run = read_report(golden("report_cpus.json"), "a").value_or(RunFigures{});
    const Comparison same = compare_runs(run, run);
    EXPECT_FALSE(same.worse());
    EXPECT_TRUE(same.differences.empty());
    ASSERT_EQ(same.cpus.size(), 2U);
    RunFigures older = run;
    older.schema_version = 4;
    for (CpuFigures& cpu : older.cpus) {
        cpu.gaps.stretches.reset();
        cpu.wakeups.stretches.reset();
    }
    RunFigures louder = older;
    louder.kernel = "6.18.0";
    CpuFigures& cpu = louder.cpus[1];
    cpu.gaps.above_10us = cpu.gaps.count / 100;  // from none to one in a hundred
    const Comparison worse = compare_runs(older, louder);
    EXPECT_TRUE(worse.worse());
    ASSERT_FALSE(worse.differences.empty());
    EXPECT_EQ(worse.differences[0], "kernel changed: 6.1.0-28-amd64 → 6.18.0");
    const auto& figures = worse.cpus[1].figures;
    const auto rate = std::ranges::find(figures, "gaps above 10 µs", &ComparedFigure::figure);
    ASSERT_NE(rate, figures.end());
    EXPECT_EQ(rate->word, Change::worse);
    EXPECT_EQ(rate->basis, Basis::sampling);
    // Another duration makes reports without stretches unlike; stretches
    // judge runs of any length.
    RunFigures longer = older;
    longer.requested_s = 20.0;
    const std::vector<std::string> unlike = compare_runs(older, longer).differences;
    EXPECT_NE(std::ranges::find(unlike, "duration changed: 10 s → 20 s"), unlike.end());
    RunFigures stretched_longer = run;
    stretched_longer.requested_s = 20.0;
    EXPECT_TRUE(compare_runs(run, stretched_longer).differences.empty());
    // A CPU in one run only is listed, not compared.
    louder.cpus.pop_back();
    const Comparison fewer = compare_runs(older, louder);
    EXPECT_EQ(fewer.only_old, std::vector<int>{11});
    EXPECT_EQ(fewer.cpus.size(), 1U);
    std::ostringstream printed;
    print_comparison(printed, fewer, "old.json", "new.json");
    EXPECT_NE(printed.str().find("\n  only in the old run: CPU 11\n"), std::string::npos)
        << printed.str();
}

// The console and JSON of a comparison of the sample run with a louder one,
// held to their goldens; the JSON is held to its schema by the outputs test.
TEST(GoldenOutputs, Comparison) {
    const RunFigures run = read_report(golden("report_cpus.json"), "a").value_or(RunFigures{});
    RunFigures louder = run;
    louder.kernel = "6.18.0";
    CpuFigures& cpu = louder.cpus.at(0);
    if (!cpu.gaps.stretches) GTEST_FAIL() << "the sample run has no stretches";
    StretchFigures& s = *cpu.gaps.stretches;
    for (std::size_t i = 0; i < s.count.size(); ++i) {
        s.above_10us[i] = s.above_10us[i] * 4 + 3 + i % 3;
        s.max_ns[i] = s.max_ns[i] * 3 + 100'000 + i;
    }
    cpu.gaps.above_10us = 0;
    for (const std::uint64_t above : s.above_10us) cpu.gaps.above_10us += above;
    cpu.gaps.max_ns = cpu.gaps.max_ns * 3 + 100'000;
    const Comparison c = compare_runs(run, louder);
    std::ostringstream console;
    print_comparison(console, c, "before.json", "after.json");
    EXPECT_TRUE(matches_golden("compare.txt", console.str()));
    EXPECT_TRUE(
        matches_golden("compare.json", render_comparison_json(c, "before.json", "after.json")));
    // Three runs a side, the new ones with ten times the long gaps.
    std::vector<RunFigures> before;
    std::vector<RunFigures> after;
    for (std::uint64_t k = 0; k < 3; ++k) {
        RunFigures old_run = run;
        for (CpuFigures& f : old_run.cpus) f.gaps.above_10us = 20 + k;
        before.push_back(old_run);
        for (CpuFigures& f : old_run.cpus) f.gaps.above_10us = 200 + 7 * k;
        after.push_back(old_run);
    }
    const auto sides = compare_sides(before, after);
    ASSERT_TRUE(sides.has_value()) << sides.error().context;
    std::ostringstream runs;
    print_comparison(runs, *sides, "before", "after");
    EXPECT_TRUE(matches_golden("compare_runs.txt", runs.str()));
    EXPECT_TRUE(
        matches_golden("compare_runs.json", render_comparison_json(*sides, "before", "after")));
}

TEST(Comparison, CountsNearTwoToThe64CompareWithoutLeavingTheirRange) {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    for (const bool old_schema : {false, true}) {
        json doc = json::parse(golden("report_cpus.json"));
        for (json& cpu : doc["cpus"]) {
            for (const char* phase : {"gaps", "wakeups"}) {
                // One bucket holds them all: buckets that added up beyond
                // a count would be no histogram's.
                cpu[phase]["count"] = kMost;
                json& histogram = cpu[phase]["histogram"];
                histogram["buckets"] = json::array({histogram["buckets"][0]});
                histogram["buckets"][0]["count"] = kMost;
                histogram["equal_to_powers_of_two"] = json::array();
                // Every percentile is then the first bucket's middle.
                const json& first = histogram["buckets"][0];
                const auto middle = first["lower_ns"].get<std::uint64_t>() +
                                    (first["upper_ns"].get<std::uint64_t>() -
                                     first["lower_ns"].get<std::uint64_t>()) /
                                        2;
                for (const char* p : {"p50_ns", "p90_ns", "p99_ns", "p99_9_ns", "p99_99_ns"}) {
                    cpu[phase][p] = std::max(middle, cpu[phase]["min_ns"].get<std::uint64_t>());
                }
                for (json& c : cpu[phase]["stretches"]["count"]) c = kMost;
            }
        }
        if (old_schema) {
            with_wakeup_setup_per_cpu(doc);
            doc["schema_version"] = 4;
        }
        // More values than nanoseconds in the phase: no run measures that.
        const auto refused = read_report(doc.dump(), "huge.json");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().context,
                  "huge.json: cpus[0].gaps.count is 18446744073709551615, beyond what a run can "
                  "measure (one value a nanosecond of duration_ns at most)");
        for (json& cpu : doc["cpus"]) {
            for (const char* phase : {"gaps", "wakeups"}) cpu[phase]["duration_ns"] = kMost;
        }
        const auto run = read_report(doc.dump(), "huge.json");
        ASSERT_TRUE(run.has_value()) << run.error().context;
        const Comparison same = compare_runs(*run, *run, CompareSettings{1.25, 0.01});
        EXPECT_FALSE(same.worse());
    }
}

TEST(Comparison, MutatedAndTruncatedReportsNeverCrashIt) {
    // Thousands of broken copies of a real report: each is read as a report
    // or refused with a message; a read one compares. Run under the
    // sanitizers in CI, this finds what a crash would hide.
    // And of a report of --repeat, with its runs.
    const std::string report = golden("report_cpus.json");
    const std::string repeated = render_json_report(
        report_document(repeated_sample({traced_sample_results(), quiet_sibling_results()})));
    const RunFigures good = read_report(report, "good").value_or(RunFigures{});
    std::mt19937 random(20261223);
    const std::string tokens[] = {"{",
                                  "}",
                                  "[",
                                  "]",
                                  ",",
                                  ":",
                                  "\"",
                                  "-1",
                                  "1e400",
                                  "null",
                                  "true",
                                  "\"x\"",
                                  "18446744073709551616",
                                  "\\u0000",
                                  "0.5"};
    std::size_t read_ok = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = (i / 4) % 2 == 0 ? report : repeated;
        switch (i % 4) {
            case 0:  // truncated
                text.resize(std::uniform_int_distribution<std::size_t>(0, text.size())(random));
                break;
            case 1:  // bytes flipped
                for (int k = 0; k < 8; ++k) {
                    const auto at =
                        std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
                    text[at] =
                        static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
                }
                break;
            case 2: {  // a token put in
                const auto at = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
                text.insert(at, tokens[static_cast<std::size_t>(i) % std::size(tokens)]);
                break;
            }
            default: {  // a span cut out
                const auto at =
                    std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
                text.erase(at, std::uniform_int_distribution<std::size_t>(1, 400)(random));
                break;
            }
        }
        const auto read = read_report_runs(text, "mutated.json");
        if (!read) {
            EXPECT_EQ(read.error().context.rfind("mutated.json: ", 0), 0U);
            continue;
        }
        ++read_ok;
        for (const RunFigures& run : *read) {
            static_cast<void>(compare_runs(good, run).worse());
            static_cast<void>(compare_runs(run, good).worse());
        }
        static_cast<void>(compare_sides({good, good}, *read, {.min_runs = 2}));
    }
    EXPECT_GT(read_ok, 0U);
}

// One run of CPU 3 with the figures a run-level comparison reads.
struct RunShape {
    std::uint64_t p99_ns = 40;
    std::uint64_t max_ns = 50'000;
    std::uint64_t above_10us = 10;  // of 1,000,000 gaps
    double stability = 0.95;
    std::vector<std::pair<std::string, std::uint64_t>> causes{{"kworker/3:*", 1'000'000}};
    int cpu = 3;
    std::string host = "h";
};

RunFigures run_of(const RunShape& shape) {
    RunFigures run;
    run.schema_version = 8;
    run.hostname = shape.host;
    CpuFigures cpu;
    cpu.cpu = shape.cpu;
    cpu.gaps.count = 1'000'000;
    cpu.gaps.duration_ns = 1'000'000'000;
    cpu.gaps.p50_ns = 30;
    cpu.gaps.p99_ns = shape.p99_ns;
    cpu.gaps.p99_9_ns = shape.p99_ns + 10;
    cpu.gaps.p99_99_ns = shape.p99_ns + 20;
    cpu.gaps.max_ns = shape.max_ns;
    cpu.gaps.above_1us = shape.above_10us * 3;
    cpu.gaps.above_10us = shape.above_10us;
    cpu.wakeups.count = 1000;
    cpu.wakeups.p50_ns = 60'000;
    cpu.wakeups.p99_ns = 200'000;
    cpu.wakeups.max_ns = 1'000'000;
    cpu.stability =
        StabilityFigures{shape.stability, shape.stability - 0.01, shape.stability + 0.01};
    for (const auto& [key, ns] : shape.causes) {
        cpu.causes.push_back({key, "traced", 0.1, 10, ns, std::nullopt});
    }
    run.cpus.push_back(cpu);
    return run;
}

std::vector<RunFigures> runs_of(const std::vector<RunShape>& shapes) {
    std::vector<RunFigures> out;
    out.reserve(shapes.size());
    for (const RunShape& s : shapes) out.push_back(run_of(s));
    return out;
}

// The run is the unit: Student's t on the runs' log values, then the size rules
// on their means.
TEST(RunTest, JudgesOnTheSpreadBetweenRunsAndAPracticalFactor) {
    const auto with = [](const std::vector<std::uint64_t>& p99) {
        std::vector<RunShape> shapes;
        shapes.reserve(p99.size());
        for (const std::uint64_t v : p99) shapes.push_back({.p99_ns = v});
        return shapes;
    };
    const struct {
        const char* name;
        std::vector<RunShape> old_runs;
        std::vector<RunShape> new_runs;
        Change p99;
    } cases[] = {
        {"equal runs", with({40, 40, 40}), with({40, 40, 40}), Change::same},
        {"drifting runs of one distribution", with({30, 80, 45}), with({50, 35, 70}), Change::same},
        {"a real shift", with({40, 42, 41}), with({400, 420, 410}), Change::worse},
        {"a real shift down", with({400, 420, 410}), with({40, 42, 41}), Change::better},
        {"a shift below the factor", with({400, 402, 401}), with({460, 462, 461}), Change::same},
        // A quantised figure a step apart: the floored variance keeps it from
        // being infinitely significant.
        {"a constant figure one step apart", with({40, 40, 40}), with({41, 41, 41}), Change::same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto compared = compare_sides(runs_of(c.old_runs), runs_of(c.new_runs));
        ASSERT_TRUE(compared.has_value()) << compared.error().context;
        const ComparedFigure& p99 = figure_of(*compared, "gap p99");
        EXPECT_EQ(p99.word, c.p99) << p99.p.value_or(-1);
        EXPECT_EQ(p99.basis, Basis::runs);
        EXPECT_EQ(p99.old_runs.size(), 3U);
        ASSERT_TRUE(p99.p.has_value());
        EXPECT_TRUE(std::isfinite(p99.t.value_or(INFINITY)));
        EXPECT_EQ(compared->status(), c.p99 == Change::worse ? 1 : 0);
    }
}

// A cause seen on one side only is compared against zero; one key is one
// row, and a max needs its factor of 3.
TEST(RunTest, CausesOnOneSideAndAMax) {
    std::vector<RunShape> quiet(3);
    std::vector<RunShape> busy(3);
    for (std::size_t i = 0; i < busy.size(); ++i) {
        busy[i].causes.emplace_back("sh", 400'000'000 + i * 1'000'000);
        busy[i].max_ns = 120'000 + i;  // 2.4 times: below a max's factor
    }
    const auto c = compare_sides(runs_of(quiet), runs_of(busy));
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(figure_of(*c, "cause sh").word, Change::worse);
    EXPECT_EQ(figure_of(*c, "cause sh").old_value, 0.0);
    EXPECT_EQ(figure_of(*c, "gap max").word, Change::same);
    EXPECT_EQ(std::ranges::count(c->cpus[0].figures, "cause kworker/3:*", &ComparedFigure::figure),
              1);
}

// Holm's correction holds the family at its level whatever its size.
TEST(RunTest, HolmsFamilyLevel) {
    const struct {
        std::size_t m;
        double p;           // every p-value of the family
        std::size_t first;  // the rejections, given m equal p-values
    } cases[] = {
        {20, 0.0025, 20},  // 0.05 / 20: the smallest is at its threshold
        {20, 0.0026, 0},
        {40, 0.00125, 40},
        {40, 0.0013, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + " figures at p " + std::to_string(c.p));
        const std::vector<bool> rejected = holm(std::vector<double>(c.m, c.p), 0.05);
        EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(rejected, true)), c.first);
    }
    // One small p among large ones: held to level / m, not to the level.
    std::vector<double> family(40, 0.5);
    family[7] = 0.002;
    EXPECT_EQ(std::ranges::count(holm(family, 0.05), true), 0);
    family[7] = 0.001;
    EXPECT_EQ(std::ranges::count(holm(family, 0.05), true), 1);
}

// Too few runs, no CPU in common, a side of two hosts: never a status 0.
TEST(RunTest, TooFewRunsOrNothingInCommonIsNoJudgement) {
    const auto one = compare_sides(runs_of({RunShape{}}), runs_of({RunShape{.p99_ns = 4000}}));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->status(), 3);
    EXPECT_EQ(one->judged, 0U);
    EXPECT_EQ(figure_of(*one, "gap p99").word, Change::not_judged);
    EXPECT_EQ(figure_of(*one, "gap p99").new_value, 4000.0);  // its numbers still shown
    ASSERT_FALSE(one->warnings.empty());
    EXPECT_NE(one->warnings[0].find("at least 3 runs"), std::string::npos);
    // Two runs a side judge where --min-runs 2 allows it, with a warning.
    const auto two = compare_sides(runs_of({{}, {}}), runs_of({{}, {}}), {.min_runs = 2});
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->status(), 0);
    EXPECT_GT(two->judged, 0U);
    EXPECT_NE(two->warnings.at(0).find("only large changes"), std::string::npos);
    const auto apart =
        compare_sides(runs_of({{}, {}, {}}), runs_of({{.cpu = 4}, {.cpu = 4}, {.cpu = 4}}));
    ASSERT_TRUE(apart.has_value());
    EXPECT_EQ(apart->status(), 3);
    EXPECT_EQ(apart->unjudged, "the sides have no CPU in common");
    const auto mixed = compare_sides(runs_of({{}, {.host = "other"}, {}}), runs_of({{}, {}, {}}));
    ASSERT_FALSE(mixed.has_value());
    EXPECT_NE(mixed.error().context.find("give each side the runs of one host"), std::string::npos);
}

// The processes that share a key are one cause, summed, when a report is read.
TEST(ReportReader, CausesSharingAKeyAreSummed) {
    json doc = json::parse(golden("report.json"));
    json& table = doc["cpus"][0]["causes"]["gaps"][1]["causes"];
    ASSERT_GE(table.size(), 1U);
    json twin = table[0];
    table.push_back(twin);
    const auto read = read_report(doc.dump(), "twins.json");
    ASSERT_TRUE(read.has_value()) << read.error().context;
    const std::string key = twin["key"];
    const auto& causes = read->cpus[0].causes;
    EXPECT_EQ(std::ranges::count(causes, key, &CauseFigure::name), 1);
    const auto summed = std::ranges::find(causes, key, &CauseFigure::name);
    EXPECT_EQ(summed->ns, twin["ns"].get<std::uint64_t>() * 2);
}

}  // namespace
}  // namespace tickprobe

namespace tickprobe {
namespace {

// Sides made from a real run's report, widened to `cpus` CPUs: each CPU's
// wake-up figures scaled by `factor` where `scaled(cpu)`, with log-normal
// noise of 0.1 for each CPU and run (`noisy` CPUs' three times that) and
// 0.05 for each run, as runs on one machine differ.
std::vector<RunFigures> widened_side(const RunFigures& real, int cpus, std::size_t runs,
                                     double factor, const std::function<bool(int)>& scaled,
                                     std::mt19937& random, const std::string& name, int noisy = 0) {
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<RunFigures> out;
    for (std::size_t run = 0; run < runs; ++run) {
        RunFigures r = real;
        r.source = name + std::to_string(run) + ".json";
        r.started_at = name + std::to_string(run);
        r.cpus.clear();
        const double run_noise = std::exp(0.05 * noise(random));
        for (int cpu = 0; cpu < cpus; ++cpu) {
            CpuFigures f = real.cpus.front();
            f.cpu = cpu;
            f.causes.clear();
            f.gaps.stretches.reset();
            f.wakeups.stretches.reset();
            const double own = cpu < noisy ? 0.3 : 0.1;
            const double k =
                (scaled(cpu) ? factor : 1.0) * run_noise * std::exp(own * noise(random));
            for (std::uint64_t* ns : {&f.wakeups.p50_ns, &f.wakeups.p99_ns, &f.wakeups.max_ns}) {
                *ns = static_cast<std::uint64_t>(std::llround(static_cast<double>(*ns) * k));
            }
            r.cpus.push_back(std::move(f));
        }
        out.push_back(std::move(r));
    }
    return out;
}

// With many CPUs the host's figures are tested first: a change on every CPU
// is seen on the host, a change on one CPU on that CPU, and unchanged sides
// are called worse rarely, on 9 CPUs and on 256, also where a few CPUs are
// noisier than the rest, whose variance the others' must not quiet.
TEST(ManyCpus, TheHostsFiguresFirstThenEachCpus) {
    const auto real = read_report(golden("report_cpus.json"), "real.json");
    ASSERT_TRUE(real.has_value()) << real.error().context;
    const auto every = [](int) { return true; };
    const struct {
        const char* name;
        std::size_t runs;
        double factor;
        const char* host_worse;  // a host figure called worse, or none
        const char* cpu_worse;   // a CPU figure called worse ("CPU 7 wake-up p50"), or none
        std::function<bool(int)> scaled;
        int cpus;
        int status;
        int noisy = 0;  // the first CPUs, three times as noisy
    } cases[] = {
        {"2x on every CPU of 9, 3 runs a side", 3, 2.0, "wake-up p50", nullptr, every, 9, 1},
        {"2x on every CPU of 256, 3 runs a side", 3, 2.0, "wake-up p50", nullptr, every, 256, 1},
        {"1.5x on every CPU of 256, 5 runs a side", 5, 1.5, "wake-up p50", nullptr, every, 256, 1},
        {"3x on one CPU of 256, 5 runs a side", 5, 3.0, nullptr, "CPU 77 wake-up p50",
         [](int cpu) { return cpu == 77; }, 256, 1},
        {"unchanged, 9 CPUs", 3, 1.0, nullptr, nullptr, every, 9, 0},
        {"unchanged, 256 CPUs", 3, 1.0, nullptr, nullptr, every, 256, 0},
        {"unchanged, 256 CPUs, 8 noisier", 3, 1.0, nullptr, nullptr, every, 256, 0, 8},
        {"unchanged, 256 CPUs, 8 noisier, 5 runs", 5, 1.0, nullptr, nullptr, every, 256, 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(20270104);
        auto old_side = widened_side(*real, c.cpus, c.runs, 1.0, every, random, "old", c.noisy);
        auto new_side =
            widened_side(*real, c.cpus, c.runs, c.factor, c.scaled, random, "new", c.noisy);
        const auto compared = compare_sides(old_side, new_side);
        ASSERT_TRUE(compared.has_value()) << compared.error().context;
        EXPECT_EQ(compared->status(), c.status);
        EXPECT_EQ(compared->host.size(), 11U);
        if (c.host_worse != nullptr) {
            const auto found =
                std::ranges::find(compared->host, c.host_worse, &ComparedFigure::figure);
            ASSERT_NE(found, compared->host.end());
            EXPECT_EQ(found->word, Change::worse);
        }
        if (c.cpu_worse != nullptr) {
            std::ostringstream printed;
            print_comparison(printed, *compared, "old", "new");
            EXPECT_NE(printed.str().find("  " + std::string(c.cpu_worse) + " "), std::string::npos)
                << printed.str();
        }
        if (c.factor == 1.0 && c.cpus == 256 && c.noisy == 0) {
            // An unchanged compare of 256 CPUs is a screen: the host, and the line that says what
            // a "same" rules out.
            std::ostringstream printed;
            print_comparison(printed, *compared, "old", "new");
            EXPECT_LE(std::ranges::count(printed.str(), '\n'), 80);
            EXPECT_TRUE(matches_golden("compare_256_unchanged.txt", printed.str()));
            std::ostringstream all;
            print_comparison(all, *compared, "old", "new", true);
            EXPECT_NE(all.str().find("\nCPU 255\n"), std::string::npos);
        }
    }
}

// The smallest factor a test can see, held to Student's t in closed form:
// with 2 runs a side (2 degrees of freedom) the two-sided p of t is
// 1 - t / sqrt(2 + t²); with 3 (4 degrees of freedom) it is
// 1 - (t / sqrt(4 + t²)) (1 + 2 / (4 + t²)).
TEST(ManyCpus, TheMinimumDetectableFactorFollowsTheClosedForms) {
    for (const double alpha : {0.05, 0.01, 0.001}) {
        SCOPED_TRACE(alpha);
        // 2 runs a side: the spread's standard error is sqrt(0.01 (1/2 + 1/2)) = 0.1.
        const double t2 =
            std::sqrt(2.0 * (1.0 - alpha) * (1.0 - alpha) / (1.0 - (1.0 - alpha) * (1.0 - alpha)));
        EXPECT_NEAR(min_detectable_factor(2, 2, alpha, 0.01), std::exp(0.1 * t2), 1e-9);
        // 3 runs a side: solve the closed form by bisection.
        const auto p4 = [](double t) {
            return 1.0 - t / std::sqrt(4.0 + t * t) * (1.0 + 2.0 / (4.0 + t * t));
        };
        double low = 0.0;
        double high = 100.0;
        for (int step = 0; step < 200; ++step) {
            const double mid = (low + high) / 2.0;
            (p4(mid) > alpha ? low : high) = mid;
        }
        EXPECT_NEAR(min_detectable_factor(3, 3, alpha, 0.01),
                    std::exp(high * std::sqrt(0.01 * 2.0 / 3.0)), 1e-9);
    }
    EXPECT_TRUE(std::isinf(min_detectable_factor(1, 3, 0.05, 0.01)));
}

}  // namespace
}  // namespace tickprobe

namespace tickprobe {
namespace {

// The CPU figures that changed come worse first, each by the size of its
// change: a CPU 3 times slower before one 9 times faster.
TEST(ManyCpus, ChangedFiguresComeWorseFirst) {
    const auto real = read_report(golden("report_cpus.json"), "real.json");
    ASSERT_TRUE(real.has_value()) << real.error().context;
    std::mt19937 random(20270104);
    const auto every = [](int) { return true; };
    auto old_side = widened_side(*real, 16, 5, 1.0, every, random, "old");
    auto new_side = widened_side(
        *real, 16, 5, 3.0, [](int cpu) { return cpu == 5; }, random, "new");
    for (RunFigures& run : new_side) {
        for (std::uint64_t* ns : {&run.cpus[9].wakeups.p50_ns, &run.cpus[9].wakeups.p99_ns}) {
            *ns /= 9;
        }
    }
    const auto c = compare_sides(old_side, new_side);
    ASSERT_TRUE(c.has_value()) << c.error().context;
    ASSERT_FALSE(c->changed.empty());
    const auto word = [&](std::size_t i) {
        return c->cpus[c->changed[i].first].figures[c->changed[i].second].word;
    };
    EXPECT_EQ(word(0), Change::worse);
    EXPECT_EQ(c->cpus[c->changed.front().first].cpu, 5);
    EXPECT_EQ(word(c->changed.size() - 1), Change::better);
    EXPECT_EQ(c->cpus[c->changed.back().first].cpu, 9);
}

}  // namespace
}  // namespace tickprobe
