// A hand-made run of tickprobe: fixed host facts, clock costs, histograms
// and counters, as the golden outputs render it.
#pragma once

#include "probe/judge/verdict.hpp"
#include "probe/record/finished_run.hpp"
#include "probe/run/run.hpp"

#include <chrono>

namespace tickprobe {

// One CPU of a hand-made run, with the run's facts beside it, as tests
// change either.
struct SampleCpu {
    RunFacts facts;
    CpuMeasurement measured;
};

// The run of `cpus`, with the facts of the first.
inline Measurement measurement_of(std::vector<SampleCpu> cpus) {
    Measurement m{.facts = cpus.front().facts, .cpus = {}};
    for (SampleCpu& cpu : cpus) m.cpus.push_back(std::move(cpu.measured));
    return m;
}

inline SampleCpu sample_results() {
    using namespace std::chrono;
    SampleCpu sample;
    RunFacts& f = sample.facts;
    CpuMeasurement& r = sample.measured;
    f.started_at = system_clock::time_point(seconds(1'797'964'911));  // 2026-12-22T18:41:51Z
    f.requested_s = 10.0;
    r.cpu = 3;
    r.cpu_isolated = false;
    HostFacts& h = f.host;
    CpuFacts& c = r.facts;
    h.hostname = "lab-7";
    h.kernel = "6.1.0-28-amd64";
    c.model = "Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz";
    h.hypervisor = "none";
    h.logical_cpus = 16;
    h.clocksource = "tsc";
    h.available_clocksources = std::vector<std::string>{"tsc", "hpet", "acpi_pm"};
    c.tsc = TscFlags{true, true, true, true};
    h.smt_active = true;
    c.governor = "performance";
    c.frequency_khz = 2'900'000;
    h.isolated_cpus = std::vector<int>{};
    h.preemption = Preemption{"voluntary", "the built-in default"};
    c.smt_siblings = std::vector<int>{3, 11};
    h.load_average = std::vector<double>{0.52, 0.61, 0.7};
    c.cpuidle = {"intel_idle", "menu", {{"POLL", 0, false}, {"C1", 2, false}, {"C6", 133, true}}};
    h.boot.mitigations = "auto";
    h.timer_slack_ns = 50'000;
    h.transparent_hugepages = "madvise";

    f.clocks.clocks = {
        {"CLOCK_MONOTONIC", "vdso", 30, 41, 1, 19.6, 10},
        {"CLOCK_MONOTONIC_RAW", "vdso", 30, 41, 1, 19.8, 10},
        {"CLOCK_REALTIME", "vdso", 31, 42, 1, 20.1, 10},
        {"CLOCK_BOOTTIME", "vdso", 30, 40, 1, 19.7, 10},
        {"CLOCK_MONOTONIC (syscall)", "syscall", 310, 420, 1, 297.4, 280},
        {"TSC (rdtsc)", "instruction", 9, 10, std::nullopt, 6.8, 7},
        {"TSC (rdtscp)", "instruction", 12, 14, std::nullopt, 11.2, 10},
    };
    f.clocks.monotonic_p50_ns = 30;
    f.clocks.syscall_p50_ns = 310;
    f.clocks.tsc_ghz = 2.9;

    // 100000 gaps, 45 µs apart: a body at 30 and 41 ns, a few above 1 µs
    // and 10 µs, and the largest spread over the phase.
    r.gaps.heat = TimeBins::over(4'500'000'000);
    const std::uint64_t large[] = {41'000, 38'000, 27'000, 19'000, 15'000,
                                   13'000, 12'500, 41'000, 12'000, 12'000};
    // 10 windows of 10000 gaps, of which those with a gap above 10 µs
    // failed, and 30 stretches of 150 ms (3334 gaps): replayed from the same
    // stream.
    r.gaps.windows = StabilityWindows{};
    r.gaps.stretches = Stretches::over(4'500'000'000);
    r.gaps.start_ns = 1'000'000'000;
    bool window_failed = false;
    std::uint64_t stretch_max = 0;
    for (std::uint64_t i = 0; i < 100'000; ++i) {
        std::uint64_t ns = i % 20 == 0 ? 41 : 30;
        if (i % 1237 == 5) ns = 1'500;
        if (i % 9001 == 7) ns = large[(i / 9001) % 10];
        r.gaps.gaps.record(i * 45'000, ns);
        if (ns >= 1'000) {
            r.gaps.heat.record(i * 45'000, ns);
            stretch_max = std::max(stretch_max, ns);
        }
        window_failed = window_failed || ns > 10'000;
        if ((i + 1) % 10'000 == 0) {
            r.gaps.windows.close(window_failed);
            window_failed = false;
        }
        if ((i + 1) % 3'334 == 0 || i + 1 == 100'000) {
            r.gaps.stretches.close(r.gaps.gaps, r.gaps.windows, stretch_max);
            stretch_max = 0;
        }
    }
    r.gaps.duration_ns = 4'500'000'000;
    r.gaps.heat.cover(r.gaps.duration_ns);
    r.gap_interference.interrupts = {
        1840, {{"LOC", "Local timer interrupts", 1834}, {"RES", "Rescheduling interrupts", 6}}};
    r.gap_interference.softirqs = {12, {{"TIMER", "", 12}}};
    r.gap_interference.involuntary_switches = 4;
    r.gap_interference.run_queue_wait_ns = 1'200'000;
    r.gap_interference.steal_ns = 20'000'000;

    // 4275 wake-ups every 1 ms, around 55 µs late.
    f.wakeups.interval_ns = 1'000'000;
    WakeupResult& w = r.wakeups;
    w.missed_periods = 2;
    w.heat = TimeBins::over(4'500'000'000);
    w.stretches = Stretches::over(4'275'000'000);
    std::uint64_t next = 1'000'000;
    std::uint64_t latest = 0;
    for (int i = 0; i < 4275; ++i, next += 1'000'000) {
        const std::uint64_t late =
            i % 100 == 0 ? 91'000 : 52'000 + static_cast<std::uint64_t>(i % 7) * 1'000;
        w.latencies.record(next, late);
        w.heat.record(next, late);
        latest = std::max(latest, late);
        if ((i + 1) % 142 == 0 || i == 4274) {
            w.stretches.close(w.latencies, StabilityWindows{}, latest);
            latest = 0;
        }
    }
    w.sleeps_1ms = 200;
    w.sleeps_1ms_in_range = 199;
    w.sleep_1ms_min_ns = 1'052'000;
    w.sleep_1ms_max_ns = 2'310'000;
    w.duration_ns = 4'500'000'000;
    r.wakeup_interference.interrupts = {4470, {{"LOC", "Local timer interrupts", 4470}}};
    r.wakeup_interference.softirqs = {4300, {{"HRTIMER", "", 4275}, {"TIMER", "", 25}}};
    r.wakeup_interference.voluntary_switches = 4475;
    r.wakeup_interference.run_queue_wait_ns = 0;
    r.wakeup_interference.steal_ns = 0;

    r.warp.cpus = {3, 4};
    r.warp.floor_ns = 61;
    r.warp.comparisons = 2'400'000;
    r.warp.duration_ns = 1'000'120'000;  // measured, a little over the 1 s asked for
    r.runnable_tasks = 1;
    f.not_traced =
        "tracefs is not mounted, and mounting it privately needs CAP_SYS_ADMIN "
        "(Operation not permitted)";
    return sample;
}

// The same run on a KVM guest whose kernel events were traced, its causes
// named as attribution names them: most of the gaps' time outside the
// guest, some inside windows with events but in no event's span, and the
// wake-ups' latency mostly the timer's.
inline SampleCpu traced_sample_results() {
    SampleCpu sample = sample_results();
    RunFacts& f = sample.facts;
    CpuMeasurement& r = sample.measured;
    f.host.hypervisor = "KVM";
    f.not_traced.clear();
    // Steal time read as /proc/stat counts it, in ticks of 10 ms.
    r.gap_interference.tick_ns = 10'000'000;
    r.wakeup_interference.tick_ns = 10'000'000;
    const Distribution& d = r.gaps.gaps;
    const auto split = [](std::uint64_t lost, std::uint64_t windows) {
        const std::uint64_t outside = lost / 100 * 60;
        const std::uint64_t uncovered = lost / 100 * 20;
        const std::uint64_t timer = lost / 100 * 12;
        return std::vector<CauseShare>{
            {kOutsideName, "outside", CauseKind::outside, windows, outside, 38'000, {}, {}},
            {"uncovered by any event",
             "uncovered",
             CauseKind::uncovered,
             windows / 4,
             uncovered,
             7'000,
             {},
             {}},
            {"LOC", "LOC", CauseKind::interrupt, windows / 4, timer, 9'000, {}, {}},
            {"kworker/3:1 (process 211)",
             "kworker/3:*",
             CauseKind::task,
             1,
             lost - outside - uncovered - timer,
             12'000,
             {{"softirq NET_RX", 2'000}},
             {}}};
    };
    Attributed a;
    a.gaps_1us = {1'000, d.above_1us, d.above_1us_ns, split(d.above_1us_ns, d.above_1us)};
    a.gaps_10us = {10'000, d.above_10us, d.above_10us_ns, split(d.above_10us_ns, d.above_10us)};
    // Each cause's time spread evenly over 120 slices of the gap phase.
    a.gaps_10us.origin_ns = r.gaps.start_ns;
    a.gaps_10us.slice_ns = 4'500'000'000 / 120;
    for (CauseShare& cause : a.gaps_10us.causes) {
        cause.slices.assign(120, cause.ns / 120);
        cause.slices.front() += cause.ns % 120;
    }
    // The two largest gaps as the trace showed them: one with no event, one
    // with a kworker that took an interrupt, and time no event covered.
    using enum CauseKind;
    a.largest = {{1'000'315'000,
                  41'000,
                  kOutsideName,
                  38'000,
                  0,
                  {0, {{0, 41'000, outside, kOutsideName, 0}}, 0, 0}},
                 {2'100'000'000,
                  38'000,
                  "kworker/3:1 (process 211)",
                  12'000,
                  7'000,
                  {9,
                   {{0, 2'500, uncovered, "uncovered by any event", 0},
                    {2'500, 9'000, interrupt, "LOC", 0},
                    {3'100, 1'200, interrupt, "hrtimer tick_nohz_handler", 1},
                    {11'500, 4'500, uncovered, "uncovered by any event", 0},
                    {16'000, 12'000, task, "kworker/3:1 (process 211)", 0},
                    {19'000, 2'000, interrupt, "softirq NET_RX", 1},
                    {28'000, 10'000, interrupt, "softirq RCU", 0}},
                   3,
                   900}}};
    a.latest = {{1'091'000'000,
                 91'000,
                 80'500,
                 88'000,
                 {6,
                  {{0, 80'000, uncovered, "uncovered by any event", 0},
                   {80'000, 1'500, interrupt, "LOC", 0},
                   {80'300, 700, interrupt, "hrtimer hrtimer_wakeup", 1},
                   {84'000, 4'000, task, "cc1plus (thread 4923 of process 4922 make)", 0},
                   {85'000, 1'000, interrupt, "RES", 1}},
                  0,
                  0}}};
    a.tick = TickCost{"hrtimer tick_nohz_handler", 412, 1'800, 2'600, 26'000, 1'900'000};
    WakeupCauses& w = a.wakeups;
    w.late = r.wakeups.latencies.histogram.count();
    w.lost_ns = r.wakeups.latencies.histogram.sum();
    w.timer_delay_ns = w.lost_ns / 100 * 88;
    w.own_timer_ns = w.lost_ns / 100 * 5;
    w.leaving_idle_ns = w.lost_ns / 100 * 3;
    w.run_queue_ns = w.lost_ns / 100 * 1;
    w.interrupts_ns = w.lost_ns / 100 * 1;
    w.return_ns = w.lost_ns - w.timer_delay_ns - w.own_timer_ns - w.leaving_idle_ns -
                  w.run_queue_ns - w.interrupts_ns;
    w.ran_instead = {{"cc1plus (thread 4923 of process 4922 make)",
                      "cc1plus",
                      CauseKind::task,
                      40,
                      w.run_queue_ns,
                      3'000,
                      {},
                      {}}};
    w.interrupts = {{"RES", "RES", CauseKind::interrupt, 40, w.interrupts_ns, 4'000, {}, {}}};
    a.events = 48'210;
    r.traced = a;
    f.trace = {"tickprobe-4026531836-4242-1102809",
               512,
               16,
               false,
               48'210,
               0,
               0,
               1,
               {"tickprobe-4026532200-17-99"},
               0,
               {"perf-record", "tickprobe-4026531836-977-1102790"},
               false};
    return sample;
}

// A second CPU of the traced run, the SMT sibling of the first, quiet: no
// gap above 10 µs, every window of the stability check passed.
inline SampleCpu quiet_sibling_results() {
    SampleCpu sample = traced_sample_results();
    CpuMeasurement& r = sample.measured;
    r.cpu = 11;
    r.facts.smt_siblings = std::vector<int>{3, 11};
    r.gaps.gaps = Distribution{};
    r.gaps.windows = StabilityWindows{};
    r.gaps.heat = TimeBins::over(4'500'000'000);
    for (std::uint64_t i = 0; i < 100'000; ++i) {
        std::uint64_t ns = i % 20 == 0 ? 41 : 30;
        if (i % 1237 == 5) ns = 1'500;
        r.gaps.gaps.record(i * 45'000, ns);
        if (ns >= 1'000) r.gaps.heat.record(i * 45'000, ns);
        if ((i + 1) % 10'000 == 0) r.gaps.windows.close(false);
    }
    r.gaps.heat.cover(r.gaps.duration_ns);
    Attributed a = r.traced.value_or(Attributed{});
    const Distribution& d = r.gaps.gaps;
    a.gaps_1us = {
        1'000,
        d.above_1us,
        d.above_1us_ns,
        {{"LOC", "LOC", CauseKind::interrupt, d.above_1us, d.above_1us_ns, 1'500, {}, {}}}};
    a.gaps_10us = {10'000, 0, 0, {}};
    a.largest = {{2'000'000,
                  1'500,
                  "LOC",
                  1'500,
                  0,
                  {1, {{0, 1'500, CauseKind::interrupt, "LOC", 0}}, 0, 0}}};
    a.latest.clear();
    a.tick.reset();
    r.traced = a;
    return sample;
}

// The limits of the optional rules that the golden outputs show.
inline RuleLimits sample_limits() { return {20'000, 60'000}; }

// Two runs of --repeat on each CPU of `cpus`, the second with 40 gaps of
// 900 µs more.
inline FinishedRun repeated_sample(const std::vector<SampleCpu>& cpus) {
    std::vector<Measurement> made{measurement_of(cpus), measurement_of(cpus)};
    for (CpuMeasurement& loud : made[1].cpus) {
        for (int i = 0; i < 40; ++i) loud.gaps.gaps.record(4'400'000'000, 900'000);
    }
    return finish_runs(std::move(made), 2, 0, sample_limits(), std::nullopt);
}

}  // namespace tickprobe
