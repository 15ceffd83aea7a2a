#include "probe/run.hpp"

#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unistd.h>

namespace tickprobe {

PhaseDurations split_duration(double duration_s) {
    const auto part = [&](double share) {
        return std::chrono::nanoseconds(std::llround(duration_s * share * 1e9));
    };
    return {part(kGapShare), part(kWakeupShare), part(kWarpShare)};
}

std::string outside_name(const HostFacts& host) {
    if (host.hypervisor && *host.hypervisor != "none") {
        return "hypervisor (" + *host.hypervisor + ")";
    }
    return "firmware or SMI";
}

std::expected<ProbeResults, common::Error> run_probe(const RunPlan& plan,
                                                     const std::vector<int>& allowed,
                                                     ProgressLine& progress) {
    const int cpu = plan.cpu;
    ProbeResults results;
    results.started_at = std::chrono::system_clock::now();
    results.requested_s = plan.duration_s;
    results.cpu = cpu;
    if (auto pinned = pin_current_thread(cpu); !pinned) {
        return std::unexpected(pinned.error());
    }
    results.host = read_host_facts(cpu);
    results.cpu_isolated =
        results.host.isolated_cpus &&
        std::ranges::find(*results.host.isolated_cpus, cpu) != results.host.isolated_cpus->end();
    results.clocks = measure_clock_costs();

    // The kernel's events on the CPU, through the gap and wake-up phases.
    std::unique_ptr<TraceSession> session;
    if (auto started = TraceSession::start(plan.tracing, cpu, static_cast<int>(::gettid()),
                                           helper_cpus(allowed, cpu), outside_name(results.host),
                                           trace_buffer_kib(plan.interval_us))) {
        session = std::move(*started);
    } else {
        results.not_traced = common::diagnostic(started.error());
    }
    WindowQueue* windows = session ? &session->queue() : nullptr;

    const PhaseDurations durations = split_duration(plan.duration_s);
    progress.begin("gaps", durations.gaps, "gaps");
    InterferenceSnapshot before = take_snapshot(cpu);
    results.gaps = measure_gaps(durations.gaps, cpu, progress.counter(), windows);
    results.gap_interference =
        interference_between(before, take_snapshot(cpu), results.gaps.migrations);
    progress.end();
    results.runnable_tasks = runnable_tasks_on(cpu);

    results.wakeups.interval_ns = plan.interval_us * 1000;
    results.wakeups.rt = plan.rt;
    if (stop_requested()) {
        if (session) results.traced = session->finish(results.trace);
        results.stop_signal = stop_signal();
        results.warp.skipped = "interrupted";
        return results;
    }
    progress.begin("wake-ups", durations.wakeups, "wake-ups");
    before = take_snapshot(cpu);
    auto wakeups = measure_wakeups(durations.wakeups, std::chrono::microseconds(plan.interval_us),
                                   plan.rt, cpu, progress.counter(), windows);
    progress.end();
    if (!wakeups) {
        return std::unexpected(wakeups.error());
    }
    if (session) {
        results.traced = session->finish(results.trace);
        session.reset();
    }
    results.wakeups = *wakeups;
    results.wakeup_interference =
        interference_between(before, take_snapshot(cpu), results.wakeups.migrations);

    const auto pair = warp_pair(cpu, allowed, plan.warp_cpus);
    if (stop_requested()) {
        results.warp.skipped = "interrupted";
    } else if (!pair) {
        results.warp.skipped = "only one CPU is allowed";
    } else {
        progress.begin("cross-CPU", durations.warp, "readings");
        auto warp = measure_warp(*pair, durations.warp, progress.counter());
        progress.end();
        if (!warp) {
            return std::unexpected(warp.error());
        }
        results.warp = *warp;
    }
    if (auto pinned = pin_current_thread(cpu); !pinned) {
        return std::unexpected(pinned.error());
    }
    results.stop_signal = stop_signal();
    return results;
}

}  // namespace tickprobe
