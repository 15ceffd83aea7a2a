// The noise tests that compare judges by, as tables: rates, shares,
// quantiles, the rank test and Holm's correction.
#include "probe/compare/noise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace tickprobe {
namespace {

TEST(NoiseTests, RatesAreApartOnlyBeyondTheTwoProportionTest) {
    const struct {
        std::uint64_t k1, n1, k2, n2;
        Change expected;
    } cases[] = {
        {100, 1'000'000, 100, 1'000'000, Change::same},   // identical
        {100, 1'000'000, 110, 1'000'000, Change::same},   // within the noise
        {100, 1'000'000, 130, 1'000'000, Change::same},   // z ≈ 1.98: apart at 95%, not at 99%
        {100, 1'000'000, 140, 1'000'000, Change::worse},  // z ≈ 2.58, just past 2.576
        {100, 1'000'000, 300, 1'000'000, Change::worse},  // a clear rise
        {300, 1'000'000, 100, 1'000'000, Change::better},
        {0, 1'000, 0, 1'000, Change::same},  // none in either
        {5, 0, 9, 10, Change::same},         // nothing measured
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_rates(c.k1, c.n1, c.k2, c.n2), c.expected)
            << c.k1 << "/" << c.n1 << " vs " << c.k2 << "/" << c.n2;
    }
}

TEST(NoiseTests, SharesAreApartOnlyWhenTheirIntervalsAre) {
    EXPECT_EQ(compare_intervals(0.6, 0.7, 0.6, 0.7), Change::same);
    EXPECT_EQ(compare_intervals(0.6, 0.7, 0.69, 0.8), Change::same);  // overlapping
    EXPECT_EQ(compare_intervals(0.6, 0.7, 0.71, 0.8), Change::better);
    EXPECT_EQ(compare_intervals(0.6, 0.7, 0.4, 0.59), Change::worse);
}

// `count` values spread evenly over buckets 10 ns wide, from `from_ns`.
DistributionFigures even(std::uint64_t count, std::uint64_t from_ns) {
    DistributionFigures d;
    d.count = count;
    for (std::uint64_t i = 0; i < 100; ++i) {
        d.buckets.push_back({from_ns + i * 10, from_ns + i * 10 + 9, count / 100});
    }
    return d;
}

TEST(NoiseTests, QuantilesAreApartOnlyBeyondTheirRankIntervals) {
    const auto [low, high] = quantile_interval(even(100'000, 0).buckets, 100'000, 0.5);
    EXPECT_LE(low, 490U);  // the median of 0 to 999 ns, give or take its rank's noise
    EXPECT_GE(high, 509U);
    EXPECT_EQ(compare_quantiles(even(100'000, 0), even(100'000, 0), 0.5), Change::same);
    EXPECT_EQ(compare_quantiles(even(100'000, 0), even(100'000, 5), 0.5), Change::same);
    EXPECT_EQ(compare_quantiles(even(100'000, 0), even(100'000, 200), 0.5), Change::worse);
    EXPECT_EQ(compare_quantiles(even(100'000, 200), even(100'000, 0), 0.5), Change::better);
    // Few values widen the interval: a shift that many values show is noise for few.
    EXPECT_EQ(compare_quantiles(even(100, 0), even(100, 100), 0.5), Change::same);
    EXPECT_EQ(compare_quantiles(even(100'000, 0), even(100'000, 100), 0.5), Change::worse);
}

TEST(RankTest, AndHolmsCorrection) {
    EXPECT_EQ(rank_test({}, {1.0}), 1.0);
    EXPECT_EQ(rank_test({1.0, 1.0}, {1.0, 1.0}), 1.0);  // every value ties
    std::vector<double> low;
    std::vector<double> high;
    std::vector<double> rising_low;
    std::vector<double> rising_high;
    for (int i = 0; i < 20; ++i) {
        low.push_back(i * 7 % 20);
        high.push_back(i * 7 % 20 + 100);
        rising_low.push_back(i);
        rising_high.push_back(i + 100);
    }
    EXPECT_LT(rank_test(low, high), 1e-6);
    EXPECT_GT(rank_test(low, low), 0.9);
    // Runs that drift within themselves tell less than independent stretches.
    EXPECT_GT(rank_test(rising_low, rising_high), 100 * rank_test(low, high));
    EXPECT_EQ(holm({0.001, 0.04, 0.03}, 0.05), (std::vector<bool>{true, false, false}));
    EXPECT_EQ(holm({0.001, 0.02, 0.03}, 0.1), (std::vector<bool>{true, true, true}));
    // Step-down: each next p-value faces a looser bound than Bonferroni's.
    EXPECT_EQ(holm({0.01, 0.02, 0.04}, 0.06), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(stretch_quantile({0, 90, 10}, {16, 32}, 0.5), 32.0);
    EXPECT_EQ(stretch_quantile({0, 900, 100}, {16, 32}, 0.95), 64.0);
    EXPECT_EQ(stretch_quantile({0, 9, 1}, {16, 32}, 0.99), std::nullopt);  // too few values
}

// Counts at the top of their range: every conversion from the doubles
// they become is checked (the sanitizer build catches one that is not).
}  // namespace
}  // namespace tickprobe

namespace tickprobe {
namespace {

// Student's t against the distributions that have a closed form: one degree
// of freedom (Cauchy), two, and the normal limit.
TEST(StudentT, TwoSidedPMatchesTheClosedForms) {
    const double pi = std::acos(-1.0);
    for (const double t : {0.0, 0.5, 1.0, 2.0, 6.3137515146750, 12.706204736174, 100.0}) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(student_t_p(t, 1.0), 1.0 - 2.0 / pi * std::atan(t), 1e-12);
        EXPECT_NEAR(student_t_p(-t, 2.0), 1.0 - t / std::sqrt(2.0 + t * t), 1e-12);
    }
    EXPECT_NEAR(student_t_p(1.959963984540054, 1e7), 0.05, 1e-6);
    EXPECT_NEAR(student_t_p(2.228138851986, 10.0), 0.05, 1e-9);  // the table's t(0.975, 10)
}

// Student's t on log values, as compare judges runs by it.
TEST(TTest, OnLogValuesWithAFlooredVariance) {
    const struct {
        const char* name;
        std::vector<double> a;
        std::vector<double> b;
        double floor;    // the figure's: 1 ns for times, 10 µs a second for a cause
        double least_p;  // p is at least this
        double most_p;   // and at most this
    } cases[] = {
        {"equal runs", {40, 40, 40}, {40, 40, 40}, 1.0, 1.0, 1.0},
        {"drifting runs of one distribution", {30, 80, 45}, {50, 35, 70}, 1.0, 0.5, 1.0},
        {"a shift of ten times", {30, 35, 32}, {300, 350, 320}, 1.0, 0.0, 0.001},
        // A quantised figure one step apart: the floored variance keeps it finite.
        {"a constant figure one step apart", {40, 40, 40}, {41, 41, 41}, 1.0, 0.7, 1.0},
        {"a cause on one side only", {0, 0, 0}, {50'000, 60'000, 55'000}, 10'000.0, 0.0, 0.001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spread = log_spread(c.a, c.b, c.floor);
        ASSERT_TRUE(spread.has_value());
        const TTest t = t_test(spread.value_or(LogSpread{}), {}, 0.01);
        EXPECT_GE(t.p, c.least_p);
        EXPECT_LE(t.p, c.most_p);
        EXPECT_TRUE(std::isfinite(t.t));
    }
    // One value a side cannot be tested.
    EXPECT_FALSE(log_spread({1}, {1, 2}, 1.0).has_value());
    // The pooled variance on n + m - 2 degrees of freedom, the sign saying
    // which side is larger: logs {0, 1, 2} and {1, 2, 3, 4}, squares 2 and
    // 5, so 7 / 5; t = 1.5 / sqrt(7/5 (1/3 + 1/4)).
    const double e = std::exp(1.0);
    const LogSpread s =
        log_spread({1, e, e * e}, {e, e * e, e * e * e, e * e * e * e}, 0.0).value_or(LogSpread{});
    EXPECT_NEAR(s.variance, 7.0 / 5.0, 1e-12);
    EXPECT_EQ(s.df, 5.0);
    const TTest t = t_test(s, {}, 0.0);
    EXPECT_NEAR(t.t, 1.5 / std::sqrt(7.0 / 5.0 * (1.0 / 3.0 + 1.0 / 4.0)), 1e-12);
    EXPECT_EQ(t.df, 5.0);
    EXPECT_NEAR(t.p, student_t_p(t.t, 5.0), 1e-15);
}

// A prior from the spreads of many CPUs, held to the closed forms of the
// digamma and trigamma functions at 1/2 and 1: with 2 degrees of freedom
// a spread, two log variances 2π/√3 apart give a prior of 1 degree of
// freedom and half their geometric mean; π √(2/3) apart, 2 and the mean.
TEST(TTest, APriorFromManySpreadsFollowsTheClosedForms) {
    const auto two = [](double gap) {
        const LogSpread a{0, 0, 2, 2, std::exp(1.0 - gap / 2.0), 2.0};
        const LogSpread b{0, 0, 2, 2, std::exp(1.0 + gap / 2.0), 2.0};
        return variance_prior({a, b});
    };
    const double pi = std::acos(-1.0);
    const VariancePrior one = two(2.0 * pi / std::sqrt(3.0));
    EXPECT_NEAR(one.df, 1.0, 1e-6);
    EXPECT_NEAR(one.variance, std::exp(1.0) / 2.0, 1e-6);
    const VariancePrior second = two(pi * std::sqrt(2.0 / 3.0));
    EXPECT_NEAR(second.df, 2.0, 1e-6);
    EXPECT_NEAR(second.variance, std::exp(1.0), 1e-6);
    // Spreads that agree beyond their sampling: a prior known exactly.
    EXPECT_TRUE(std::isinf(two(0.1).df));
    // Fewer than two spreads that vary tell nothing.
    EXPECT_EQ(variance_prior({LogSpread{0, 0, 3, 3, 0.5, 4.0}}).df, 0.0);
    EXPECT_EQ(variance_prior({LogSpread{0, 0, 3, 3, 0.5, 4.0}, LogSpread{0, 0, 3, 3, 0.0, 4.0}}).df,
              0.0);
}

// The prior moderates a spread's variance and adds its degrees of freedom,
// up to three times the spread's own; a spread noisier than the prior
// keeps its own variance.
TEST(TTest, APriorModeratesButNeverQuietsANoisyCpu) {
    const LogSpread quiet{0.0, 1.0, 3, 3, 0.02, 4.0};
    const TTest alone = t_test(quiet, {}, 0.01);
    const TTest helped = t_test(quiet, {0.05, 8.0}, 0.01);
    EXPECT_EQ(alone.df, 4.0);
    EXPECT_EQ(helped.df, 12.0);
    // (8 · 0.05 + 4 · 0.02) / 12 = 0.04
    EXPECT_NEAR(helped.t, 1.0 / std::sqrt(0.04 * 2.0 / 3.0), 1e-12);
    EXPECT_EQ(t_test(quiet, {0.05, 1e9}, 0.01).df, 16.0);
    const LogSpread noisy{0.0, 1.0, 3, 3, 0.5, 4.0};
    EXPECT_NEAR(t_test(noisy, {0.05, 8.0}, 0.01).t, 1.0 / std::sqrt(0.5 * 2.0 / 3.0), 1e-12);
    // The floor holds under both.
    const LogSpread exact{0.0, 1.0, 3, 3, 0.0, 4.0};
    EXPECT_NEAR(t_test(exact, {0.001, 8.0}, 0.01).t, 1.0 / std::sqrt(0.01 * 2.0 / 3.0), 1e-12);
}

}  // namespace
}  // namespace tickprobe
