// What the kernel's counters saw between two snapshots of a phase.
#include "probe/measure/interference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tickprobe {
namespace {

// A source that has not risen is left out, so two risen sources give a list of two, while a fourth
// one drops the smallest rise. Source i rises by 10 + i, so the largest of four rises by 13, which
// is 9 + 4, and must come first.
TEST(InterferenceBetween, NamesAtMostTheThreeLargestSources) {
    InterferenceSnapshot before;
    before.interrupts =
        std::vector<IrqSource>{{"A", "", 0}, {"B", "", 0}, {"C", "", 0}, {"D", "", 0}};
    for (const std::size_t risen : {2U, 3U, 4U}) {
        InterferenceSnapshot after = before;
        for (std::size_t i = 0; i < risen; ++i) (*after.interrupts)[i].count = 10 + i;
        const Interference seen = interference_between(before, after, 0);
        EXPECT_EQ(seen.interrupts.largest.size(), std::min<std::size_t>(risen, 3)) << risen;
        EXPECT_EQ(seen.interrupts.largest.front().count, 9 + risen) << risen;
    }
}

TEST(InterferenceBetween, EachCountIsAfterMinusBefore) {
    InterferenceSnapshot before;
    before.interrupts = std::vector<IrqSource>{{"LOC", "", 100}, {"RES", "", 50}, {"CAL", "", 7}};
    before.softirqs = std::vector<IrqSource>{{"TIMER", "", 10}};
    before.voluntary_switches = 5;
    before.involuntary_switches = 2;
    InterferenceSnapshot after;
    // LOC rose by 30, RES stood still, CAL fell (a counter that was reset
    // counts nothing, never a wrapped-around difference).
    after.interrupts = std::vector<IrqSource>{{"LOC", "", 130}, {"RES", "", 50}, {"CAL", "", 3}};
    after.softirqs = std::vector<IrqSource>{{"TIMER", "", 14}};
    after.voluntary_switches = 9;
    after.involuntary_switches = 3;
    before.run_queue_wait_ns = 1'000;
    after.run_queue_wait_ns = 7'801'000;
    before.steal_ticks = 40;
    after.steal_ticks = 42;
    const Interference seen = interference_between(before, after, 2);
    EXPECT_EQ(seen.run_queue_wait_ns, 7'800'000u);
    const auto tick = 1'000'000'000U / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    EXPECT_EQ(seen.steal_ns, 2 * tick);
    EXPECT_EQ(seen.tick_ns, tick);       // read in ticks, it may be one over
    InterferenceSnapshot later = after;  // a counter that went back counts as unknown
    later.run_queue_wait_ns = 0;
    const InterferenceSnapshot& earlier = after;
    EXPECT_FALSE(interference_between(earlier, later, 0).run_queue_wait_ns);
    EXPECT_EQ(seen.interrupts.total, 30u);
    ASSERT_EQ(seen.interrupts.largest.size(), 1u);
    EXPECT_EQ(seen.interrupts.largest[0].count, 30u);
    EXPECT_EQ(seen.softirqs.total, 4u);
    EXPECT_EQ(seen.voluntary_switches, 4u);
    EXPECT_EQ(seen.involuntary_switches, 1u);
    EXPECT_EQ(seen.migrations, 2u);
}

}  // namespace
}  // namespace tickprobe
