#include "probe/finished_run.hpp"

#include <algorithm>
#include <utility>

namespace tickprobe {

FinishedRun finish_run(std::vector<CpuRun> runs, std::optional<int> detail_cpu,
                       const std::vector<int>& housekeeping) {
    FinishedRun run;
    run.settings = check_settings(runs, housekeeping);
    run.detail = detail_index(runs, detail_cpu);
    // Each CPU's own phases run side by side; the cross-CPU phase is shared,
    // one turn after another for each pair, so every turn counts once.
    std::uint64_t own_ns = 0;
    std::uint64_t cross_ns = 0;
    std::vector<std::pair<int, int>> turns;
    for (const CpuRun& cpu : runs) {
        if (!cpu.verdict.ok) run.failed_cpus.push_back(cpu.results.cpu);
        const ProbeResults& r = cpu.results;
        own_ns = std::max(own_ns, r.gaps.duration_ns + r.wakeups.duration_ns);
        if (!r.warp.skipped && std::ranges::find(turns, r.warp.cpus) == turns.end()) {
            turns.push_back(r.warp.cpus);
            cross_ns += r.warp.duration_ns;
        }
    }
    run.measured_ns = own_ns + cross_ns;
    run.all_met = run.failed_cpus.empty();
    run.stop_signal = runs.front().results.stop_signal;
    if (const auto& event = runs.front().results.stopped_at) {
        run.stopped_at = event;
        const std::uint64_t began = runs.front().results.gaps.start_ns;
        run.stopped_after_ns = event->at_ns > began ? event->at_ns - began : 0;
    }
    run.paused = runs.front().results.paused;
    run.runs = std::move(runs);
    return run;
}

FinishedRun finish_run(std::vector<ProbeResults> results, const RuleLimits& limits,
                       std::optional<int> detail_cpu, const std::vector<int>& housekeeping) {
    return finish_run(finish_runs(std::move(results), limits), detail_cpu, housekeeping);
}

}  // namespace tickprobe
