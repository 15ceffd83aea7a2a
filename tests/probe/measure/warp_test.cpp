// The cross-CPU phase's decision rules: what counts as a warp, the two
// threads' tallies, and which CPUs are compared.
#include "probe/measure/warp.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace tickprobe {
namespace {

TEST(WarpTally, OnlyThisThreadsReadingBelowTheOthersIsAWarp) {
    const struct {
        std::uint64_t now;    // this thread's reading
        std::uint64_t other;  // the other thread's last one
        std::uint64_t warp;   // 0 when time did not go back
    } cases[] = {
        {100, 50, 0},   // later: no warp, and the difference counts for nothing
        {100, 100, 0},  // equal: time only has to not go back
        {99, 100, 1},   // one ns back
        {40, 100, 60},
    };
    for (const auto& c : cases) {
        WarpTally tally;
        tally.compare(c.now, c.other);
        EXPECT_EQ(tally.comparisons, 1u) << c.now << " after " << c.other;
        EXPECT_EQ(tally.warps, c.warp > 0 ? 1u : 0u) << c.now << " after " << c.other;
        EXPECT_EQ(tally.max_warp_ns, c.warp) << c.now << " after " << c.other;
    }
    WarpTally tally;  // the largest warp is kept, not the last
    for (const auto& c : cases) tally.compare(c.now, c.other);
    EXPECT_EQ(tally.warps, 2u);
    EXPECT_EQ(tally.max_warp_ns, 60u);
    tally.compare(90, 100);
    EXPECT_EQ(tally.max_warp_ns, 60u);
    // The floor is the smallest step forward: 0 for the equal readings here.
    EXPECT_EQ(tally.floor_ns, 0u);
    WarpTally steps;
    steps.compare(150, 100);
    steps.compare(130, 100);
    steps.compare(90, 100);  // a warp is no step forward
    EXPECT_EQ(steps.floor_ns, 30u);
}

TEST(WarpResult, BothThreadsTalliesLessTheFirstComparison) {
    WarpTally first;
    first.compare(10, 0);  // the first reading, against no reading at all
    first.compare(30, 20);
    first.compare(40, 45);
    WarpTally second;
    second.compare(20, 10);
    second.compare(25, 35);
    const WarpResult result = warp_result({2, 5}, first, second, 1'000'000);
    EXPECT_EQ(result.cpus, std::pair(2, 5));
    EXPECT_EQ(result.comparisons, 4u);
    EXPECT_EQ(result.warps, 2u);
    EXPECT_EQ(result.max_warp_ns, 10u);
    EXPECT_EQ(result.duration_ns, 1'000'000u);
    EXPECT_EQ(result.floor_ns, 10u);  // the smallest step forward of either thread
    EXPECT_EQ(warp_result({2, 5}, WarpTally{}, WarpTally{}, 0).comparisons, 0u);
    EXPECT_EQ(warp_result({2, 5}, WarpTally{}, WarpTally{}, 0).floor_ns, 0u);  // none seen
}

TEST(WarpPair, TheMeasuredCpuAndTheNextAllowedOne) {
    EXPECT_EQ(warp_pair(3, {1, 3, 5}, std::nullopt), std::pair(3, 5));
    EXPECT_EQ(warp_pair(5, {1, 3, 5}, std::nullopt), std::pair(5, 1));  // wraps around
    EXPECT_EQ(warp_pair(3, {1, 3, 5}, std::pair(5, 1)), std::pair(5, 1));
    EXPECT_FALSE(warp_pair(3, {3}, std::nullopt));
}

}  // namespace
}  // namespace tickprobe
