// The stability check's interval, its widening for bursts, and its
// decision, at points worked out by hand.
#include "probe/judge/stability.hpp"

#include <gtest/gtest.h>

namespace tickprobe {
namespace {

TEST(Stability, WilsonIntervalsAtKnownPoints) {
    const struct {
        double share;
        double n;
        double low;
        double high;
    } cases[] = {
        {0.5, 100, 0.40383, 0.59617},   {1.0, 100, 0.96301, 1.0},  {0.0, 100, 0.0, 0.03699},
        {0.99, 1000, 0.98169, 0.99456}, {1.0, 1000, 0.99617, 1.0},
    };
    for (const auto& c : cases) {
        const auto [low, high] = wilson_interval(c.share, c.n);
        EXPECT_NEAR(low, c.low, 5e-6) << c.share << " of " << c.n;
        EXPECT_NEAR(high, c.high, 5e-6) << c.share << " of " << c.n;
    }
}

TEST(Stability, BurstsCorrelateNeighboursAndWidenTheInterval) {
    StabilityWindows alternating;  // fail, pass, fail, pass: negative, counted as none
    for (int w = 0; w < 1000; ++w) alternating.close(w % 2 == 0);
    EXPECT_EQ(neighbour_correlation(alternating), 0.0);
    StabilityWindows bursts;  // failures in runs of ten
    for (int w = 0; w < 1000; ++w) bursts.close(w % 100 < 10);
    const double r = neighbour_correlation(bursts);
    EXPECT_NEAR(r, 0.9 - 0.1 * 0.1 / 0.09 * 0.1, 0.02);  // P(fail | fail before) is 0.9
    ASSERT_TRUE(estimate_stability(bursts, 0.001));
    const StabilityEstimate e = estimate_stability(bursts, 0.001).value_or(StabilityEstimate{});
    EXPECT_EQ(e.windows, 1000u);
    EXPECT_EQ(e.passed, 900u);
    EXPECT_NEAR(e.effective_windows, 1000 * (1 - r) / (1 + r), 1e-9);
    const auto [low, high] = wilson_interval(0.9, 1000);
    EXPECT_LT(e.low, low);  // wider than the plain interval over all windows
    EXPECT_GT(e.high, high);
    StabilityWindows none;
    for (int w = 0; w < 50; ++w) none.close(false);
    EXPECT_EQ(neighbour_correlation(none), 0.0);
    EXPECT_FALSE(estimate_stability(StabilityWindows{}, 0.001));
}

TEST(Stability, MetUnmetOrUndecidedAndTheDurationThatWouldDecide) {
    const auto decided = [](std::uint64_t windows, std::uint64_t failed) {
        StabilityWindows t;
        for (std::uint64_t w = 0; w < windows; ++w) t.close(w < failed);
        return estimate_stability(t, 0.0003).value_or(StabilityEstimate{});  // 0.3 ms a window
    };
    using Decision = StabilityEstimate::Decision;
    EXPECT_EQ(decided(1000, 0).decision, Decision::met);       // low 0.99617
    EXPECT_EQ(decided(100, 0).decision, Decision::undecided);  // low 0.96301
    EXPECT_EQ(decided(1000, 100).decision, Decision::unmet);
    // All 100 passed: 381 windows (0.3 ms each, from 45% of the run) decide it.
    const StabilityEstimate more = decided(100, 0);
    EXPECT_NEAR(more.deciding_duration_s.value_or(-1.0), 381 * 0.0003 / 0.45,
                0.5 * 0.0003 / 0.45 + 1e-9);
    EXPECT_FALSE(decided(100, 1).deciding_duration_s);  // 99%: no number of windows decides it
}

}  // namespace
}  // namespace tickprobe
