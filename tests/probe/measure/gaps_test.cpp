// The gap phase's own count of migrations, and its break.
#include "probe/measure/gaps.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"
#include "tests/run_program.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tickprobe {
namespace {

TEST(Gaps, AChangeOfCpuBetweenSamplesIsAMigration) {
    const std::vector<int> allowed = allowed_cpus();
    ASSERT_FALSE(allowed.empty());
    ASSERT_TRUE(pin_current_thread(allowed.front()));
    // Pinned, every sample (one per 4096 gaps) finds the same CPU; told of
    // another CPU, the first sample finds a change and the others none.
    const GapResult on =
        measure_gaps(std::chrono::milliseconds(20), allowed.front(), nullptr, nullptr);
    const GapResult off = measure_gaps(std::chrono::milliseconds(20), -1, nullptr, nullptr);
    ASSERT_TRUE(pin_current_thread(allowed));
    if (off.gaps.histogram.count() < 4096) {
        GTEST_SKIP() << "fewer than 4096 gaps in 20 ms: no sample was taken";
    }
    EXPECT_EQ(on.migrations, 0u);
    EXPECT_EQ(off.migrations, 1u);
}

// A break below 1 µs stops the phase at the first gap above it, as one of
// 1 µs or more does; in a child, since a break stops the whole process's run.
TEST(Gaps, ABreakBelowAMicrosecondStopsAtTheFirstGapAboveIt) {
    const RunResult child = run_in_child([] {
        const GapResult result = measure_gaps(std::chrono::seconds(20), -1, nullptr, nullptr, 1);
        const auto event = break_event();
        if (!event || event->value_ns <= 1 || event->wakeup) return 3;
        return result.gaps.histogram.count() < 1000 ? 0 : 4;
    });
    EXPECT_EQ(child.exit_status, 0) << child.err;
}

}  // namespace
}  // namespace tickprobe
