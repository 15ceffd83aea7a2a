// The rows of the CPUs themselves: SMT siblings, ticks and timers, idle
// states, frequency and the kernel's own noise.
#include "probe/settings/plan.hpp"
#include "probe/settings/rows.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/cause_hints.hpp"
#include "probe/run/kernel_cmdline.hpp"

#include <algorithm>
#include <cctype>

namespace tickprobe {

// SMT: a sibling that is not measured may be busy.
void smt_row(Settings& out, const Plan& p) {
    std::vector<int> siblings;
    for (const CpuRun& run : p.cpus) {
        siblings =
            cpu_union(siblings, run.measured.facts.smt_siblings.value_or(std::vector<int>{}));
    }
    for (const std::vector<int>& core : p.host.smt_cores) {
        if (!cpu_intersection(core, p.measured).empty()) siblings = cpu_union(siblings, core);
    }
    siblings = cpu_difference(siblings, p.measured);
    const bool isolated_with =
        !siblings.empty() &&
        cpu_difference(siblings, cpu_union(p.keep.siblings, p.isolated)).empty();
    out.rows.push_back(
        {"SMT siblings",
         siblings.empty() ? "none beside the measured CPUs"
                          : "CPU " + cpu_list_text(siblings) + " beside them",
         "no busy sibling",
         siblings.empty() || p.host.boot.nosmt.has_value(),
         "a busy SMT sibling shares the core's pipelines",
         "nosmt, or keep CPU " + (siblings.empty() ? std::string("-") : cpu_list_text(siblings)) +
             " idle" +
             (isolated_with ? " (the isolcpus= above isolates it with the measured CPUs)" : ""),
         SettingKind::parameter,
         "",
         std::nullopt,
         {},
         true});
}

// The ticks and timers of every CPU: skewed, kept in place, the vmstat
// worker's interval.
void tick_rows(Settings& out, const Plan& p) {
    const BootParameters& boot = p.host.boot;
    const TuningFacts& tuning = p.host.tuning;
    out.rows.push_back({"skew_tick", or_unset(boot.skew_tick), "1", boot.skew_tick == "1",
                        "every CPU's tick at the same moment contends on the same locks",
                        "skew_tick=1", SettingKind::parameter, ""});
    out.rows.push_back(
        {"kernel.timer_migration", or_unknown(tuning.timer_migration), "0",
         tuning.timer_migration ? std::optional(*tuning.timer_migration == "0") : std::nullopt,
         "timers of idle CPUs may be moved onto the measured ones", "kernel.timer_migration=0",
         SettingKind::sysctl, ""});
    const auto interval =
        tuning.stat_interval ? common::parse_unsigned(*tuning.stat_interval) : std::nullopt;
    out.rows.push_back({"vm.stat_interval", or_unknown(tuning.stat_interval), "10",
                        interval ? std::optional(*interval >= 10) : std::nullopt,
                        "the vmstat worker wakes on every CPU each interval", "vm.stat_interval=10",
                        SettingKind::sysctl, ""});
}

// The idle states deeper than the budget, the PM QoS hold that keeps the
// CPUs out of them, and idle=poll as the last resort.
void idle_rows(Settings& out, const Plan& p) {
    const BootParameters& boot = p.host.boot;
    std::vector<std::string> deep;
    std::vector<std::string> disables;
    std::vector<std::string> all_states;
    for (const CpuRun& run : p.cpus) {
        const CpuIdle& idle = run.measured.facts.cpuidle;
        for (std::size_t k = 0; k < idle.states.size(); ++k) {
            const IdleState& state = idle.states[k];
            if (state.disabled) continue;
            const std::string text =
                state.name + " " + format_duration(state.exit_latency_us * 1000);
            if (state.exit_latency_us > 0 &&
                std::ranges::find(all_states, text) == all_states.end()) {
                all_states.push_back(text);
            }
            if (state.exit_latency_us > kIdleBudgetUs) {
                deep.push_back(state.name + " " + std::to_string(state.exit_latency_us) + " µs");
                disables.push_back("echo 1 > /sys/devices/system/cpu/cpu" +
                                   std::to_string(run.measured.cpu) + "/cpuidle/state" +
                                   std::to_string(k) + "/disable");
            }
        }
    }
    const bool idle_states = std::ranges::any_of(
        p.cpus, [](const CpuRun& run) { return !run.measured.facts.cpuidle.states.empty(); });
    std::string idle_now = "no idle states";
    if (idle_states) idle_now = deep.empty() ? "none deeper than 10 µs" : common::join(deep, ", ");
    out.rows.push_back({"idle states", idle_now, "none with an exit latency above 10 µs",
                        deep.empty(), "waking from a deep state takes its exit latency",
                        disables.empty()
                            ? ""
                            : common::join(disables, "; ") + " (or processor.max_cstate=1 "
                                                             "intel_idle.max_cstate=1)",
                        SettingKind::runtime, idle_states ? "" : "this host has no cpuidle states",
                        std::nullopt, disables});
    // PM QoS: what cyclictest does by default, and the scheduler's process
    // can. Only cpuidle's governors read the target: without a cpuidle
    // driver a CPU idles the architecture's way (HLT), whatever it is.
    const std::optional<std::uint32_t> held = p.facts.pm_qos_us;
    const bool pm_qos = held == 0U;
    const bool no_driver = std::ranges::all_of(p.cpus, [](const CpuRun& run) {
        const CpuIdle& idle = run.measured.facts.cpuidle;
        return idle.driver == "none" && idle.states.empty();
    });
    std::string held_text = held ? pm_qos_hold_text(held) + " by this run" : "not held by this run";
    if (!p.measured_run) held_text = kMeasureToKnow;
    out.rows.push_back(
        {"PM QoS", held_text, "the scheduler's process holds /dev/cpu_dma_latency at 0",
         p.measured_run ? std::optional(pm_qos) : std::nullopt,
         all_states.empty() ? "a latency target of 0 keeps the CPUs out of every idle state"
                            : "a latency target of 0 keeps the CPUs out of the idle states " +
                                  common::join(all_states, ", ") + " (their exit latencies)",
         "open /dev/cpu_dma_latency, write the 32-bit 0, and keep it open while the scheduler "
         "runs (released when closed)",
         SettingKind::process,
         no_driver ? "no cpuidle driver: the CPUs idle the architecture's way, which no latency "
                     "target changes"
                   : ""});
    out.rows.push_back(
        {"idle=poll",
         or_unset(boot.idle),
         "unset: a last resort only",
         boot.idle != "poll" || deep.empty(),
         "polling keeps every CPU busy: power and heat for the last microseconds of wake-up",
         "idle=poll, only when the idle states alone do not do",
         SettingKind::parameter,
         "",
         std::nullopt,
         {},
         true});
}

void frequency_and_noise_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const BootParameters& boot = host.boot;
    const TuningFacts& tuning = host.tuning;
    for (const CpuRun& run : p.cpus) {
        const std::optional<std::string>& governor = run.measured.facts.governor;
        out.rows.push_back(
            {.id = "cpufreq governor",
             .current = or_unknown(governor),
             .recommended = "performance",
             .met = governor ? std::optional(*governor == "performance") : std::nullopt,
             .why = "a changing frequency changes every gap and wake-up",
             .change = "cpupower -c " + std::to_string(run.measured.cpu) +
                       " frequency-set -g performance",
             .kind = SettingKind::runtime,
             .cannot = governor ? "" : "no cpufreq on this CPU",
             .cpu = run.measured.cpu});
    }
    std::optional<std::string> turbo;
    if (tuning.no_turbo) turbo = *tuning.no_turbo == "1" ? "off" : "on";
    if (tuning.boost) turbo = *tuning.boost == "1" ? "on" : "off";
    out.rows.push_back({"turbo", or_unknown(turbo), "off",
                        turbo ? std::optional(*turbo == "off") : std::nullopt,
                        "turbo changes the frequency with the load of the other cores",
                        tuning.no_turbo ? "echo 1 > /sys/devices/system/cpu/intel_pstate/no_turbo"
                                        : "echo 0 > /sys/devices/system/cpu/cpufreq/boost",
                        SettingKind::runtime, turbo ? "" : "no turbo control on this host"});
    out.rows.push_back(
        {"transparent huge pages", or_unknown(host.transparent_hugepages), "madvise or never",
         host.transparent_hugepages ? std::optional(*host.transparent_hugepages != "always")
                                    : std::nullopt,
         "khugepaged compacts memory behind the threads' backs",
         "echo madvise > /sys/kernel/mm/transparent_hugepage/enabled", SettingKind::runtime, ""});
    out.rows.push_back(
        {"nmi_watchdog", or_unknown(tuning.nmi_watchdog), "0",
         tuning.nmi_watchdog ? std::optional(*tuning.nmi_watchdog == "0") : std::nullopt,
         "the hard-lockup watchdog's NMI fires on every CPU", "kernel.nmi_watchdog=0",
         SettingKind::sysctl, ""});
    std::string softlockup = tuning.soft_watchdog == "0" ? "soft_watchdog 0" : "unset";
    if (boot.nosoftlockup) softlockup = "set";
    out.rows.push_back({"nosoftlockup", softlockup, "set",
                        boot.nosoftlockup.has_value() || tuning.soft_watchdog == "0",
                        "the soft-lockup watchdog's thread and timer run on every CPU",
                        "nosoftlockup", SettingKind::parameter, ""});
    // The preemption model: full where the kernel can choose it at boot.
    const std::optional<KernelConfig>& config = host.kernel_config;
    if (host.preemption) {
        const std::string& model = host.preemption->model;
        const bool full = model == "full" || model == "rt";
        const bool fixed = config && !config->preempt_dynamic;  // unknown without it
        out.rows.push_back(
            {"preempt", model + " (" + host.preemption->source + ")", "full", full,
             "without full preemption a woken thread waits for the running task to reach a "
             "preemption point",
             "preempt=full", SettingKind::parameter,
             fixed && !full ? "this kernel was built for its one preemption model (no "
                              "PREEMPT_DYNAMIC); a kernel built with PREEMPT_DYNAMIC or "
                              "PREEMPT preempts fully"
                            : ""});
    }
}

}  // namespace tickprobe
