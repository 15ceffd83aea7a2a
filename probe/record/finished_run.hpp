// A run, finished: its facts, each CPU's figures, summary and verdict, the
// settings checklist, and what the whole run comes to. Built once, so that
// every output shows the same run-level figures.
#pragma once

#include "probe/judge/cpu_run.hpp"
#include "probe/settings/checklist.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tickprobe {

// One of the runs that --repeat pooled, finished on its own.
struct RepeatedRun {
    RunFacts facts;
    std::vector<CpuRun> cpus;      // in the order measured
    std::vector<int> failed_cpus;  // where a rule was not met
    std::uint64_t measured_ns = 0;
    std::uint64_t stopped_after_ns = 0;  // as FinishedRun's, since this run's phases began
};

struct FinishedRun {
    RunFacts facts;
    std::vector<CpuRun> cpus;  // in the order measured
    RuleLimits limits;         // of the optional rules, as judged
    Settings settings;
    std::size_t detail = 0;        // the index in `cpus` of the CPU shown in detail
    std::vector<int> failed_cpus;  // where a rule was not met, in the order measured
    Standings standings;           // of `cpus`
    bool all_met = true;
    // The run's measured time: the gap and wake-up phases of the CPU that
    // measured longest (they begin together on every CPU), and every turn
    // of the shared cross-CPU phase.
    std::uint64_t measured_ns = 0;
    // When the first gap or wake-up beyond --break-on came, since the
    // phases began.
    std::uint64_t stopped_after_ns = 0;
    // The runs asked for (--repeat); with more than one, the figures above
    // pool those made, and each is here on its own, in the order made.
    unsigned repeat = 1;
    std::vector<RepeatedRun> runs;
};

// A fact that each measured CPU has of its own (its model, governor, TSC
// flags) as the host's facts show it: the text of the one value every CPU
// has, or, where they differ, each value after its CPUs ("CPU 0-7: A; CPU
// 8: B"). One rule for the console and the page.
std::string cpu_fact_text(const std::vector<CpuRun>& cpus,
                          const std::function<std::string(const CpuFacts&)>& text);

// The CPU facts the report gives among the host's: the CPU shown in
// detail's, with its model, governor and TSC flags unknown where the
// measured CPUs differ in them (each CPU's own stand in its entry).
CpuFacts host_cpu_facts(const std::vector<CpuRun>& cpus, std::size_t detail);

// The run measured, each CPU summarised and judged with `limits`, with
// `detail_cpu` shown in detail (the worst CPU when it is not given or was
// not measured), and its settings keeping `housekeeping` (empty: the
// default housekeeping CPUs).
FinishedRun finish_run(Measurement measured, const RuleLimits& limits,
                       std::optional<int> detail_cpu, const std::vector<int>& housekeeping = {});

// The runs `made` of the `repeat` asked for (--repeat), pooled and finished
// as finish_run does, each also finished on its own. A stop ends them early:
// `stopped_by` is its signal (0 for none). One that came between two runs
// leaves the run before it whole, and the report interrupted.
FinishedRun finish_runs(std::vector<Measurement> made, unsigned repeat, int stopped_by,
                        const RuleLimits& limits, std::optional<int> detail_cpu,
                        const std::vector<int>& housekeeping = {});

}  // namespace tickprobe
