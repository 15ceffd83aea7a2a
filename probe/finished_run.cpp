#include "probe/finished_run.hpp"

#include <algorithm>
#include <utility>

namespace tickprobe {

FinishedRun finish_run(std::vector<CpuRun> runs, std::optional<int> detail_cpu,
                       const std::vector<int>& housekeeping) {
    FinishedRun run;
    run.settings = check_settings(runs, housekeeping);
    run.detail = detail_index(runs, detail_cpu);
    for (const CpuRun& cpu : runs) {
        if (!cpu.verdict.ok) run.failed_cpus.push_back(cpu.results.cpu);
        run.measured_ns = std::max(run.measured_ns, cpu.summary.measured_ns);
    }
    run.all_met = run.failed_cpus.empty();
    run.stop_signal = runs.front().results.stop_signal;
    run.paused = runs.front().results.paused;
    run.runs = std::move(runs);
    return run;
}

FinishedRun finish_run(std::vector<ProbeResults> results, const RuleLimits& limits,
                       std::optional<int> detail_cpu, const std::vector<int>& housekeeping) {
    return finish_run(finish_runs(std::move(results), limits), detail_cpu, housekeeping);
}

}  // namespace tickprobe
