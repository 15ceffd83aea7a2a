// The verdict: the rules of the table on the run's summary, each met or
// not, and for an unmet one the reason with its causes and what to change.
// Every rule is a pure function of finished records.
#pragma once

#include "probe/judge/summary.hpp"
#include "probe/measure/clock_costs.hpp"
#include "probe/measure/interference.hpp"
#include "probe/measure/wakeups.hpp"
#include "probe/measure/warp.hpp"
#include "probe/run/host_facts.hpp"
#include "probe/run/run.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tickprobe {

struct Rule {
    std::string id;
    bool ok = false;
    double value = 0.0;
    double limit = 0.0;
    std::string reason;  // empty when met
    std::string hint;    // empty when met
};

struct Verdict {
    bool ok = false;
    // An interrupted run is judged on what it measured: a rule whose phase
    // measured nothing is left out.
    bool partial = false;
    std::vector<Rule> rules;
};

// The limits of the optional rules, from --max-gap and --max-wakeup.
struct RuleLimits {
    std::optional<std::uint64_t> max_gap_ns;
    std::optional<std::uint64_t> max_wakeup_ns;
};

// Where a phase ran and what disturbed it: the causes a reason names.
struct PhaseContext {
    int cpu = 0;
    bool isolated = false;
    std::optional<std::vector<int>> nohz_full_cpus;
    // Whether the kernel is built with NO_HZ_FULL; unknown without its configuration.
    std::optional<bool> no_hz_full_built;
    Interference interference;
    // The largest cause, with its evidence, where one is known; with
    // tracing it stands for the counters.
    std::string main_cause;
    bool traced = false;
    // That cause is time outside the kernel, which no setting of it removes.
    bool outside = false;
    bool virtual_machine = false;
    // What to change for that cause, where a change for it can work here;
    // it replaces the rule's own hint.
    std::string cause_hint;
    // How many times the run was stopped and continued: the pauses then
    // stand for every cause, since they are none on the host.
    unsigned paused = 0;
};

// How to isolate a CPU on this kernel: "isolcpus=, nohz_full=", or only
// "isolcpus=" where nohz_full= cannot work.
std::string isolation_parameters(std::optional<bool> no_hz_full_built);

// "1834 interrupts (1834 LOC, Local timer interrupts) and 12 softirqs
// (12 TIMER) hit CPU 3; 4 involuntary context switches (another task took
// CPU 3); CPU 3 is not isolated; ...", and what is left when nothing was counted.
std::string describe_causes(const PhaseContext& context);

Rule vdso_rule(const ClockCosts& clocks, const ClockSummary& summary, const HostFacts& host);
Rule warp_rule(const WarpResult& warp, const CpuFacts& cpu);
Rule sub_microsecond_rule(std::optional<double> share, std::uint64_t p50_ns, bool vdso);
// The hints of the rules below name the isolation parameters of the kernel.
Rule sleep_1ms_rule(const WakeupResult& wakeups, const Summary& summary,
                    const PhaseContext& context, std::optional<std::uint64_t> timer_slack_ns);
// Met when the interval's lower bound is at least 99%; undecided, which is
// not met, while the interval holds 99%.
Rule stability_rule(const std::optional<StabilityEstimate>& stability,
                    std::optional<double> above_10us_per_million, const PhaseContext& context);
Rule max_gap_rule(std::uint64_t p99_99_ns, std::uint64_t limit_ns, const PhaseContext& context);
// A timer slack delays every wake-up of a thread that is not real-time.
Rule max_wakeup_rule(std::uint64_t p99_ns, std::uint64_t limit_ns, const PhaseContext& context,
                     bool rt, std::optional<std::uint64_t> timer_slack_ns);

// All rules that apply to a run; met when each is. Of an interrupted run,
// only the rules whose phases measured something.
Verdict judge(const RunFacts& facts, const CpuMeasurement& measured, const Summary& summary,
              const RuleLimits& limits);

}  // namespace tickprobe
