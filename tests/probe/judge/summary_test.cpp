// The figures a summary derives from what a run measured, against the
// hand-made run's own numbers.
#include "probe/judge/summary.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

namespace tickprobe {
namespace {

// The sample run: 100000 gaps in 4.5 s, 12 of them above 10 µs and 1840
// interrupts; 4275 wake-ups in 4.5 s; 200 sleeps of 1 ms, 199 in range; a
// cross-CPU phase of 1.00012 s.
TEST(Summary, DerivesEachFigureFromTheRunsRecords) {
    const SampleCpu sample = sample_results();
    const Summary s = summarize(sample.facts, sample.measured);
    EXPECT_EQ(s.gaps.count, 100'000U);
    EXPECT_EQ(s.gaps.above_10us_per_million, 120.0);
    EXPECT_EQ(s.wakeups.count, 4'275U);
    EXPECT_DOUBLE_EQ(s.gap_interrupts_per_second.value_or(0.0), 1840 / 4.5);
    EXPECT_EQ(s.sleeps_1ms_out_of_range, 1U);
    EXPECT_DOUBLE_EQ(s.sleeps_1ms_in_range_share, 199.0 / 200.0);
    EXPECT_EQ(s.measured_ns, 4'500'000'000U + 4'500'000'000U + 1'000'120'000U);
    EXPECT_TRUE(s.clocks.through_vdso);
    EXPECT_EQ(s.stability.value_or(StabilityEstimate{}).windows, 10U);
}

// A phase that measured nothing has no rates and no interrupt rate.
TEST(Summary, AnEmptyPhaseHasNoRates) {
    CpuMeasurement empty;
    const Summary s = summarize(RunFacts{}, empty);
    EXPECT_EQ(s.gaps.count, 0U);
    EXPECT_FALSE(s.gaps.above_10us_per_million);
    EXPECT_FALSE(s.gap_interrupts_per_second);
    EXPECT_FALSE(s.stability);
    EXPECT_FALSE(s.sub_microsecond_share);
    EXPECT_EQ(s.sleeps_1ms_in_range_share, 0.0);
}

TEST(Summary, SubMicrosecondShare) {
    EXPECT_EQ(sub_microsecond_share(1, 2), 0.5);
    EXPECT_FALSE(sub_microsecond_share(0, 0));
}

TEST(ThinPercentiles, MarkWhatTooFewValuesCannotSupport) {
    EXPECT_TRUE(thin_percentiles(0, 10.0).empty());
    EXPECT_TRUE(thin_percentiles(100'000, 10.0).empty());
    const std::vector<ThinPercentile> thin = thin_percentiles(702, 2.0);
    ASSERT_EQ(thin.size(), 3U);
    EXPECT_EQ(thin[0].name, "p99");
    EXPECT_EQ(thin[0].needed, 1'000U);
    EXPECT_EQ(thin[0].duration_s, 3.0);  // 2 s × 1000 / 702, rounded up
    EXPECT_EQ(thin[2].name, "p99.99");
    EXPECT_EQ(thin[2].duration_s, 285.0);
    EXPECT_EQ(thin_percentiles(99'999, 1.0).size(), 1U);
}

}  // namespace
}  // namespace tickprobe
