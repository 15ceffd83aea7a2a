/*
 * Pins the boundary behaviour of the TestUtils helpers and the number of samples collected from a
 * runner. The three numeric tests walk a local table of inputs and expected results, so a new edge
 * case is one more row. Checks use EXPECT macros, which let the remaining rows run after a
 * mismatch. The tests share no state.
 */
#include "suite/test_utils.hpp"
#include "suite/runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kestrel {
namespace {

TEST(TestUtils, VerifyPrecision) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t a, b, tolerance;
        bool expected;
    };
    // The rows near top catch shortcuts: top - 1 + 2 wraps to 0, and as doubles top - 1 and top
    // compare equal.
    const Case cases[] = {
        {0, 0, 0, true},   {top, top - 1, 2, true}, {top - 1, top, 0, false},
        {5, 10, 4, false}, {10, 5, 5, true},        {0, top, top, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TestUtils::verify_precision(c.a, c.b, c.tolerance), c.expected)
            << c.a << " " << c.b << " " << c.tolerance;
    }
}

TEST(TestUtils, ValidateConvergence) {
    const double nan = std::nan("");
    struct Case {
        std::vector<double> values;
        double threshold;
        bool expected;
    };
    const Case cases[] = {
        {{}, 1e9, false},
        {{1.0}, 1e9, false},
        {{1.0, 0.5, 0.26, 0.25}, 0.1, true},        // only 0.26 and 0.25 are looked at
        {{0.0, 0.0, 0.0, 1.0, 0.0}, 0.999, false},  // looked at from index 2
        {{0.0, 0.0, 0.0, 1.0, 0.0}, 1.0, true},     // a difference equal to the threshold holds
        {{5.0, 1.0}, 4.0, true},                    // n/2 = 1: the first value is skipped
        {{0.0, nan, 0.0}, 0.1, true},               // a NaN difference never fails
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TestUtils::validate_convergence(c.values, c.threshold), c.expected)
            << c.values.size() << " values, threshold " << c.threshold;
    }
}

TEST(TestUtils, LipschitzConstant) {
    struct Case {
        std::vector<double> x, y;
        double expected;
    };
    // With x = 0, 1e-10, 2e-10 both neighbouring gaps are skipped, so 10 can only come from the
    // outer pair: 2e-9 / 2e-10. Pairs that are not adjacent therefore count too.
    const Case cases[] = {
        {{0.0, 1.0}, {0.0, 0.5}, 0.5},
        {{2.0, 2.0}, {0.0, 7.0}, 0.0},  // equal inputs are skipped
        {{3.0}, {1.0}, 0.0},
        {{}, {}, 0.0},
        {{0.0, 1e-10, 2e-10}, {0.0, 1e-9, 2e-9}, 10.0},  // gaps of exactly 1e-10 are skipped
        {{0.0, 1.0, 3.0}, {0.0, 2.0, 2.0}, 2.0},
        {{0.0, 1.0}, {0.0, std::nan("")}, 0.0},  // a NaN ratio leaves the maximum
    };
    for (const Case& c : cases) {
        // The comparison is exact, and a NaN result would fail it, since NaN equals nothing.
        EXPECT_EQ(TestUtils::calculate_lipschitz_constant(c.x, c.y), c.expected);
    }
}

TEST(TestUtils, MeasureRunsTheBodyOnceAndNeverWraps) {
    int calls = 0;
    const std::uint64_t ns = TestUtils::measure_execution_time([&] { return ++calls; });
    EXPECT_EQ(calls, 1);
    // 2^62 ns is about 146 years, so a slow machine cannot trip this bound.
    EXPECT_LT(ns, std::uint64_t{1} << 62);  // a wrapped negative would be near 2^64
}

TEST(CollectPerformanceSamples, TakesTheConfiguredCountUpTo10000) {
    // The default configuration must reach the cap, while 12 passes through unchanged and 20000 is
    // cut to 10000.
    EXPECT_EQ(collect_performance_samples(TestSuiteRunner(TestConfig{})).size(), 10000u);
    EXPECT_EQ(collect_performance_samples(TestSuiteRunner(TestConfig{12})).size(), 12u);
    EXPECT_EQ(collect_performance_samples(TestSuiteRunner(TestConfig{20000})).size(), 10000u);
}

}  // namespace
}  // namespace kestrel
