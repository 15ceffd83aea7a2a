/*
 * Runs the suite's categories and checks what each one leaves behind: the progress line it streams
 * and the one result it adds to a TestReport. One table drives the runs on built-in data, and its
 * order also serves the whole-suite test at the end, which rebuilds the expected output from it. A
 * second table passes altered data to three of the runners to reach other outcomes. Further tests
 * call the timing limits and the data helpers directly with fixed inputs, so those rules are
 * checked without a clock. Where an outcome hangs on real timing, only its consistency is checked.
 */
#include "suite/categories.hpp"
#include "suite/runner.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>

namespace kestrel {
namespace {

using CategoryRunner = void (*)(const TestSuiteRunner&, TestReport&, std::ostream&);

// One row holds a runner and what it must leave in a fresh report. Where `success` is empty,
// `failures` is null and must not be read; the test branches on `success` first.
struct Category {
    CategoryRunner run;
    const char* key;
    const char* progress_line;
    // The column adds up to 3 + 3 + 3 + 3 + 4 + 4 + 6 + 4 = 30, the total that the run_all_tests
    // check expects; a new assertion in a category changes both.
    std::uint64_t assertions;
    std::optional<bool> success;  // empty where the outcome depends on the machine's timing
    const char* failures;
};

// The rows stand in the order in which run_all_tests runs the categories. The last test but for
// its header builds the expected output from this table by index, so moving a row breaks it.
const Category kCategories[] = {
    {run_timing_precision_tests, "timing_precision",
     "⏱️  Testing nanosecond precision timing with TSC...\n", 3, std::nullopt, nullptr},
    {[](const TestSuiteRunner& r, TestReport& rep, std::ostream& o) {
         // This runner can also be given data as a fourth argument, as the altered cases below do.
         // Default arguments are not part of a function pointer's type, so a lambda without
         // captures makes the three-argument call and converts to CategoryRunner.
         run_strange_loop_tests(r, rep, o);
     },
     "strange_loop", "🔄 Testing strange loop convergence (Lipschitz < 1)...\n", 3, true, ""},
    {run_temporal_window_tests, "temporal_window",
     "🪟 Testing temporal window overlap management...\n", 3, true, ""},
    {[](const TestSuiteRunner& r, TestReport& rep, std::ostream& o) {
         // With its built-in data this category is expected to fail, and the end-to-end test
         // expects the same failure line. Data that make it pass must be matched by a change in
         // both places.
         run_identity_continuity_tests(r, rep, o);
     },
     "identity_continuity", "🆔 Testing identity continuity tracking...\n", 3, false,
     "Failed to detect identity discontinuity"},
    {run_quantum_validation_tests, "quantum_validation",
     "⚛️  Testing quantum validation integration...\n", 4, true, ""},
    {run_performance_benchmarks, "performance_benchmarks", "⚡ Running performance benchmarks...\n",
     4, true, ""},
    {run_edge_case_tests, "edge_cases", "🧪 Testing edge cases and error handling...\n", 6, true,
     ""},
    {[](const TestSuiteRunner& r, TestReport& rep, std::ostream& o) {
         run_integration_tests(r, rep, o);
     },
     "integration_tests", "🔗 Running integration tests...\n", 4, std::nullopt, nullptr},
};

// A fresh report and stream for each row keep one category's result or output from being taken for
// another's.
TEST(Categories, EachAddsOneResultWithItsBuiltInOutcome) {
    const TestSuiteRunner runner(TestConfig{});
    for (const Category& c : kCategories) {
        SCOPED_TRACE(c.key);
        TestReport report;
        std::ostringstream out;
        c.run(runner, report, out);
        EXPECT_EQ(out.str(), c.progress_line);  // the only output of a category
        // ASSERT rather than EXPECT, because the lines below read element 0, which an empty vector
        // does not have.
        ASSERT_EQ(report.test_categories.size(), 1u);
        EXPECT_EQ(report.test_categories[0].key, c.key);
        const TestCategoryResult& result = report.test_categories[0].result;
        EXPECT_EQ(result.assertions, c.assertions);
        // Durations are whole milliseconds held in a double: 2.0 survives the trip through long,
        // while 2.5 would come back as 2.0 and fail.
        EXPECT_EQ(result.duration_ms, static_cast<double>(static_cast<long>(result.duration_ms)));
        // Even the benchmark category leaves the metrics empty; they are present only in the
        // report that run_all_tests returns.
        EXPECT_FALSE(report.performance_metrics.has_value());
        if (c.success) {
            EXPECT_EQ(result.success, *c.success);
            EXPECT_EQ(result.failures, c.failures);
        } else {
            // With the outcome left open, what remains to check is agreement: success exactly when
            // no failure text was recorded.
            EXPECT_EQ(result.success, result.failures.empty());
        }
    }
}

// Altered data reach the failure branches that the built-in data never
// take; several failures are joined with "; " in the order of the checks.
TEST(Categories, FailuresOfAlteredDataAreRecordedInOrder) {
    // `failures` is the whole joined text, so a missing, extra or reordered failure breaks the
    // comparison.
    struct Case {
        const char* name;
        std::function<void(const TestSuiteRunner&, TestReport&, std::ostream&)> run;
        bool success;
        const char* failures;
    };
    // Fields that a row does not name keep their default values, so a row shows exactly what it
    // alters.
    const Case cases[] = {
        // The identity map's Lipschitz constant is exactly 1, and 1 is not below 1.
        {"identity feedback map",
         [](const TestSuiteRunner& r, TestReport& rep, std::ostream& o) {
             run_strange_loop_tests(r, rep, o,
                                    {.feedback_slope = 1.0, .feedback_sine_weight = 0.0});
         },
         false, "Lipschitz constant 1 >= 1.0"},
        {"every strange loop check",
         [](const TestSuiteRunner& r, TestReport& rep, std::ostream& o) {
             // The first two values repeat the row above and bring the Lipschitz failure; the
             // added ratio and offset bring the other two.
             run_strange_loop_tests(r, rep, o,
                                    {.feedback_slope = 1.0,
                                     .feedback_sine_weight = 0.0,
                                     .decay_ratio = -1.0,
                                     .affine_offset = 0.6});
         },
         false,
         "Lipschitz constant 1 >= 1.0; Convergence validation failed; "
         "Fixed point convergence failed"},
        {"every identity check",
         [](const TestSuiteRunner& r, TestReport& rep, std::ostream& o) {
             // `distinct` stays at its built-in value, which gives the middle failure as in the
             // unaltered run; the altered fields give the ones around it.
             run_identity_continuity_tests(
                 r, rep, o,
                 {.perturbed = {-0.8, -0.6, -0.9, -0.7}, .relaxation_target = {-1.0, 0.0, 0.0}});
         },
         false,
         "Identity similarity below threshold; Failed to detect identity discontinuity; "
         "Identity drift exceeded acceptable bounds"},
        {"orthogonal distinct state",
         [](const TestSuiteRunner& r, TestReport& rep, std::ostream& o) {
             // Changing `distinct` alone turns the category's built-in failure into a pass.
             run_identity_continuity_tests(r, rep, o, {.distinct = {0.6, -0.8, 0.7, -0.9}});
         },
         true, ""},
        // Without contraction the steps grow with sin(t / 100); the first above
        // 0.8 is at tick 24 (0.823; 0.790 at tick 23), and the run stops there.
        {"growing integration steps",
         [](const TestSuiteRunner& r, TestReport& rep, std::ostream& o) {
             run_integration_tests(r, rep, o,
                                   {.contraction = 1.0, .drive = 2.0, .stability_calls = 0});
         },
         false,
         "Lipschitz constraint violated at tick 24; Identity continuity lost during integration"},
        {"integration without stability calls",
         [](const TestSuiteRunner& r, TestReport& rep, std::ostream& o) {
             // Without stability calls the result no longer depends on timing, so a definite pass
             // can be expected where the first table has to leave it open.
             run_integration_tests(r, rep, o, {.stability_calls = 0});
         },
         true, ""},
    };
    const TestSuiteRunner runner(TestConfig{});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestReport report;
        std::ostringstream out;
        c.run(runner, report, out);
        ASSERT_EQ(report.test_categories.size(), 1u);
        EXPECT_EQ(report.test_categories[0].result.success, c.success);
        EXPECT_EQ(report.test_categories[0].result.failures, c.failures);
    }
}

// The last of 1000 windows starts at 999 * 1000 = 999000 and ends at 1000000.
TEST(Categories, ConsecutiveWindowsTileTheRange) {
    const std::vector<Window> windows = consecutive_windows(1000);
    ASSERT_EQ(windows.size(), 1000u);
    EXPECT_EQ(windows.front(), Window(0, 1000));
    EXPECT_EQ(windows.back(), Window(999000, 1000000));
    // Starts at 1 because each window is compared with the one before it; equal bounds rule out a
    // gap as well as an overlap.
    for (std::size_t i = 1; i < windows.size(); ++i) {
        EXPECT_EQ(windows[i].first, windows[i - 1].second) << i;
    }
}

// The drift is taken from the 100th state: the start and 99 steps.
TEST(Categories, RelaxationTrajectoryHoldsOneHundredStates) {
    const std::vector<TrajectoryState> trajectory = relaxation_trajectory({0.5, 0.3, 0.2});
    ASSERT_EQ(trajectory.size(), 100u);
    EXPECT_EQ(trajectory.front(), TrajectoryState({1.0, 0.0, 0.0}));
    // The figures fit steps that each close 1% of the distance to the target: 0.99^99 is about
    // 0.36973, so the first value is 0.5 + 0.5 * 0.36973 = 0.68486. One step more would give
    // 0.68302, far outside the tolerance.
    EXPECT_NEAR(trajectory.back()[0], 0.68486, 5e-6);
    EXPECT_NEAR(trajectory.back()[1], 0.18908, 5e-6);
    EXPECT_NEAR(trajectory.back()[2], 0.12605, 5e-6);
}

// Only lower bounds are checked, since a loaded machine can stretch a wait by an unknown amount.
TEST(Categories, TimedStepsLastAtLeastTheirWaits) {
    const TestSuiteRunner runner(TestConfig{});
    TestReport report;
    std::ostringstream out;
    run_timing_precision_tests(runner, report, out);  // sleeps 1 ms
    run_performance_benchmarks(runner, report, out);  // busy for 100 ms
    // `find` returns null for an absent key, so these lines rely on both runs above having added
    // their result.
    EXPECT_GE(report.find("timing_precision")->duration_ms, 1.0);
    EXPECT_GE(report.find("performance_benchmarks")->duration_ms, 100.0);
}

// Both bounds belong to the range: 500000 and 2000000 ns pass, and 1 ns beyond either one fails.
TEST(TimingRules, SleepWithinAFactorOfTwo) {
    const std::pair<std::uint64_t, bool> cases[] = {
        {499999, false}, {500000, true},   {1000000, true},
        {2000000, true}, {2000001, false}, {0, false},
    };
    for (const auto& [ns, expected] : cases) {
        EXPECT_EQ(sleep_within_range(ns), expected) << ns;
    }
}

// The time limit is strict (999 passes, 1000 does not), while the count is inclusive (50 passes,
// 49 does not).
TEST(TimingRules, SubMicrosecondCallsAndTheirCount) {
    EXPECT_TRUE(is_sub_microsecond(999));
    EXPECT_FALSE(is_sub_microsecond(1000));
    EXPECT_TRUE(sub_microsecond_achieved(50));
    EXPECT_TRUE(sub_microsecond_achieved(100));
    EXPECT_FALSE(sub_microsecond_achieved(49));
}

// Exactly 10000 is still within the limit.
TEST(TimingRules, StabilityLimitIsStrict) {
    EXPECT_FALSE(exceeds_stability_limit(10000));
    EXPECT_TRUE(exceeds_stability_limit(10001));
}

TEST(RunAllTests, RunsEightCategoriesInOrderAndAttachesMetrics) {
    std::ostringstream out;
    const TestReport report = run_all_tests(TestSuiteRunner(TestConfig{}), out);
    const char* keys[] = {"timing_precision",    "strange_loop",       "temporal_window",
                          "identity_continuity", "quantum_validation", "performance_benchmarks",
                          "edge_cases",          "integration_tests"};
    ASSERT_EQ(report.test_categories.size(), 8u);
    std::string expected_output =
        "🚀 Running Kestrel Test Suite\n========================================\n";
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(report.test_categories[i].key, keys[i]);
        expected_output += kCategories[i].progress_line;
    }
    EXPECT_EQ(out.str(), expected_output);
    EXPECT_EQ(report.total_tests, 30u);
    // How the 30 split depends on the timing categories, so only the sum is fixed.
    EXPECT_EQ(report.passed_tests + report.failed_tests, 30u);
    ASSERT_TRUE(report.performance_metrics.has_value());
    EXPECT_EQ(report.performance_metrics.value_or(PerformanceMetrics{}).memory_usage_bytes,
              52428800u);
}

}  // namespace
}  // namespace kestrel
