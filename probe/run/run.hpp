// One run of tickprobe's measurements: the phases in order, on every
// listed CPU at once, each CPU filling its record. Nothing here prints.
#pragma once

#include "common/error.hpp"
#include "probe/measure/clock_costs.hpp"
#include "probe/measure/gaps.hpp"
#include "probe/measure/interference.hpp"
#include "probe/measure/pm_qos.hpp"
#include "probe/measure/stop.hpp"
#include "probe/measure/tracing.hpp"
#include "probe/measure/wakeups.hpp"
#include "probe/measure/warp.hpp"
#include "probe/run/host_facts.hpp"
#include "probe/run/progress.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace tickprobe {

// What a run is asked to measure.
struct RunPlan {
    std::vector<int> cpus{0};  // the first is the one the cross-CPU phase compares with
    double duration_s = 10.0;  // of the gap, wake-up and cross-CPU phases together
    std::uint64_t interval_us = 1000;
    bool rt = false;  // the wake-up phase under SCHED_FIFO priority 90
    std::optional<std::pair<int, int>> warp_cpus;
    TracingAccess tracing;  // where to trace the kernel's events, or why not
    RtPolicy policy{};      // under --rt
    // The latency target /dev/cpu_dma_latency is held at for the gaps and
    // wake-ups, in µs (0 with --pm-qos), or none.
    std::optional<std::uint32_t> pm_qos_us;
    // The allowed CPUs that are not measured, where the helper threads run
    // (helper_cpus).
    std::vector<int> helpers{};
    std::uint64_t break_ns = 0;    // --break-on: a gap or wake-up above it stops the run
    std::size_t histogram_us = 0;  // the wake-ups counted µs by µs below it (0: not)
};

// What a run found that holds for all its CPUs: when it began, how long it
// was asked to take, the host, the clock costs, the tracing, and how it
// ended.
struct RunFacts {
    std::chrono::system_clock::time_point started_at;
    double requested_s = 0.0;  // the time asked for the gap, wake-up and cross-CPU phases
    std::optional<std::uint32_t> pm_qos_us;  // the latency target held, in µs, or none
    WakeupSetup wakeups;                     // the interval and policy of every CPU's wake-ups
    HostFacts host;
    ClockCosts clocks;
    TraceFacts trace;
    std::string not_traced;  // why the kernel's events were not traced, when they were not
    // The signal (SIGINT, SIGTERM, SIGHUP) that stopped the run early, or 0
    // for a whole run. The phases then hold what they measured until it
    // came, and those that had not begun are empty.
    int stop_signal = 0;
    // The first gap or wake-up beyond --break-on, which stopped the run.
    std::optional<BreakEvent> stopped_at;
    unsigned paused = 0;  // times the run was stopped and continued (SIGCONT)
};

// What a run measured on one CPU, each phase with its measured duration.
struct CpuMeasurement {
    int cpu = 0;
    bool cpu_isolated = false;  // listed in /sys/devices/system/cpu/isolated
    CpuFacts facts;
    GapResult gaps;
    // How many times the run was continued in the gap and the wake-up
    // phase: their figures then hold the pauses, which are no cause on the
    // host.
    unsigned paused_gaps = 0;
    unsigned paused_wakeups = 0;
    // The largest gaps in which the run was continued: each holds a pause.
    PauseGaps pause_in_gaps;
    Interference gap_interference;
    std::optional<std::uint64_t>
        runnable_tasks;  // on the CPU, other than tickprobe's, after the gaps
    WakeupResult wakeups;
    Interference wakeup_interference;
    WarpResult warp;
    // What the kernel's events showed in the gap and wake-up phases, when
    // they could be traced.
    std::optional<Attributed> traced;
};

// A run's measurements: its facts once, then each CPU's, in the plan's order.
struct Measurement {
    RunFacts facts;
    std::vector<CpuMeasurement> cpus;
};

// The longest --duration: 24 h.
inline constexpr double kLongestDuration = 86400.0;

// How the requested time of phases 3 to 5 is split: 45%, 45% and 10%.
inline constexpr double kGapShare = 0.45;
inline constexpr double kWakeupShare = 0.45;
inline constexpr double kWarpShare = 0.10;
struct PhaseDurations {
    std::chrono::nanoseconds gaps;
    std::chrono::nanoseconds wakeups;
    std::chrono::nanoseconds warp;
};
PhaseDurations split_duration(double duration_s);

// Runs every phase of `plan` on each of its CPUs (of `allowed`) at once,
// each phase beginning on all of them together, until the end or until a
// stop is requested.
// `pm_qos`, the latency hold of --pm-qos, is released as the wake-up phase
// ends, before the events are read: the idle states bear on the gaps and
// the wake-ups, and the cross-CPU phase keeps its CPUs busy.
// After an `earlier` run of the same plan (--repeat), the host's facts and
// each CPU's are kept from it, not read again.
[[nodiscard]] std::expected<Measurement, common::Error> run_probe(
    const RunPlan& plan, const std::vector<int>& allowed, ProgressLine& progress,
    std::optional<PmQosHold> pm_qos = std::nullopt, const Measurement* earlier = nullptr);

}  // namespace tickprobe
