#include "probe/finished_run.hpp"

#include <algorithm>
#include <utility>

namespace tickprobe {

FinishedRun finish_run(Measurement measured, const RuleLimits& limits,
                       std::optional<int> detail_cpu, const std::vector<int>& housekeeping) {
    RunFacts& facts = measured.facts;
    std::vector<CpuRun> cpus = finish_cpus(facts, std::move(measured.cpus), limits);
    FinishedRun run;
    run.limits = limits;
    run.settings = check_settings(facts, cpus, housekeeping);
    run.detail = detail_index(cpus, detail_cpu);
    // Each CPU's own phases run side by side; the cross-CPU phase is shared,
    // one turn after another for each pair, so every turn counts once.
    std::uint64_t own_ns = 0;
    std::uint64_t cross_ns = 0;
    std::vector<std::pair<int, int>> turns;
    for (const CpuRun& cpu : cpus) {
        const CpuMeasurement& m = cpu.measured;
        if (!cpu.verdict.ok) run.failed_cpus.push_back(m.cpu);
        own_ns = std::max(own_ns, m.gaps.duration_ns + m.wakeups.duration_ns);
        if (!m.warp.skipped && std::ranges::find(turns, m.warp.cpus) == turns.end()) {
            turns.push_back(m.warp.cpus);
            cross_ns += m.warp.duration_ns;
        }
    }
    run.measured_ns = own_ns + cross_ns;
    run.all_met = run.failed_cpus.empty();
    if (const auto& event = facts.stopped_at) {
        const std::uint64_t began = cpus.front().measured.gaps.start_ns;
        run.stopped_after_ns = event->at_ns > began ? event->at_ns - began : 0;
    }
    run.facts = std::move(facts);
    run.cpus = std::move(cpus);
    return run;
}

}  // namespace tickprobe
