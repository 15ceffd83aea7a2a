/*
 * Joins the measurements of each CPU with their summary and verdict, and picks the CPU to show in
 * detail. finish_runs builds the CpuRun entries, standings reduces them to the figures the ranking
 * needs, and detail_index uses that ranking when no measured CPU was asked for. Each step keeps
 * the order of its input, so an index means the same CPU in all of them.
 */
#include "probe/cpu_run.hpp"

#include <algorithm>

namespace tickprobe {

std::vector<CpuRun> finish_runs(std::vector<ProbeResults> results, const RuleLimits& limits) {
    std::vector<CpuRun> runs;
    runs.reserve(results.size());
    for (ProbeResults& r : results) {
        // The summary and the verdict both read `r`, so they have to be made before it is moved
        // into the entry.
        Summary summary = summarize(r);
        Verdict verdict = judge(r, summary, limits);
        runs.push_back({std::move(r), std::move(summary), std::move(verdict)});
    }
    return runs;
}

std::vector<CpuStanding> standings(const std::vector<CpuRun>& runs) {
    std::vector<CpuStanding> out;
    out.reserve(runs.size());
    for (const CpuRun& run : runs) {
        // The values are matched by position to the fields of CpuStanding, so a change of order
        // there must be made here too. An unknown rate counts as 0 and unknown siblings as none.
        out.push_back({run.results.cpu, run.summary.gaps.percentiles.p99_99_ns,
                       run.summary.gaps.above_10us_per_million.value_or(0.0),
                       run.summary.gaps.percentiles.max_ns, run.verdict.ok,
                       run.results.host.smt_siblings.value_or(std::vector<int>{})});
    }
    return out;
}

std::size_t detail_index(const std::vector<CpuRun>& runs, std::optional<int> cpu) {
    if (cpu) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (runs[i].results.cpu == *cpu) return i;
        }
    }
    // A CPU that was asked for but not measured also ends up here, without an error.
    return worst(standings(runs));
}

}  // namespace tickprobe
