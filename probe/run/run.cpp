#include "probe/run/run.hpp"

#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"
#include "probe/measure/trace_stats.hpp"

#include <algorithm>
#include <array>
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

namespace {

// The slices of the causes' time: four to a stretch of the gap phase.
std::uint64_t slice_of(std::chrono::nanoseconds gaps) {
    return std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(gaps.count()) / (Stretches::kStretches * 4));
}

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

// The run before its phases: its facts and each CPU's, read from the host
// or, after an `earlier` run of the plan, kept from it.
Measurement started_measurement(const RunPlan& plan, const Measurement* earlier) {
    Measurement m;
    RunFacts& facts = m.facts;
    facts.started_at = std::chrono::system_clock::now();
    facts.requested_s = plan.duration_s;
    facts.pm_qos_us = plan.pm_qos_us;
    facts.wakeups = {plan.interval_us * 1000, plan.rt, plan.policy};
    facts.host = earlier != nullptr ? earlier->facts.host : read_host_facts();
    std::vector<CpuFacts> cpu_facts;
    if (earlier != nullptr) {
        for (const CpuMeasurement& cpu : earlier->cpus) cpu_facts.push_back(cpu.facts);
    } else {
        cpu_facts = read_cpu_facts(plan.cpus);
    }
    const auto& isolated = facts.host.isolated_cpus;
    m.cpus.resize(plan.cpus.size());
    for (std::size_t i = 0; i < m.cpus.size(); ++i) {
        CpuMeasurement& r = m.cpus[i];
        r.cpu = plan.cpus[i];
        r.facts = std::move(cpu_facts[i]);
        r.cpu_isolated = isolated && std::ranges::find(*isolated, r.cpu) != isolated->end();
    }
    return m;
}

// What the measuring threads share in the gap and wake-up phases, which
// run on every CPU at once and are traced together.
struct TracedPhases {
    const RunPlan& plan;
    PhaseDurations durations;
    ProgressLine& progress;
    std::optional<PmQosHold> pm_qos;
    Measurement& m;
    std::vector<int> threads;                          // each CPU's measuring thread
    std::vector<std::optional<common::Error>> errors;  // each CPU's
    std::unique_ptr<TraceSession> session;
    std::vector<Attributed> traced;  // each CPU's, when the session finished
    std::size_t step = 0;            // the next of kBetweenPhases
    // Reads the events to the end and removes the instance, while the
    // cross-CPU phase runs. Last, so that it is joined before the rest goes.
    PinnedThread finishing;
};

// The steps between the phases: tracing starts before the gaps, the
// progress line follows each phase, and the events are read to the end
// after the wake-ups.
void begin_gaps(TracedPhases& p) {
    const RunPlan& plan = p.plan;
    if (auto started =
            TraceSession::start(plan.tracing, plan.cpus, p.threads, plan.helpers,
                                trace_buffer_kib(plan.interval_us), slice_of(p.durations.gaps))) {
        p.session = std::move(*started);
    } else {
        p.m.facts.not_traced = common::diagnostic(started.error());
    }
    p.progress.begin("gaps", p.durations.gaps, "gaps");
}

void begin_wakeups(TracedPhases& p) {
    p.progress.end();
    if (!stop_requested()) p.progress.begin("wake-ups", p.durations.wakeups, "wake-ups");
}

void end_traced_phases(TracedPhases& p) {
    p.progress.end();
    p.pm_qos.reset();
    if (!p.session) return;
    p.session->stop_recording();
    // Reading the last events and removing the instance (which can take the
    // kernel seconds) go on beside the cross-CPU phase, on the helper CPUs.
    const auto finish = [&p] {
        p.traced = p.session->finish(p.m.facts.trace);
        p.session.reset();
    };
    p.finishing = PinnedThread(p.plan.helpers, finish);
    if (p.finishing.error() != 0) finish();
}

constexpr std::array kBetweenPhases{begin_gaps, begin_wakeups, end_traced_phases};

// The barrier's completion: the next step, done by the last thread to
// arrive. It may not throw, and the other threads wait at it: out of
// memory, the process ends here, cleaning up.
struct NextStep {
    TracedPhases* phases;
    void operator()() const noexcept {
        try {
            const std::size_t step = std::min(phases->step++, kBetweenPhases.size() - 1);
            kBetweenPhases.at(step)(*phases);
        } catch (const std::bad_alloc&) {
            end_out_of_memory();
        }
    }
};
using Together = std::barrier<NextStep>;

void measure_gap_phase(TracedPhases& p, std::size_t i, WindowQueue* windows,
                       std::atomic<std::uint64_t>* counter) {
    CpuMeasurement& r = p.m.cpus[i];
    const InterferenceSnapshot before = take_snapshot(r.cpu);
    const unsigned continued = continued_count();
    r.gaps = measure_gaps(p.durations.gaps, r.cpu, counter, windows, p.plan.break_ns);
    r.paused_gaps = continued_count() - continued;
    r.pause_in_gaps = pause_gaps(r.gaps.gaps.largest(), r.gaps.start_ns,
                                 continued_times(continued, continued + r.paused_gaps));
    r.gap_interference = interference_between(before, take_snapshot(r.cpu), r.gaps.migrations);
    r.runnable_tasks = runnable_tasks_on(r.cpu);
}

void measure_wakeup_phase(TracedPhases& p, std::size_t i, WindowQueue* windows,
                          std::atomic<std::uint64_t>* counter) {
    const RunPlan& plan = p.plan;
    CpuMeasurement& r = p.m.cpus[i];
    const InterferenceSnapshot before = take_snapshot(r.cpu);
    const unsigned continued = continued_count();
    auto wakeups =
        measure_wakeups({p.durations.wakeups, std::chrono::microseconds(plan.interval_us), plan.rt,
                         plan.policy, r.cpu, plan.break_ns, plan.histogram_us},
                        counter, windows);
    r.paused_wakeups = continued_count() - continued;
    if (!wakeups) {
        p.errors[i] = wakeups.error();
        return;
    }
    r.wakeups = *wakeups;
    r.wakeup_interference =
        interference_between(before, take_snapshot(r.cpu), r.wakeups.migrations);
}

// CPU i's part, on its own thread: pinned to the CPU, it meets the others
// before each phase and after the last.
void measure_cpu(TracedPhases& p, std::size_t i, Together& together) {
    const int cpu = p.m.cpus[i].cpu;
    if (auto pinned = pin_current_thread(cpu); !pinned) p.errors[i] = pinned.error();
    p.threads[i] = static_cast<int>(::gettid());
    together.arrive_and_wait();
    WindowQueue* windows = p.session ? &p.session->queue(i) : nullptr;
    std::atomic<std::uint64_t>* counter = i == 0 ? p.progress.counter() : nullptr;
    measure_gap_phase(p, i, windows, counter);
    together.arrive_and_wait();
    if (!stop_requested()) measure_wakeup_phase(p, i, windows, counter);
    together.arrive_and_wait();
}

// The gap and wake-up phases on every CPU at once, the first CPU's on this
// thread.
void measure_traced_phases(TracedPhases& p) {
    const std::vector<int>& cpus = p.plan.cpus;
    Together together(static_cast<std::ptrdiff_t>(cpus.size()), NextStep{&p});
    std::vector<PinnedThread> others;
    others.reserve(cpus.size() - 1);
    for (std::size_t i = 1; i < cpus.size(); ++i) {
        others.emplace_back(std::vector<int>{cpus[i]},
                            [&p, i, &together] { measure_cpu(p, i, together); });
        if (others.back().error() != 0) {
            p.errors[i] =
                common::Error{"cannot start the measuring thread of CPU " + std::to_string(cpus[i]),
                              others.back().error()};
            together.arrive_and_drop();  // the phases go on without it
        }
    }
    // The other threads wait for this one at the barrier: out of memory,
    // the process ends here, cleaning up, rather than never. (Theirs end so
    // in PinnedThread.)
    try {
        measure_cpu(p, 0, together);
    } catch (const std::bad_alloc&) {
        end_out_of_memory();
    }
}

}  // namespace

std::expected<Measurement, common::Error> run_probe(const RunPlan& plan,
                                                    const std::vector<int>& allowed,
                                                    ProgressLine& progress,
                                                    std::optional<PmQosHold> pm_qos,
                                                    const Measurement* earlier) {
    if (auto pinned = pin_current_thread(plan.cpus.front()); !pinned) {
        return std::unexpected(pinned.error());
    }
    const unsigned continued = continued_count();
    Measurement m = started_measurement(plan, earlier);
    m.facts.clocks = measure_clock_costs();
    const std::size_t n = plan.cpus.size();
    TracedPhases phases{.plan = plan,
                        .durations = split_duration(plan.duration_s),
                        .progress = progress,
                        .pm_qos = std::move(pm_qos),
                        .m = m,
                        .threads = std::vector<int>(n, 0),
                        .errors = std::vector<std::optional<common::Error>>(n),
                        .session = nullptr,
                        .traced = {},
                        .step = 0,
                        .finishing = {}};
    measure_traced_phases(phases);
    for (const auto& error : phases.errors) {
        if (error) return std::unexpected(*error);
    }
    std::vector<CpuMeasurement>& results = m.cpus;
    if (broken()) {
        for (CpuMeasurement& r : results) r.warp.skipped = "the run stopped at its break";
    } else if (stop_requested()) {
        for (CpuMeasurement& r : results) r.warp.skipped = "interrupted";
    } else if (auto warps = measure_warps(plan, allowed, phases.durations.warp, progress, results);
               !warps) {
        return std::unexpected(warps.error());
    }
    phases.finishing.join();
    for (std::size_t i = 0; i < phases.traced.size() && i < n; ++i) {
        results[i].traced = std::move(phases.traced[i]);
    }
    if (auto pinned = pin_current_thread(plan.cpus.front()); !pinned) {
        return std::unexpected(pinned.error());
    }
    m.facts.stop_signal = stop_signal();
    m.facts.stopped_at = break_event();
    m.facts.paused = continued_count() - continued;
    return m;
}

}  // namespace tickprobe
