/*
 * Checks how a report adds up its categories' assertions and how the performance metrics are
 * derived from tick samples. Both parts are plain values, so the tests compare exact results,
 * including those for an empty report and for no samples.
 */
#include "suite/report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kestrel {
namespace {

TEST(TestReport, NewReportIsEmpty) {
    const TestReport report;
    EXPECT_TRUE(report.test_categories.empty());
    EXPECT_EQ(report.total_tests, 0u);
    EXPECT_FALSE(report.performance_metrics.has_value());
    // No assertions give a rate of 0, not the NaN of 0 / 0.
    EXPECT_EQ(report.success_rate(), 0.0);
}

// A result counts as a whole: the failed category puts its 4 assertions into the failed total,
// whatever number of them went wrong.
TEST(TestReport, TotalsCountAssertionsOfPassedAndFailedResults) {
    TestReport report;
    report.add_category_result("strange_loop", {true, 0.0, 3, ""});
    report.add_category_result("edge_cases", {false, 0.0, 4, "x"});
    EXPECT_EQ(report.total_tests, 7u);
    EXPECT_EQ(report.passed_tests, 3u);
    EXPECT_EQ(report.failed_tests, 4u);
    EXPECT_EQ(report.success_rate(), 3.0 / 7.0);
}

TEST(TestReport, SameKeyReplacesResultInPlaceAndKeepsBothInTotals) {
    TestReport report;
    report.add_category_result("timing_precision", {true, 1.0, 3, ""});
    report.add_category_result("strange_loop", {true, 0.0, 3, ""});
    report.add_category_result("timing_precision", {false, 2.0, 5, "late"});
    ASSERT_EQ(report.test_categories.size(), 2u);
    EXPECT_EQ(report.test_categories[0].key, "timing_precision");  // keeps its first place
    EXPECT_EQ(report.test_categories[0].result.failures, "late");
    EXPECT_EQ(report.find("timing_precision")->assertions, 5u);
    EXPECT_EQ(report.find("missing"), nullptr);
    // The replaced result stays in the totals: 3 + 3 + 5 = 11, of which 3 + 3 passed, although the
    // two listed results hold only 8.
    EXPECT_EQ(report.total_tests, 11u);
    EXPECT_EQ(report.passed_tests, 6u);
    EXPECT_EQ(report.failed_tests, 5u);
}

TEST(PerformanceMetrics, FromSamples) {
    struct Case {
        std::vector<std::uint64_t> samples;
        std::uint64_t max;
        double avg;
        double throughput;
        std::uint64_t memory;
    };
    // Throughput is 1e9 / average: 1e9 / 250 = 4000000 and 1e9 / 20 = 5e7. An average of 0 gives 0
    // instead of a division by zero, and the memory figure is 0 only without samples.
    const Case cases[] = {
        {{}, 0, 0.0, 0.0, 0},
        {{250}, 250, 250.0, 4000000.0, 52428800},
        {{0, 0, 0}, 0, 0.0, 0.0, 52428800},
        {{30, 10, 20}, 30, 20.0, 5e7, 52428800},
    };
    for (const Case& c : cases) {
        const PerformanceMetrics m = PerformanceMetrics::from_samples(c.samples);
        EXPECT_EQ(m.max_tick_time_ns, c.max);
        EXPECT_EQ(m.avg_tick_time_ns, c.avg);
        EXPECT_EQ(m.throughput_tps, c.throughput);
        EXPECT_EQ(m.memory_usage_bytes, c.memory);
    }
}

TEST(PerformanceMetrics, FromSamplesLeavesCallersOrder) {
    const std::vector<std::uint64_t> samples{5, 1, 9, 3};
    EXPECT_EQ(PerformanceMetrics::from_samples(samples).max_tick_time_ns, 9u);
    EXPECT_EQ(samples, (std::vector<std::uint64_t>{5, 1, 9, 3}));
}

TEST(PerformanceMetrics, TargetIsStrictlyBelowOneMicrosecond) {
    EXPECT_TRUE((PerformanceMetrics{0, 999.9, 0, 0}.meets_1us_target()));
    EXPECT_FALSE((PerformanceMetrics{0, 1000.0, 0, 0}.meets_1us_target()));
    // Comparisons with NaN are false, so an undefined average does not meet the target.
    EXPECT_FALSE((PerformanceMetrics{0, std::nan(""), 0, 0}.meets_1us_target()));
    // A megabyte is 1024 * 1024 bytes here: 52428800 / 1048576 = 50.
    EXPECT_EQ((PerformanceMetrics{0, 0, 0, 52428800}.memory_usage_mb()), 50.0);
}

}  // namespace
}  // namespace kestrel
