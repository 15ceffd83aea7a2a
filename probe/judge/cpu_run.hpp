// One CPU of a run, finished: what it measured, its summary and its
// verdict, as every output takes it.
#pragma once

#include "probe/judge/cpu_ranking.hpp"
#include "probe/judge/summary.hpp"
#include "probe/judge/verdict.hpp"
#include "probe/run/run.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tickprobe {

struct CpuRun {
    CpuMeasurement measured;
    Summary summary;
    Verdict verdict;
};

// Summarises and judges each CPU of a run.
std::vector<CpuRun> finish_cpus(const RunFacts& facts, std::vector<CpuMeasurement> cpus,
                                const RuleLimits& limits);

// Each CPU's standing, for the ranking.
std::vector<CpuStanding> standings(const std::vector<CpuRun>& runs);

// A rule that failed on some CPU: on which (in their order), and the index
// among the runs of the CPU farthest from its limit.
struct FailedRule {
    std::string id;
    std::vector<int> cpus;
    std::size_t worst = 0;
};
// Each rule that failed on any CPU, in the order they first fail.
std::vector<FailedRule> failed_rules(const std::vector<CpuRun>& runs);

// How the CPUs of a run stand against each other, as every output shows
// them: each CPU's standing (in the order of the runs), the quietest named,
// the CPUs that fail beside a passing SMT sibling, and each failed rule.
struct Standings {
    std::vector<CpuStanding> cpus;
    std::string quietest;                                     // quietest_text, or empty
    std::vector<std::pair<int, int>> failing_beside_sibling;  // (CPU, sibling)
    std::vector<FailedRule> failed_rules;
};
Standings stand(const std::vector<CpuRun>& runs);

// The index of `cpu` among `runs`, or of the worst CPU without one.
std::size_t detail_index(const std::vector<CpuRun>& runs, std::optional<int> cpu);

}  // namespace tickprobe
