// Where the helper threads run: every allowed CPU but the measured ones.
#include "probe/measure/cpu.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tickprobe {
namespace {

TEST(HelperCpus, EveryAllowedCpuButTheMeasuredOnes) {
    EXPECT_EQ(helper_cpus({0, 1, 2, 3}, {2}), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(helper_cpus({0, 1, 2, 3}, {1, 2}), (std::vector<int>{0, 3}));
    EXPECT_EQ(helper_cpus({0, 1}, {0}), std::vector<int>{1});
    EXPECT_EQ(helper_cpus({4}, {4}), std::vector<int>{4});  // nowhere else to go
    EXPECT_EQ(helper_cpus({0, 1}, {0, 1}), (std::vector<int>{0, 1}));
    EXPECT_EQ(helper_cpus({0, 1}, {7}), (std::vector<int>{0, 1}));
    // Sharing the measured CPUs, a helper wakes at most four times a second.
    using std::chrono::milliseconds;
    EXPECT_EQ(helper_period({0, 3}, {1, 2}, milliseconds(20)), milliseconds(20));
    EXPECT_EQ(helper_period({1, 2}, {1, 2}, milliseconds(20)), milliseconds(250));
    EXPECT_EQ(helper_period({1, 2}, {2}, milliseconds(500)), milliseconds(500));
}

}  // namespace
}  // namespace tickprobe
