// The verdict's rules at their bounds, and the causes their reasons name.
#include "probe/judge/verdict.hpp"
#include "probe/judge/summary.hpp"
#include "probe/measure/gaps.hpp"
#include "probe/measure/wakeups.hpp"
#include "probe/run/run.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tickprobe {
namespace {

PhaseContext quiet_isolated_cpu() {
    PhaseContext context;
    context.cpu = 3;
    context.isolated = true;
    context.nohz_full_cpus = std::vector<int>{3};
    context.interference.interrupts.total = 0;
    context.interference.softirqs.total = 0;
    return context;
}

PhaseContext busy_shared_cpu() {
    PhaseContext context;
    context.cpu = 3;
    context.interference.interrupts.total = 1840;
    context.interference.interrupts.largest = {{"LOC", "Local timer interrupts", 1834},
                                               {"RES", "Rescheduling interrupts", 6}};
    context.interference.softirqs.total = 12;
    context.interference.softirqs.largest = {{"TIMER", "", 12}};
    context.interference.involuntary_switches = 4;
    return context;
}

StabilityEstimate stability(StabilityEstimate::Decision decision) {
    StabilityEstimate e;
    e.windows = 100;
    e.decision = decision;
    return e;
}

TEST(VerdictRules, MetExactlyAtTheirBounds) {
    ClockCosts clocks;
    const auto vdso_at = [&](std::uint64_t monotonic, std::uint64_t syscall) {
        clocks.monotonic_p50_ns = monotonic;
        clocks.syscall_p50_ns = syscall;
        return vdso_rule(clocks, summarize_clocks(clocks), HostFacts{}).ok;
    };
    WarpResult warp;
    const auto warp_with = [&](std::uint64_t warps, bool skipped) {
        warp.warps = warps;
        warp.skipped =
            skipped ? std::optional<std::string>("only one CPU is allowed") : std::nullopt;
        return warp_rule(warp, CpuFacts{}).ok;
    };
    CpuMeasurement results;
    const auto sleeps_with = [&](std::uint64_t in_range, std::uint64_t total) {
        results.wakeups.sleeps_1ms = total;
        results.wakeups.sleeps_1ms_in_range = in_range;
        return sleep_1ms_rule(results.wakeups, summarize(RunFacts{}, results), quiet_isolated_cpu(),
                              std::nullopt)
            .ok;
    };
    const PhaseContext context = quiet_isolated_cpu();
    using Decision = StabilityEstimate::Decision;
    const struct {
        const char* name;
        bool ok;
        bool expected;
    } cases[] = {
        {"vdso: under half a system call", vdso_at(49, 100), true},
        {"vdso: exactly half", vdso_at(50, 100), false},
        {"vdso: no system call figure", vdso_at(50, 0), false},
        {"warp: none", warp_with(0, false), true},
        {"warp: one", warp_with(1, false), false},
        {"warp: skipped", warp_with(0, true), true},
        {"sub-microsecond: half", sub_microsecond_rule(0.5, 30, true).ok, true},
        {"sub-microsecond: under half", sub_microsecond_rule(0.4999, 30, true).ok, false},
        {"sub-microsecond: unknown", sub_microsecond_rule(std::nullopt, 0, true).ok, false},
        {"sleep: all in range", sleeps_with(200, 200), true},
        {"sleep: one out", sleeps_with(199, 200), false},
        {"sleep: none made", sleeps_with(0, 0), false},
        {"stability: met", stability_rule(stability(Decision::met), 0.0, context).ok, true},
        {"stability: unmet", stability_rule(stability(Decision::unmet), 0.0, context).ok, false},
        {"stability: undecided", stability_rule(stability(Decision::undecided), 0.0, context).ok,
         false},
        {"stability: unknown", stability_rule(std::nullopt, std::nullopt, context).ok, false},
        {"max gap: at the limit", max_gap_rule(10000, 10000, context).ok, true},
        {"max gap: over", max_gap_rule(10001, 10000, context).ok, false},
        {"max wake-up: at the limit", max_wakeup_rule(50000, 50000, context, false, 50000).ok,
         true},
        {"max wake-up: over", max_wakeup_rule(50001, 50000, context, false, 50000).ok, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ok, c.expected) << c.name;
    }
}

TEST(VerdictRules, UnmetRulesGiveTheirValueLimitReasonAndHint) {
    GapResult gaps;
    for (int i = 0; i < 9969; ++i) gaps.gaps.record(0, 40);
    for (int i = 0; i < 31; ++i) gaps.gaps.record(0, 41000);
    StabilityWindows bursts;
    for (int w = 0; w < 240; ++w) bursts.close(w % 24 < 6);
    const Rule stability = stability_rule(
        estimate_stability(bursts, 0.0003),
        summarize_distribution(gaps.gaps, 0).above_10us_per_million, busy_shared_cpu());
    EXPECT_EQ(stability.id, "stability");
    EXPECT_EQ(stability.limit, 0.99);
    EXPECT_EQ(stability.value, 0.75);
    EXPECT_EQ(
        stability.reason,
        "the 10000-call stability check passed 75.0% [57.1%, 87.1%] of 240 windows of 10000 "
        "gaps, widened for a correlation of 0.78 between neighbours, below 99%: 31.0 in 10000 "
        "clock gaps exceed 10 µs; 1840 interrupts (1834 LOC, Local timer interrupts; 6 RES, "
        "Rescheduling interrupts) and 12 softirqs (12 TIMER) hit CPU 3; 4 involuntary "
        "context switches (another task took CPU 3); CPU 3 is not isolated; CPU 3 still "
        "takes the scheduler tick (not nohz_full)");
    EXPECT_EQ(stability.hint,
              "isolate it (isolcpus=, nohz_full=) or pick an isolated CPU with --cpu");

    const Rule gap = max_gap_rule(41000, 10000, busy_shared_cpu());
    EXPECT_TRUE(gap.reason.starts_with("p99.99 gap 41 µs > 10 µs: 1840 interrupts (1834 LOC"))
        << gap.reason;
    EXPECT_EQ(gap.value, 41000.0);
    EXPECT_EQ(gap.limit, 10000.0);

    EXPECT_TRUE(max_wakeup_rule(90000, 60000, busy_shared_cpu(), false, 50000)
                    .reason.starts_with("p99 wake-up latency 90 µs > 60 µs: the timer slack of "
                                        "50 µs delays every wake-up; 1840 interrupts"));
    EXPECT_EQ(max_wakeup_rule(90000, 60000, busy_shared_cpu(), false, 50000).hint,
              "isolate it (isolcpus=, nohz_full=) or pick an isolated CPU with --cpu, or run "
              "with --rt");
    EXPECT_TRUE(max_wakeup_rule(90000, 60000, busy_shared_cpu(), true, 50000)
                    .reason.starts_with("p99 wake-up latency 90 µs > 60 µs: 1840 interrupts"));

    const Rule met = max_gap_rule(9000, 10000, busy_shared_cpu());
    EXPECT_EQ(met.reason, "");
    EXPECT_EQ(met.hint, "");
}

TEST(VerdictRules, IsolationHintsOnlyWhatThisKernelCanDo) {
    const std::pair<std::optional<bool>, const char*> kernels[] = {
        {std::nullopt, "isolate it (isolcpus=, nohz_full=) or pick an isolated CPU with --cpu"},
        {true, "isolate it (isolcpus=, nohz_full=) or pick an isolated CPU with --cpu"},
        {false,
         "isolate it (isolcpus=; this kernel is built without nohz_full) or pick an isolated "
         "CPU with --cpu"},
    };
    for (const auto& [built, hint] : kernels) {
        PhaseContext context = busy_shared_cpu();
        context.no_hz_full_built = built;
        EXPECT_EQ(stability_rule(std::nullopt, 100.0, context).hint, hint);
        EXPECT_EQ(max_gap_rule(2, 1, context).hint, hint);
        EXPECT_EQ(max_wakeup_rule(2, 1, context, true, std::nullopt).hint, hint);
        EXPECT_EQ(max_wakeup_rule(2, 1, context, false, std::nullopt).hint,
                  std::string(hint) + ", or run with --rt");
        EXPECT_EQ(sleep_1ms_rule(WakeupResult{}, Summary{}, context, std::nullopt).hint,
                  std::string(hint) + ", or run the wake-ups under --rt");
        EXPECT_EQ(
            describe_causes(context).ends_with(
                built == false ? "(this kernel is built without NO_HZ_FULL)" : "(not nohz_full)"),
            true)
            << describe_causes(context);
    }
}

TEST(DescribeCauses, NamesWhatTookTheCpuOrThatNothingWasCounted) {
    EXPECT_EQ(describe_causes(quiet_isolated_cpu()),
              "no interrupt or context switch was counted, so the time is inferred to have been "
              "taken outside this kernel (a hypervisor, or firmware)");
    PhaseContext migrated = quiet_isolated_cpu();
    migrated.interference.migrations = 2;
    migrated.interference.involuntary_switches = 1;
    EXPECT_EQ(describe_causes(migrated),
              "1 involuntary context switch (another task took CPU 3); the thread left CPU 3 2 "
              "times");
}

// Steal time is read in ticks: a phase may cross one more tick boundary
// than it spent ticks, so only a tick less is certain.
TEST(DescribeCauses, ClaimsStealTimeAsFarAsItsTicksHoldIt) {
    struct Case {
        std::uint64_t read_ns;
        std::uint64_t tick_ns;
        const char* words;
    };
    for (const auto& [read_ns, tick_ns, words] : std::vector<Case>{
             {20'000'000, 0, "the hypervisor took 20 ms of CPU 3 (steal time, counted)"},
             {30'000'000, 10'000'000,
              "the hypervisor took at least 20 ms of CPU 3 (steal time, counted: 30 ms read in "
              "ticks of 10 ms)"},
             {10'000'000, 10'000'000,
              "the steal time read on CPU 3 (10 ms read in ticks of 10 ms) may be almost none"},
         }) {
        PhaseContext context = quiet_isolated_cpu();
        context.interference.steal_ns = read_ns;
        context.interference.tick_ns = tick_ns;
        EXPECT_EQ(describe_causes(context).substr(0, std::string_view(words).size()), words);
    }
}

TEST(VdsoRule, AnUnmetRuleNamesTheClocksourceAndTheOneToUse) {
    ClockCosts clocks;
    clocks.monotonic_p50_ns = 600;
    clocks.syscall_p50_ns = 650;
    HostFacts host;
    host.clocksource = "hpet";
    host.available_clocksources = std::vector<std::string>{"tsc", "hpet", "acpi_pm"};
    const Rule rule = vdso_rule(clocks, summarize_clocks(clocks), host);
    EXPECT_FALSE(rule.ok);
    EXPECT_EQ(rule.reason,
              "CLOCK_MONOTONIC reads cost 600 ns, 0.92 of a system call (650 ns): they do not go "
              "through the vDSO; the clocksource is hpet");
    EXPECT_EQ(rule.hint,
              "use a clocksource the vDSO can read: echo tsc > "
              "/sys/devices/system/clocksource/clocksource0/current_clocksource");
}

}  // namespace
}  // namespace tickprobe
