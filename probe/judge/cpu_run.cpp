#include "probe/judge/cpu_run.hpp"

#include <algorithm>
#include <cmath>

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

namespace {

// How far a rule's value lies from its limit, as a share of the limit.
double distance_from_limit(const Rule& rule) {
    return std::abs(rule.value - rule.limit) / std::max(std::abs(rule.limit), 1e-12);
}

}  // namespace

std::vector<FailedRule> failed_rules(const std::vector<CpuRun>& runs) {
    std::vector<FailedRule> out;
    std::vector<const Rule*> worst;  // of each of `out`
    for (std::size_t i = 0; i < runs.size(); ++i) {
        for (const Rule& r : runs[i].verdict.rules) {
            if (r.ok) continue;
            auto found = std::ranges::find(out, r.id, &FailedRule::id);
            if (found == out.end()) {
                out.push_back({r.id, {}, i});
                worst.push_back(&r);
                found = out.end() - 1;
            }
            const auto k = static_cast<std::size_t>(found - out.begin());
            found->cpus.push_back(runs[i].measured.cpu);
            if (distance_from_limit(r) > distance_from_limit(*worst[k])) {
                worst[k] = &r;
                found->worst = i;
            }
        }
    }
    return out;
}

Standings stand(const std::vector<CpuRun>& runs) {
    Standings out;
    out.cpus = standings(runs);
    out.quietest = quietest_text(out.cpus);
    out.failing_beside_sibling = failing_beside_passing_sibling(out.cpus);
    out.failed_rules = failed_rules(runs);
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
