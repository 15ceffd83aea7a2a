// The wake-up phase's decision rules: the real-time policy, the 1 ms sleeps,
// a wake-up's lateness and missed periods, and the memory --rt locks.
#include "probe/measure/wakeups.hpp"
#include "probe/measure/cpu.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tickprobe {
namespace {

// Holds the wake-up rules to fixed numbers: the policy used when none is given, the range and
// number of 1 ms sleeps, and how a wake-up time becomes a latency, a next deadline and a count of
// missed periods. One test asks the kernel instead, in a forked child, since giving up root could
// not be undone in the test process.
TEST(RtPolicy, NamesAndSelectsThePolicyAsked) {
    EXPECT_EQ(policy_text({}), "SCHED_FIFO priority 90");
    EXPECT_EQ(policy_text({true, 50}), "SCHED_RR priority 50");
    EXPECT_EQ(sched_policy({}), SCHED_FIFO);
    EXPECT_EQ(sched_policy({true, 50}), SCHED_RR);
}

TEST(Sleeps1ms, RangeBoundsAndHowManyAPhaseMakes) {
    EXPECT_FALSE(sleep_1ms_in_range(499'999));
    EXPECT_TRUE(sleep_1ms_in_range(500'000));
    EXPECT_TRUE(sleep_1ms_in_range(2'000'000));
    EXPECT_FALSE(sleep_1ms_in_range(2'000'001));
    // The counts fit one sleep per 5 ms, held between 1 and 200: 4500 / 5 = 900 becomes 200, 135 /
    // 5 is 27, and 1 / 5 = 0 becomes 1.
    EXPECT_EQ(sleeps_1ms_for(std::chrono::milliseconds(4500)), 200u);
    EXPECT_EQ(sleeps_1ms_for(std::chrono::milliseconds(135)), 27u);
    EXPECT_EQ(sleeps_1ms_for(std::chrono::milliseconds(1)), 1u);
}

// The probe asks the kernel, as a locked mapping would: in a child without
// CAP_IPC_LOCK and with RLIMIT_MEMLOCK at 2 MiB, 1 MiB fits and 64 MiB does not.
TEST(LockedMemory, TheKernelsOwnCountSaysWhatMoreCanBeLocked) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_MEMLOCK, &limit);
        // The soft limit may not exceed the hard one, so a hard limit below 2 MiB wins.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{2} << 20U);
        // Exit status 3 marks a failed setup, apart from the 1 for a wrong answer.
        if (::setrlimit(RLIMIT_MEMLOCK, &limit) != 0) ::_exit(3);
        // Root's CAP_IPC_LOCK would bypass the limit. The group changes first, as setgid needs the
        // rights that setuid gives up.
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
        // Waking 3,500 ns late misses 3 whole periods, so the next deadline is 4 intervals on, at
        // +4,000. Exactly 3,000 late gives the same, as the next deadline must lie after the
        // wake-up.
        const WakeupStep step = after_wakeup(kDeadline, c.woke, kInterval);
        EXPECT_EQ(step.latency_ns, c.latency) << c.name;
        EXPECT_EQ(step.next_deadline_ns, c.next) << c.name;
        EXPECT_EQ(step.missed, c.missed) << c.name;
        EXPECT_GT(step.next_deadline_ns, c.woke) << c.name;  // never a deadline in the past
    }
}

// The heatmap covers the periodic part, where the wake-ups are, not the
// 1 ms sleeps after it: no stretch of it is empty by design.
TEST(WakeupPhase, ItsHeatmapCoversThePeriodicPartAlone) {
    const auto duration = std::chrono::milliseconds(200);
    WakeupPlan plan;
    plan.duration = duration;
    plan.cpu = allowed_cpus().front();
    const auto result = measure_wakeups(plan, nullptr, nullptr);
    ASSERT_TRUE(result) << result.error().context;
    const std::uint64_t periodic = 200'000'000 - sleeps_1ms_for(duration) * 1'100'000;
    EXPECT_EQ(result->heat.width_ns, (periodic + TimeBins::kBins - 1) / TimeBins::kBins);
}

}  // namespace
}  // namespace tickprobe
