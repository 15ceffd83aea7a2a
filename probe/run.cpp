#include "probe/run.hpp"

#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"

#include <algorithm>
#include <barrier>
#include <cmath>
#include <memory>
#include <new>

#include <unistd.h>

namespace tickprobe {

PhaseDurations split_duration(double duration_s) {
    const auto part = [&](double share) {
        return std::chrono::nanoseconds(std::llround(duration_s * share * 1e9));
    };
    return {part(kGapShare), part(kWakeupShare), part(kWarpShare)};
}

std::string outside_name(const HostFacts& host) {
    if (on_virtual_machine(host)) {
        return "hypervisor (" + host.hypervisor.value_or("") + ")";
    }
    return "firmware or SMI";
}

namespace {

// The slices of the causes' time: four to a stretch of the gap phase.
std::uint64_t slice_of(std::chrono::nanoseconds gaps) {
    // At least 1, so that a very short gap phase does not give slices of zero length.
    return std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(gaps.count()) / (Stretches::kStretches * 4));
}

}  // namespace

namespace {

// The cross-CPU phase: each listed CPU against the first, in pairs that
// take turns, or the one pair asked for, or today's pair with one CPU.
std::expected<void, common::Error> measure_warps(const RunPlan& plan,
                                                 const std::vector<int>& allowed,
                                                 std::chrono::nanoseconds duration,
                                                 ProgressLine& progress,
                                                 std::vector<CpuMeasurement>& results) {
    std::vector<std::pair<std::size_t, std::pair<int, int>>> pairs;  // result index, CPUs
    if (plan.warp_cpus || plan.cpus.size() == 1) {
        if (const auto pair = warp_pair(plan.cpus.front(), allowed, plan.warp_cpus)) {
            for (std::size_t i = 0; i < results.size(); ++i) pairs.emplace_back(i, *pair);
        }
    } else {
        for (std::size_t i = 1; i < plan.cpus.size(); ++i) {
            pairs.emplace_back(i, std::pair{plan.cpus.front(), plan.cpus[i]});
        }
    }
    if (pairs.empty()) {
        for (CpuMeasurement& r : results) r.warp.skipped = "only one CPU is allowed";
        return {};
    }
    // One measurement for each distinct pair; the first CPU shares the second's.
    const auto distinct = plan.warp_cpus || plan.cpus.size() == 1 ? 1 : pairs.size();
    const auto each = duration / static_cast<long>(distinct);
    progress.begin("cross-CPU", duration, "readings");
    for (std::size_t k = 0; k < distinct; ++k) {
        if (stop_requested()) break;
        auto warp = measure_warp(pairs[k].second, each, progress.counter());
        if (!warp) {
            progress.end();
            return std::unexpected(warp.error());
        }
        if (distinct == 1) {
            for (CpuMeasurement& r : results) r.warp = *warp;
        } else {
            results[pairs[k].first].warp = *warp;
            if (k == 0) results.front().warp = *warp;
        }
    }
    progress.end();
    for (CpuMeasurement& r : results) {
        if (stop_requested() && r.warp.comparisons == 0) r.warp.skipped = "interrupted";
    }
    return {};
}

}  // namespace

std::expected<Measurement, common::Error> run_probe(const RunPlan& plan,
                                                    const std::vector<int>& allowed,
                                                    ProgressLine& progress,
                                                    std::optional<PmQosHold> pm_qos) {
    const std::size_t n = plan.cpus.size();
    if (auto pinned = pin_current_thread(plan.cpus.front()); !pinned) {
        return std::unexpected(pinned.error());
    }
    Measurement m;
    RunFacts& facts = m.facts;
    facts.started_at = std::chrono::system_clock::now();
    facts.requested_s = plan.duration_s;
    facts.pm_qos_us = plan.pm_qos_us;
    facts.host = read_host_facts();
    std::vector<CpuFacts> cpu_facts = read_cpu_facts(plan.cpus);
    std::vector<CpuMeasurement>& results = m.cpus;
    results.resize(n);
    const auto& isolated = facts.host.isolated_cpus;
    for (std::size_t i = 0; i < n; ++i) {
        CpuMeasurement& r = results[i];
        r.cpu = plan.cpus[i];
        r.facts = std::move(cpu_facts[i]);
        r.cpu_isolated = isolated && std::ranges::find(*isolated, r.cpu) != isolated->end();
        r.wakeups.interval_ns = plan.interval_us * 1000;
        r.wakeups.rt = plan.rt;
        r.wakeups.policy = plan.policy;
    }
    facts.clocks = measure_clock_costs();

    const PhaseDurations durations = split_duration(plan.duration_s);
    std::vector<int> threads(n, 0);
    std::vector<std::optional<common::Error>> errors(n);
    std::unique_ptr<TraceSession> session;
    std::vector<Attributed> traced;
    // What lies between two phases, done by the last CPU to arrive: tracing
    // starts before the gaps, the progress line follows each phase, and the
    // events are read to the end after the wake-ups.
    const auto begin_gaps = [&] {
        if (auto started = TraceSession::start(
                plan.tracing, plan.cpus, threads, plan.helpers, outside_name(facts.host),
                trace_buffer_kib(plan.interval_us), slice_of(durations.gaps))) {
            session = std::move(*started);
        } else {
            facts.not_traced = common::diagnostic(started.error());
        }
        progress.begin("gaps", durations.gaps, "gaps");
    };
    const auto begin_wakeups = [&] {
        progress.end();
        if (!stop_requested()) progress.begin("wake-ups", durations.wakeups, "wake-ups");
    };
    const auto end_traced_phases = [&] {
        progress.end();
        pm_qos.reset();
        if (session) {
            traced = session->finish(facts.trace);
            session.reset();
        }
    };
    int boundary = 0;
    // The barrier's step may not throw, and the other CPUs' threads wait at
    // it: out of memory, the process ends here, cleaning up.
    const auto next_phase = [&]() noexcept {
        try {
            switch (boundary++) {
                case 0: begin_gaps(); break;
                case 1: begin_wakeups(); break;
                default: end_traced_phases(); break;
            }
        } catch (const std::bad_alloc&) {
            end_out_of_memory();
        }
    };
    std::barrier together(static_cast<std::ptrdiff_t>(n), next_phase);
    const auto measure_on = [&](std::size_t i) {
        CpuMeasurement& r = results[i];
        const int cpu = r.cpu;
        if (auto pinned = pin_current_thread(cpu); !pinned) errors[i] = pinned.error();
        threads[i] = static_cast<int>(::gettid());
        together.arrive_and_wait();
        WindowQueue* windows = session ? &session->queue(i) : nullptr;
        std::atomic<std::uint64_t>* counter = i == 0 ? progress.counter() : nullptr;
        InterferenceSnapshot before = take_snapshot(cpu);
        unsigned continued = continued_count();
        r.gaps = measure_gaps(durations.gaps, cpu, counter, windows, plan.break_ns);
        r.paused_gaps = continued_count() - continued;
        r.pause_in_gaps = pause_gaps(r.gaps.gaps.largest(), r.gaps.start_ns,
                                     continued_times(continued, continued + r.paused_gaps));
        r.gap_interference = interference_between(before, take_snapshot(cpu), r.gaps.migrations);
        r.runnable_tasks = runnable_tasks_on(cpu);
        together.arrive_and_wait();
        if (!stop_requested()) {
            before = take_snapshot(cpu);
            continued = continued_count();
            auto wakeups =
                measure_wakeups({durations.wakeups, std::chrono::microseconds(plan.interval_us),
                                 plan.rt, plan.policy, cpu, plan.break_ns, plan.histogram_us},
                                counter, windows);
            r.paused_wakeups = continued_count() - continued;
            if (wakeups) {
                r.wakeups = *wakeups;
                r.wakeup_interference =
                    interference_between(before, take_snapshot(cpu), r.wakeups.migrations);
            } else {
                errors[i] = wakeups.error();
            }
        }
        together.arrive_and_wait();
    };
    {
        std::vector<PinnedThread> others;
        others.reserve(n - 1);
        for (std::size_t i = 1; i < n; ++i) {
            others.emplace_back(std::vector<int>{plan.cpus[i]},
                                [&measure_on, i] { measure_on(i); });
            if (others.back().error() != 0) {
                errors[i] = common::Error{
                    "cannot start the measuring thread of CPU " + std::to_string(plan.cpus[i]),
                    others.back().error()};
                together.arrive_and_drop();  // the phases go on without it
            }
        }
        // The other threads wait for this one at the barrier: out of memory,
        // the process ends here, cleaning up, rather than never. (Theirs end
        // so in PinnedThread.)
        try {
            measure_on(0);
        } catch (const std::bad_alloc&) {
            end_out_of_memory();
        }
    }
    for (const auto& error : errors) {
        if (error) return std::unexpected(*error);
    }
    for (std::size_t i = 0; i < traced.size() && i < n; ++i) results[i].traced = traced[i];
    if (broken()) {
        for (CpuMeasurement& r : results) r.warp.skipped = "the run stopped at its break";
    } else if (stop_requested()) {
        for (CpuMeasurement& r : results) r.warp.skipped = "interrupted";
    } else if (auto warps = measure_warps(plan, allowed, durations.warp, progress, results);
               !warps) {
        return std::unexpected(warps.error());
    }
    if (auto pinned = pin_current_thread(plan.cpus.front()); !pinned) {
        return std::unexpected(pinned.error());
    }
    facts.stop_signal = stop_signal();
    facts.stopped_at = break_event();
    facts.paused = continued_count();
    return m;
}

}  // namespace tickprobe
