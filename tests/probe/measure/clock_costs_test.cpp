// Which clock reads go through the vDSO, and the TSC's ticks in nanoseconds.
#include "probe/measure/clock_costs.hpp"

#include <gtest/gtest.h>

namespace tickprobe {
namespace {

TEST(ClockCosts, AClockReadUnderHalfASystemCallGoesThroughTheVdso) {
    EXPECT_EQ(classify_via(49, 100), "vdso");
    EXPECT_EQ(classify_via(50, 100), "syscall");
    EXPECT_EQ(classify_via(600, 650), "syscall");
}

TEST(ClockCosts, TscTicksToNanoseconds) {
    EXPECT_EQ(ticks_to_ns(29, 2.9), 10u);
    EXPECT_EQ(ticks_to_ns(30, 2.9), 10u);  // 10.34 rounds down
    EXPECT_EQ(ticks_to_ns(31, 2.9), 11u);  // 10.69 rounds up
    EXPECT_EQ(ticks_to_ns(3, 0.5), 6u);    // a TSC slower than 1 GHz
    EXPECT_EQ(ticks_to_ns(0, 2.9), 0u);
}

}  // namespace
}  // namespace tickprobe
