// How a run's duration is split among its phases.
#include "probe/run/run.hpp"

#include <gtest/gtest.h>

namespace tickprobe {
namespace {

TEST(SplitDuration, GapsAndWakeupsTakeFortyFivePercentEachAndWarpTheRest) {
    using std::chrono::nanoseconds;
    const struct {
        double seconds;
        nanoseconds gaps;
        nanoseconds wakeups;
        nanoseconds warp;
    } cases[] = {
        {10.0, nanoseconds(4'500'000'000), nanoseconds(4'500'000'000), nanoseconds(1'000'000'000)},
        {0.3, nanoseconds(135'000'000), nanoseconds(135'000'000), nanoseconds(30'000'000)},
        {0.1, nanoseconds(45'000'000), nanoseconds(45'000'000), nanoseconds(10'000'000)},
        {86400.0, nanoseconds(38'880'000'000'000), nanoseconds(38'880'000'000'000),
         nanoseconds(8'640'000'000'000)},
    };
    for (const auto& c : cases) {
        const PhaseDurations split = split_duration(c.seconds);
        EXPECT_EQ(split.gaps, c.gaps) << c.seconds;
        EXPECT_EQ(split.wakeups, c.wakeups) << c.seconds;
        EXPECT_EQ(split.warp, c.warp) << c.seconds;
    }
}

}  // namespace
}  // namespace tickprobe
