#include "probe/cpu_run.hpp"

#include <algorithm>

namespace tickprobe {

std::vector<CpuRun> finish_cpus(const RunFacts& facts, std::vector<CpuMeasurement> cpus,
                                const RuleLimits& limits) {
    std::vector<CpuRun> out;
    out.reserve(cpus.size());
    for (CpuMeasurement& cpu : cpus) {
        Summary summary = summarize(facts, cpu);
        Verdict verdict = judge(facts, cpu, summary, limits);
        out.push_back({std::move(cpu), std::move(summary), std::move(verdict)});
    }
    return out;
}

std::vector<CpuStanding> standings(const std::vector<CpuRun>& runs) {
    std::vector<CpuStanding> out;
    out.reserve(runs.size());
    for (const CpuRun& run : runs) {
        out.push_back({run.measured.cpu, run.summary.gaps.percentiles.p99_99_ns,
                       run.summary.gaps.above_10us_per_million.value_or(0.0),
                       run.summary.gaps.percentiles.max_ns, run.verdict.ok,
                       run.measured.facts.smt_siblings.value_or(std::vector<int>{})});
    }
    return out;
}

std::size_t detail_index(const std::vector<CpuRun>& runs, std::optional<int> cpu) {
    if (cpu) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            if (runs[i].measured.cpu == *cpu) return i;
        }
    }
    return worst(standings(runs));
}

}  // namespace tickprobe
