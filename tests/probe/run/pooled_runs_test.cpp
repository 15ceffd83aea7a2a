// Runs pooled by --repeat: what the pool holds is what one run of all their
// values would hold, each phase laid after the one before.
#include "probe/run/pooled_runs.hpp"

#include "probe/record/finished_run.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <random>
#include <vector>

namespace tickprobe {
namespace {

// Values recorded in two parts, then added, are the values recorded in
// one: the histogram's every figure, the counts, and the largest with
// their times shifted by the first part's length.
TEST(PooledRuns, AddedDistributionsAreTheDistributionOfAllTheValues) {
    std::mt19937_64 random(7);
    std::lognormal_distribution<double> value(4.0, 1.5);
    constexpr std::uint64_t kSecond = 1'000'000'000;
    Distribution first;
    Distribution second;
    Distribution whole;
    for (std::uint64_t i = 0; i < 20000; ++i) {
        // 256, 512 and 1024 ns come up: powers of two share their bucket.
        const auto ns = i % 97 == 0 ? 256U << (i % 3) : static_cast<std::uint64_t>(value(random));
        const bool in_first = i < 12000;
        (in_first ? first : second).record(in_first ? i : i - 12000, ns);
        whole.record(in_first ? i : kSecond + (i - 12000), ns);
    }
    first.add(second, kSecond);
    const Histogram& a = first.histogram;
    const Histogram& b = whole.histogram;
    EXPECT_EQ(a.count(), b.count());
    EXPECT_EQ(a.sum(), b.sum());
    EXPECT_EQ(a.min(), b.min());
    EXPECT_EQ(a.max(), b.max());
    for (const double q : {0.0, 0.5, 0.9, 0.99, 0.9999, 1.0}) {
        EXPECT_EQ(a.percentile(q), b.percentile(q)) << q;
    }
    for (int e = 0; e < 34; ++e) {
        EXPECT_EQ(a.count_at_or_below_power(e), b.count_at_or_below_power(e)) << e;
    }
    EXPECT_EQ(first.above_1us, whole.above_1us);
    EXPECT_EQ(first.above_10us_ns, whole.above_10us_ns);
    EXPECT_EQ(first.below_1us, whole.below_1us);
    const auto largest = first.largest();
    const auto expected = whole.largest();
    ASSERT_EQ(largest.size(), expected.size());
    for (std::size_t i = 0; i < largest.size(); ++i) {
        EXPECT_EQ(largest[i].value_ns, expected[i].value_ns) << i;
        EXPECT_EQ(largest[i].offset_ns, expected[i].offset_ns) << i;
    }
}

// Three runs of one CPU: the second louder, the third cut short by a signal.
std::vector<Measurement> three_runs() {
    std::vector<Measurement> runs(3, measurement_of({traced_sample_results()}));
    CpuMeasurement& loud = runs[1].cpus[0];
    for (int i = 0; i < 40; ++i) loud.gaps.gaps.record(4'400'000'000, 900'000);
    loud.gaps.heat.record(4'400'000'000, 900'000);
    if (auto& traced = loud.traced) {
        traced->gaps_10us.causes.push_back(
            {"kworker/3:2", "kworker/3:*", CauseKind::task, 40, 36'000'000, 900'000, {}, {}});
    }
    runs[1].facts.paused = 1;
    CpuMeasurement& cut = runs[2].cpus[0];
    cut.warp = {};
    cut.warp.skipped = "interrupted";
    if (auto& traced = cut.traced) traced->tick.reset();
    runs[2].facts.stop_signal = SIGINT;
    return runs;
}

TEST(PooledRuns, ThePoolHoldsEveryRunsCountsInTheirOrder) {
    const std::vector<Measurement> runs = three_runs();
    const Measurement pool = pool_runs(runs, 30.0);
    const CpuMeasurement& one = runs[0].cpus[0];
    const CpuMeasurement& p = pool.cpus.at(0);
    EXPECT_EQ(pool.facts.requested_s, 30.0);
    EXPECT_EQ(pool.facts.stop_signal, SIGINT);  // how the last run ended
    EXPECT_EQ(pool.facts.paused, 1U);
    EXPECT_EQ(p.gaps.duration_ns, 3 * one.gaps.duration_ns);
    EXPECT_EQ(p.gaps.gaps.histogram.count(), 3 * one.gaps.gaps.histogram.count() + 40);
    EXPECT_EQ(p.gaps.windows.windows, 3 * one.gaps.windows.windows);
    EXPECT_EQ(p.wakeups.latencies.histogram.count(), 3 * one.wakeups.latencies.histogram.count());
    EXPECT_EQ(p.wakeups.sleeps_1ms, 3 * one.wakeups.sleeps_1ms);
    ASSERT_EQ(p.gaps.stretches.stretches.size(), 3 * one.gaps.stretches.stretches.size());
    // The second run's 900 µs gaps, 4.4 s into it, are the largest, after the first run's phase.
    EXPECT_EQ(p.gaps.gaps.largest().front().value_ns, 900'000U);
    EXPECT_EQ(p.gaps.gaps.largest().front().offset_ns, one.gaps.duration_ns + 4'400'000'000);
    // In the heatmap over the three phases, that is the middle third's last bin.
    EXPECT_EQ(p.gaps.heat.max_ns[TimeBins::kBins * 2 / 3 - 1], 900'000U);
    // Counters sum; a source of interrupts known in each run sums too, the
    // largest first; a count one run does not know leaves the sum unknown.
    const Interference& i = p.wakeup_interference;
    EXPECT_EQ(i.voluntary_switches, 3 * one.wakeup_interference.voluntary_switches);
    EXPECT_EQ(i.interrupts.total, 3 * one.wakeup_interference.interrupts.total.value_or(0));
    ASSERT_EQ(i.softirqs.largest.size(), 2U);
    EXPECT_EQ(i.softirqs.largest[0].name, "HRTIMER");
    EXPECT_EQ(i.softirqs.largest[0].count, 3 * 4275U);
    std::vector<Measurement> unknown = runs;
    unknown[1].cpus[0].gap_interference.steal_ns.reset();
    EXPECT_FALSE(pool_runs(unknown, 30.0).cpus[0].gap_interference.steal_ns.has_value());
    EXPECT_EQ(p.gap_interference.steal_ns, 3 * one.gap_interference.steal_ns.value_or(0));
    std::vector<Measurement> ticked = runs;
    for (Measurement& m : ticked) m.cpus[0].gap_interference.tick_ns = 10'000'000;
    EXPECT_EQ(pool_runs(ticked, 30.0).cpus[0].gap_interference.tick_ns, 30'000'000U);
    // The cut run's cross-CPU phase did not run: the others' are summed.
    EXPECT_FALSE(p.warp.skipped.has_value());
    EXPECT_EQ(p.warp.comparisons, 2 * one.warp.comparisons);
    EXPECT_EQ(p.warp.duration_ns, 2 * one.warp.duration_ns);
}

TEST(PooledRuns, CausesOfOneNameAreOneRowAndTheTickIsThatOfTheRunsItFellIn) {
    const std::vector<Measurement> runs = three_runs();
    const Measurement pool = pool_runs(runs, 30.0);
    const std::optional<Attributed>& first = runs[0].cpus[0].traced;
    const std::optional<Attributed>& pooled = pool.cpus.at(0).traced;
    if (!first || !pooled) GTEST_FAIL() << "the sample run and its pool are traced";
    const Attributed& one = *first;
    const Attributed& p = *pooled;
    ASSERT_EQ(p.gaps_10us.causes.size(), one.gaps_10us.causes.size() + 1);
    for (const CauseShare& cause : one.gaps_10us.causes) {
        const auto same = std::ranges::find(p.gaps_10us.causes, cause.name, &CauseShare::name);
        ASSERT_NE(same, p.gaps_10us.causes.end()) << cause.name;
        EXPECT_EQ(same->ns, 3 * cause.ns) << cause.name;
        EXPECT_EQ(same->windows, 3 * cause.windows) << cause.name;
        EXPECT_TRUE(same->slices.empty());  // slices belong to one run's stretches
    }
    EXPECT_TRUE(
        std::ranges::is_sorted(p.gaps_10us.causes, std::ranges::greater{}, &CauseShare::ns));
    EXPECT_EQ(p.gaps_10us.gaps, 3 * one.gaps_10us.gaps);
    EXPECT_EQ(p.gaps_10us.slice_ns, 0U);
    if (!p.tick || !one.tick) GTEST_FAIL() << "the tick fell in the sample's gaps";
    EXPECT_EQ(p.tick->gaps, 2 * one.tick->gaps);  // the third run saw no tick
    EXPECT_EQ(p.tick->p50_ns, one.tick->p50_ns);
    EXPECT_LE(p.largest.size(), kKeptWindows);
    // A run not traced leaves the pool without traced causes: they would be part of it.
    std::vector<Measurement> partly = runs;
    partly[1].cpus[0].traced.reset();
    EXPECT_FALSE(pool_runs(partly, 30.0).cpus.at(0).traced.has_value());
}

TEST(PooledRuns, FinishedRepeatedRunsKeepEachRunBesideThePool) {
    std::vector<Measurement> runs = three_runs();
    const std::uint64_t one_gaps = runs[0].cpus[0].gaps.gaps.histogram.count();
    const FinishedRun run = finish_runs(runs, 3, SIGINT, sample_limits(), std::nullopt);
    EXPECT_EQ(run.repeat, 3U);
    ASSERT_EQ(run.runs.size(), 3U);
    EXPECT_EQ(run.facts.requested_s, 3 * runs[0].facts.requested_s);
    EXPECT_EQ(run.runs[1].cpus[0].summary.gaps.count, one_gaps + 40);
    EXPECT_EQ(run.cpus[0].summary.gaps.count, 3 * one_gaps + 40);
    EXPECT_EQ(run.measured_ns,
              run.runs[0].measured_ns + run.runs[1].measured_ns + run.runs[2].measured_ns);
    EXPECT_EQ(run.runs[2].facts.stop_signal, SIGINT);
    // A repeat that a stop ended in its first run: that run, of the time asked for all.
    const FinishedRun cut = finish_runs({runs[2]}, 3, SIGINT, sample_limits(), std::nullopt);
    ASSERT_EQ(cut.runs.size(), 1U);
    EXPECT_EQ(cut.facts.stop_signal, SIGINT);
    EXPECT_EQ(cut.facts.requested_s, 3 * runs[0].facts.requested_s);
    EXPECT_EQ(cut.cpus[0].summary.gaps.count, one_gaps);
    // A stop between two runs cuts the repeat: the report is interrupted,
    // the run before the stop whole.
    const FinishedRun between = finish_runs({runs[0]}, 3, SIGTERM, sample_limits(), std::nullopt);
    EXPECT_EQ(between.facts.stop_signal, SIGTERM);
    ASSERT_EQ(between.runs.size(), 1U);
    EXPECT_EQ(between.runs[0].facts.stop_signal, 0);
    // A signal after the last run leaves every run, and the repeat, whole.
    EXPECT_EQ(finish_runs({runs[0], runs[1]}, 2, SIGTERM, sample_limits(), std::nullopt)
                  .facts.stop_signal,
              0);
    // A run alone is no repeat.
    EXPECT_TRUE(finish_runs({runs[0]}, 1, 0, sample_limits(), std::nullopt).runs.empty());
}

}  // namespace
}  // namespace tickprobe
