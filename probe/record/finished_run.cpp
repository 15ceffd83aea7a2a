#include "probe/record/finished_run.hpp"

#include "probe/run/pooled_runs.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tickprobe {

namespace {

// A run's measured time: the gap and wake-up phases of the CPU that
// measured longest (they begin together on every CPU), and every turn of
// the shared cross-CPU phase.
std::uint64_t measured_time(const std::vector<CpuRun>& cpus) {
    // Each CPU's own phases run side by side; the cross-CPU phase is shared,
    // one turn after another for each pair, so every turn counts once.
    std::uint64_t own_ns = 0;
    std::uint64_t cross_ns = 0;
    std::vector<std::pair<int, int>> turns;
    for (const CpuRun& cpu : cpus) {
        const CpuMeasurement& m = cpu.measured;
        own_ns = std::max(own_ns, m.gaps.duration_ns + m.wakeups.duration_ns);
        if (!m.warp.skipped && std::ranges::find(turns, m.warp.cpus) == turns.end()) {
            turns.push_back(m.warp.cpus);
            cross_ns += m.warp.duration_ns;
        }
    }
    return own_ns + cross_ns;
}

std::vector<int> failed_cpus(const std::vector<CpuRun>& cpus) {
    std::vector<int> failed;
    for (const CpuRun& cpu : cpus) {
        if (!cpu.verdict.ok) failed.push_back(cpu.measured.cpu);
    }
    return failed;
}

// When the first gap or wake-up beyond --break-on came, since the phases
// of `cpus` began; 0 without one.
std::uint64_t stopped_after(const RunFacts& facts, const std::vector<CpuRun>& cpus) {
    if (!facts.stopped_at || cpus.empty()) return 0;
    const std::uint64_t began = cpus.front().measured.gaps.start_ns;
    return facts.stopped_at->at_ns > began ? facts.stopped_at->at_ns - began : 0;
}

}  // namespace

FinishedRun finish_run(Measurement measured, const RuleLimits& limits,
                       std::optional<int> detail_cpu, const std::vector<int>& housekeeping) {
    RunFacts& facts = measured.facts;
    std::vector<CpuRun> cpus = finish_cpus(facts, std::move(measured.cpus), limits);
    FinishedRun run;
    run.limits = limits;
    run.settings = check_settings(facts, cpus, housekeeping);
    run.detail = detail_index(cpus, detail_cpu);
    run.standings = stand(cpus);
    run.failed_cpus = failed_cpus(cpus);
    run.measured_ns = measured_time(cpus);
    run.all_met = run.failed_cpus.empty();
    run.stopped_after_ns = stopped_after(facts, cpus);
    run.facts = std::move(facts);
    run.cpus = std::move(cpus);
    return run;
}

FinishedRun finish_runs(std::vector<Measurement> made, unsigned repeat, int stopped_by,
                        const RuleLimits& limits, std::optional<int> detail_cpu,
                        const std::vector<int>& housekeeping) {
    if (repeat <= 1 && made.size() == 1) {
        return finish_run(std::move(made.front()), limits, detail_cpu, housekeeping);
    }
    // In whole ns, as --duration is given, so that 3 runs of 0.3 s ask 0.9 s.
    const auto asked_ns = std::llround(made.front().facts.requested_s * 1e9) * repeat;
    Measurement pool = pool_runs(made, static_cast<double>(asked_ns) / 1e9);
    FinishedRun run = finish_run(std::move(pool), limits, detail_cpu, housekeeping);
    run.repeat = repeat;
    if (made.size() < repeat && run.facts.stop_signal == 0) run.facts.stop_signal = stopped_by;
    for (Measurement& m : made) {
        RepeatedRun one;
        one.cpus = finish_cpus(m.facts, std::move(m.cpus), limits);
        one.facts = std::move(m.facts);
        one.failed_cpus = failed_cpus(one.cpus);
        one.measured_ns = measured_time(one.cpus);
        one.stopped_after_ns = stopped_after(one.facts, one.cpus);
        run.runs.push_back(std::move(one));
    }
    return run;
}

std::string cpu_fact_text(const std::vector<CpuRun>& cpus,
                          const std::function<std::string(const CpuFacts&)>& text) {
    std::vector<std::pair<std::string, std::vector<int>>> values;  // in the order first seen
    for (const CpuRun& run : cpus) {
        std::string value = text(run.measured.facts);
        const auto same =
            std::ranges::find(values, value, &std::pair<std::string, std::vector<int>>::first);
        if (same == values.end()) {
            values.emplace_back(std::move(value), std::vector<int>{run.measured.cpu});
        } else {
            same->second.push_back(run.measured.cpu);
        }
    }
    if (values.size() == 1) return values.front().first;
    std::vector<std::string> parts;
    parts.reserve(values.size());
    for (auto& [value, on] : values) {
        std::ranges::sort(on);
        parts.push_back("CPU " + common::cpu_list_text(on) + ": " + value);
    }
    return common::join(parts, "; ");
}

CpuFacts host_cpu_facts(const std::vector<CpuRun>& cpus, std::size_t detail) {
    CpuFacts facts = cpus.at(detail).measured.facts;
    const auto differ = [&](const auto member) {
        return std::ranges::any_of(
            cpus, [&](const CpuRun& run) { return run.measured.facts.*member != facts.*member; });
    };
    if (differ(&CpuFacts::model)) facts.model.reset();
    if (differ(&CpuFacts::governor)) facts.governor.reset();
    if (differ(&CpuFacts::tsc)) facts.tsc.reset();
    return facts;
}

}  // namespace tickprobe
