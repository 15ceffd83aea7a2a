// The measuring phases' decision rules, on made-up readings: clock
// classification, the split of the duration, warps, wake-ups and sleeps.
#include "probe/measure/clock_costs.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/gaps.hpp"
#include "probe/measure/interference.hpp"
#include "probe/measure/stop.hpp"
#include "probe/measure/wakeups.hpp"
#include "probe/measure/warp.hpp"
#include "probe/run.hpp"
#include "tests/run_program.hpp"

#include <algorithm>
#include <csignal>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tickprobe {
namespace {

TEST(ClockCosts, AClockReadUnderHalfASystemCallGoesThroughTheVdso) {
    EXPECT_EQ(classify_via(49, 100), "vdso");
    EXPECT_EQ(classify_via(50, 100), "syscall");
    EXPECT_EQ(classify_via(600, 650), "syscall");
}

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

TEST(RtPolicy, NamesAndSelectsThePolicyAsked) {
    EXPECT_EQ(policy_text({}), "SCHED_FIFO priority 90");
    EXPECT_EQ(policy_text({true, 50}), "SCHED_RR priority 50");
    EXPECT_EQ(sched_policy({}), SCHED_FIFO);
    EXPECT_EQ(sched_policy({true, 50}), SCHED_RR);
}

TEST(ClockCosts, TscTicksToNanoseconds) {
    EXPECT_EQ(ticks_to_ns(29, 2.9), 10u);
    EXPECT_EQ(ticks_to_ns(30, 2.9), 10u);  // 10.34 rounds down
    EXPECT_EQ(ticks_to_ns(31, 2.9), 11u);  // 10.69 rounds up
    EXPECT_EQ(ticks_to_ns(3, 0.5), 6u);    // a TSC slower than 1 GHz
    EXPECT_EQ(ticks_to_ns(0, 2.9), 0u);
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

TEST(WarpPair, TheMeasuredCpuAndTheNextAllowedOne) {
    EXPECT_EQ(warp_pair(3, {1, 3, 5}, std::nullopt), std::pair(3, 5));
    EXPECT_EQ(warp_pair(5, {1, 3, 5}, std::nullopt), std::pair(5, 1));  // wraps around
    EXPECT_EQ(warp_pair(3, {1, 3, 5}, std::pair(5, 1)), std::pair(5, 1));
    EXPECT_FALSE(warp_pair(3, {3}, std::nullopt));
}

TEST(Sleeps1ms, RangeBoundsAndHowManyAPhaseMakes) {
    EXPECT_FALSE(sleep_1ms_in_range(499'999));
    EXPECT_TRUE(sleep_1ms_in_range(500'000));
    EXPECT_TRUE(sleep_1ms_in_range(2'000'000));
    EXPECT_FALSE(sleep_1ms_in_range(2'000'001));
    EXPECT_EQ(sleeps_1ms_for(std::chrono::milliseconds(4500)), 200u);
    EXPECT_EQ(sleeps_1ms_for(std::chrono::milliseconds(135)), 27u);
    EXPECT_EQ(sleeps_1ms_for(std::chrono::milliseconds(1)), 1u);
}

TEST(StopSignals, TheFirstAsksTheRunToStopAndASecondEndsItAtOnce) {
    const RunResult once = run_in_child([] {
        install_stop_handlers();
        std::raise(SIGTERM);
        return stop_signal() == SIGTERM ? 0 : 1;  // still running, asked to stop
    });
    EXPECT_EQ(once.exit_status, 0);
    const RunResult twice = run_in_child([] {
        install_stop_handlers();
        std::raise(SIGINT);
        std::raise(SIGINT);
        return 0;  // not reached: the second signal ends the process
    });
    EXPECT_EQ(twice.exit_status, 130);
}

// The probe asks the kernel, as a locked mapping would: in a child without
// CAP_IPC_LOCK and with RLIMIT_MEMLOCK at 2 MiB, 1 MiB fits and 64 MiB does not.
TEST(LockedMemory, TheKernelsOwnCountSaysWhatMoreCanBeLocked) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_MEMLOCK, &limit);
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{2} << 20U);
        if (::setrlimit(RLIMIT_MEMLOCK, &limit) != 0) ::_exit(3);
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const bool small = can_lock_more(std::size_t{1} << 20);
        const bool large = can_lock_more(std::size_t{64} << 20);
        ::_exit(small && !large ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(WakeupStep, EarlyLateAndSeveralPeriodsLate) {
    constexpr std::uint64_t kDeadline = 5'000'000;
    constexpr std::uint64_t kInterval = 1'000;
    const struct {
        const char* name;
        std::uint64_t woke;
        std::uint64_t latency;
        std::uint64_t next;
        std::uint64_t missed;
    } cases[] = {
        {"early", kDeadline - 20, 0, kDeadline + 1'000, 0},
        {"on time", kDeadline, 0, kDeadline + 1'000, 0},
        {"late", kDeadline + 300, 300, kDeadline + 1'000, 0},
        {"late to just before the next deadline", kDeadline + 999, 999, kDeadline + 1'000, 0},
        {"one whole period late", kDeadline + 1'000, 1'000, kDeadline + 2'000, 1},
        {"several periods late", kDeadline + 3'500, 3'500, kDeadline + 4'000, 3},
        {"three periods late to the ns", kDeadline + 3'000, 3'000, kDeadline + 4'000, 3},
        {"a second late", kDeadline + 1'000'000'000, 1'000'000'000, kDeadline + 1'000'001'000,
         1'000'000},
    };
    for (const auto& c : cases) {
        const WakeupStep step = after_wakeup(kDeadline, c.woke, kInterval);
        EXPECT_EQ(step.latency_ns, c.latency) << c.name;
        EXPECT_EQ(step.next_deadline_ns, c.next) << c.name;
        EXPECT_EQ(step.missed, c.missed) << c.name;
        EXPECT_GT(step.next_deadline_ns, c.woke) << c.name;  // never a deadline in the past
    }
}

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
    EXPECT_EQ(seen.steal_ns, std::uint64_t{2} * 1'000'000'000U /
                                 static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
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
