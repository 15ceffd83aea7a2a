#include "probe/settings.hpp"

#include "common/text.hpp"
#include "probe/report/units.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace tickprobe {

namespace {

constexpr std::uint64_t kIdleBudgetUs = 10;  // an exit latency above this spoils a 10 µs budget

bool covers(const std::optional<std::vector<int>>& list, const std::vector<int>& cpus) {
    return list && std::ranges::all_of(
                       cpus, [&](int cpu) { return std::ranges::find(*list, cpu) != list->end(); });
}

bool avoids(const std::vector<int>& list, const std::vector<int>& cpus) {
    return std::ranges::none_of(
        cpus, [&](int cpu) { return std::ranges::find(list, cpu) != list.end(); });
}

// The CPUs of a hex mask as the kernel writes them ("7fff", "ff,ffffffff").
std::optional<std::vector<int>> mask_cpus(std::string_view mask) {
    std::string digits;
    for (const char c : mask) {
        if (c != ',') digits += c;
    }
    if (digits.empty()) return std::nullopt;
    std::vector<int> cpus;
    int bit = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, bit += 4) {
        const char c = *it;
        int value = 0;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            return std::nullopt;
        for (int k = 0; k < 4; ++k) {
            if ((value & (1 << k)) != 0) cpus.push_back(bit + k);
        }
    }
    std::ranges::sort(cpus);
    return cpus;
}

std::string hex_mask(const std::vector<int>& cpus) {
    if (cpus.empty()) return "0";
    const int highest = *std::ranges::max_element(cpus);
    std::string out;
    for (int nibble = highest / 4; nibble >= 0; --nibble) {
        int value = 0;
        for (int k = 0; k < 4; ++k) {
            if (std::ranges::find(cpus, nibble * 4 + k) != cpus.end()) value |= 1 << k;
        }
        out += "0123456789abcdef"[value];
    }
    return out;
}

std::string or_unset(const std::optional<std::string>& value) {
    if (!value) return "unset";
    return value->empty() ? "set" : *value;
}

std::string or_unknown(const std::optional<std::string>& value) {
    return value.value_or("unknown");
}

}  // namespace

std::string_view kind_name(SettingKind kind) {
    switch (kind) {
        case SettingKind::parameter: return "kernel parameter";
        case SettingKind::runtime: return "at run time";
        case SettingKind::process: return "in the process";
        case SettingKind::host: return "on the host";
    }
    return "at run time";
}

std::string with_parameters(std::string_view cmdline, const std::vector<std::string>& parameters) {
    std::vector<std::string> words;
    std::string init;
    std::string_view rest = common::trim(cmdline);
    while (!rest.empty()) {
        const std::size_t end = rest.find(' ');
        const std::string_view word = rest.substr(0, end);
        if (word == "--") {
            init = std::string(rest);
            break;
        }
        if (!word.empty()) words.emplace_back(word);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    const auto key_of = [](std::string_view word) { return word.substr(0, word.find('=')); };
    for (const std::string& parameter : parameters) {
        const auto same = std::ranges::find_if(
            words, [&](const std::string& w) { return key_of(w) == key_of(parameter); });
        if (same != words.end()) {
            *same = parameter;
        } else {
            words.push_back(parameter);
        }
    }
    std::string out = common::join(words, " ");
    if (!init.empty()) out += (out.empty() ? "" : " ") + init;
    return out;
}

Settings check_settings(const std::vector<CpuRun>& runs) {
    Settings out;
    const HostFacts& host = runs.front().results.host;
    const BootParameters& boot = host.boot;
    const TuningFacts& tuning = host.tuning;
    std::vector<int> cpus;
    cpus.reserve(runs.size());
    for (const CpuRun& run : runs) cpus.push_back(run.results.cpu);
    std::ranges::sort(cpus);
    const std::string list = common::cpu_list_text(cpus);
    std::vector<int> housekeeping;
    for (int cpu = 0; cpu < host.logical_cpus.value_or(0); ++cpu) {
        if (std::ranges::find(cpus, cpu) == cpus.end()) housekeeping.push_back(cpu);
    }
    const std::string others = housekeeping.empty() ? "0" : common::cpu_list_text(housekeeping);
    const std::optional<KernelConfig>& config = host.kernel_config;
    const bool vm = host.hypervisor && *host.hypervisor != "none";

    // What the gap phases counted, for the reasons: local-timer interrupts and device interrupts.
    std::uint64_t timer_interrupts = 0;
    std::vector<std::string> devices;
    for (const CpuRun& run : runs) {
        for (const IrqSource& source : run.results.gap_interference.interrupts.largest) {
            if (source.name == "LOC") timer_interrupts += source.count;
            if (!source.name.empty() &&
                std::isdigit(static_cast<unsigned char>(source.name[0])) != 0 &&
                std::ranges::find(devices, source.name) == devices.end()) {
                devices.push_back(source.name);
            }
        }
    }
    const std::string ticks = timer_interrupts > 0
                                  ? "LOC: " + std::to_string(timer_interrupts) +
                                        " local-timer interrupts on CPU " + list + " in the gaps"
                                  : "the scheduler tick interrupts the measured CPUs";
    const auto add = [&](Setting s) { out.rows.push_back(std::move(s)); };

    // Isolation.
    const bool isolated = covers(host.isolated_cpus, cpus);
    add({"isolcpus", or_unset(boot.isolcpus), "managed_irq,domain," + list,
         host.isolated_cpus ? std::optional(isolated) : std::nullopt,
         isolated ? "the measured CPUs are isolated"
                  : "other tasks and their interrupts may run there; " + ticks,
         "isolcpus=managed_irq,domain," + list +
             " (at run time instead: a cpuset partition, echo isolated > cpuset.cpus.partition)",
         SettingKind::parameter, true, ""});
    const bool no_hz_full = !config || config->no_hz_full;
    std::optional<bool> tickless;
    if (host.nohz_full_cpus) tickless = covers(host.nohz_full_cpus, cpus);
    if (!no_hz_full) tickless = false;  // not built: no CPU can be
    add({"nohz_full", or_unset(boot.nohz_full), list, tickless, ticks, "nohz_full=" + list,
         SettingKind::parameter, true,
         config && !config->no_hz_full ? "not built: # CONFIG_NO_HZ_FULL is not set" : ""});
    const auto rcu = boot.rcu_nocbs ? parse_cpu_list(*boot.rcu_nocbs) : std::nullopt;
    add({"rcu_nocbs", or_unset(boot.rcu_nocbs), list, covers(rcu, cpus),
         "RCU callbacks run on the CPUs that queue them", "rcu_nocbs=" + list,
         SettingKind::parameter, true,
         config && !config->rcu_nocb_cpu ? "not built: # CONFIG_RCU_NOCB_CPU is not set" : ""});
    const auto irq = boot.irqaffinity ? parse_cpu_list(*boot.irqaffinity) : std::nullopt;
    add({"irqaffinity", or_unset(boot.irqaffinity), others, irq ? avoids(*irq, cpus) : false,
         "device interrupts go to any CPU by default", "irqaffinity=" + others,
         SettingKind::parameter, true, ""});
    std::string moves;
    for (const std::string& device : devices) {
        if (!moves.empty()) moves += "; ";
        moves += "echo " + others;
        moves += " > /proc/irq/" + device + "/smp_affinity_list";
    }
    add({"interrupt affinity",
         devices.empty() ? "no device interrupt counted"
                         : "irq " + common::join(devices, ", ") + " on them",
         "none on CPU " + list, devices.empty(),
         devices.empty() ? "no device interrupt landed on the measured CPUs"
                         : "device interrupts landed on the measured CPUs in the gaps",
         devices.empty() ? "" : moves, SettingKind::runtime, false, ""});
    const auto wq = tuning.workqueue_cpumask ? mask_cpus(*tuning.workqueue_cpumask) : std::nullopt;
    add({"workqueue cpumask", or_unknown(tuning.workqueue_cpumask), hex_mask(housekeeping),
         wq ? std::optional(avoids(*wq, cpus)) : std::nullopt,
         "unbound kernel work may run on the measured CPUs",
         "echo " + hex_mask(housekeeping) + " > /sys/devices/virtual/workqueue/cpumask",
         SettingKind::runtime, false,
         tuning.workqueue_cpumask ? ""
                                  : "this kernel has no /sys/devices/virtual/workqueue/cpumask"});
    const auto wd =
        tuning.watchdog_cpumask ? parse_cpu_list(*tuning.watchdog_cpumask) : std::nullopt;
    add({"kernel.watchdog_cpumask", or_unknown(tuning.watchdog_cpumask), others,
         wd ? std::optional(avoids(*wd, cpus)) : std::nullopt,
         "the lockup watchdog's timer fires on every CPU of it",
         "sysctl kernel.watchdog_cpumask=" + others, SettingKind::runtime, false, ""});

    // SMT: a sibling that is not measured may be busy.
    std::vector<int> siblings;
    for (const CpuRun& run : runs) {
        for (const int s : run.results.host.smt_siblings.value_or(std::vector<int>{})) {
            if (std::ranges::find(cpus, s) == cpus.end() &&
                std::ranges::find(siblings, s) == siblings.end()) {
                siblings.push_back(s);
            }
        }
    }
    std::ranges::sort(siblings);
    add({"SMT siblings",
         siblings.empty() ? "none beside the measured CPUs"
                          : "CPU " + common::cpu_list_text(siblings) + " beside them",
         "no busy sibling", siblings.empty() || boot.nosmt.has_value(),
         "a busy SMT sibling shares the core's pipelines",
         "nosmt, or keep CPU " +
             (siblings.empty() ? std::string("-") : common::cpu_list_text(siblings)) + " idle",
         SettingKind::parameter, true, ""});

    // Timers and idle.
    add({"skew_tick", or_unset(boot.skew_tick), "1", boot.skew_tick == "1",
         "every CPU's tick at the same moment contends on the same locks", "skew_tick=1",
         SettingKind::parameter, true, ""});
    add({"kernel.timer_migration", or_unknown(tuning.timer_migration), "0",
         tuning.timer_migration ? std::optional(*tuning.timer_migration == "0") : std::nullopt,
         "timers of idle CPUs may be moved onto the measured ones",
         "sysctl kernel.timer_migration=0", SettingKind::runtime, false, ""});
    const auto interval =
        tuning.stat_interval ? common::parse_unsigned(*tuning.stat_interval) : std::nullopt;
    add({"vm.stat_interval", or_unknown(tuning.stat_interval), "10",
         interval ? std::optional(*interval >= 10) : std::nullopt,
         "the vmstat worker wakes on every CPU each interval", "sysctl vm.stat_interval=10",
         SettingKind::runtime, false, ""});
    std::vector<std::string> deep;
    std::vector<std::string> disables;
    for (const CpuRun& run : runs) {
        const CpuIdle& idle = run.results.host.cpuidle;
        for (std::size_t k = 0; k < idle.states.size(); ++k) {
            const IdleState& state = idle.states[k];
            if (state.exit_latency_us > kIdleBudgetUs && !state.disabled) {
                deep.push_back(state.name + " " + std::to_string(state.exit_latency_us) + " µs");
                disables.push_back("echo 1 > /sys/devices/system/cpu/cpu" +
                                   std::to_string(run.results.cpu) + "/cpuidle/state" +
                                   std::to_string(k) + "/disable");
            }
        }
    }
    const bool idle_states = std::ranges::any_of(
        runs, [](const CpuRun& run) { return !run.results.host.cpuidle.states.empty(); });
    std::string idle_now = "no idle states";
    if (idle_states) idle_now = deep.empty() ? "none deeper than 10 µs" : common::join(deep, ", ");
    add({"idle states", idle_now, "none with an exit latency above 10 µs", deep.empty(),
         "waking from a deep state takes its exit latency",
         disables.empty() ? ""
                          : common::join(disables, "; ") +
                                " (or processor.max_cstate=1 intel_idle.max_cstate=1)",
         SettingKind::runtime, false, idle_states ? "" : "this host has no cpuidle states"});
    add({"idle=poll", or_unset(boot.idle), "unset: a last resort only",
         boot.idle != "poll" || deep.empty(),
         "polling keeps every CPU busy: power and heat for the last microseconds of wake-up",
         "idle=poll, only when the idle states alone do not do", SettingKind::parameter, true, ""});

    // Frequency and memory.
    add({"cpufreq governor", or_unknown(host.governor), "performance",
         host.governor ? std::optional(*host.governor == "performance") : std::nullopt,
         "a changing frequency changes every gap and wake-up",
         "cpupower -c " + list + " frequency-set -g performance", SettingKind::runtime, false,
         host.governor ? "" : "no cpufreq on this host"});
    std::optional<std::string> turbo;
    if (tuning.no_turbo) turbo = *tuning.no_turbo == "1" ? "off" : "on";
    if (tuning.boost) turbo = *tuning.boost == "1" ? "on" : "off";
    add({"turbo", or_unknown(turbo), "off", turbo ? std::optional(*turbo == "off") : std::nullopt,
         "turbo changes the frequency with the load of the other cores",
         tuning.no_turbo ? "echo 1 > /sys/devices/system/cpu/intel_pstate/no_turbo"
                         : "echo 0 > /sys/devices/system/cpu/cpufreq/boost",
         SettingKind::runtime, false, turbo ? "" : "no turbo control on this host"});
    add({"transparent huge pages", or_unknown(host.transparent_hugepages), "madvise or never",
         host.transparent_hugepages ? std::optional(*host.transparent_hugepages != "always")
                                    : std::nullopt,
         "khugepaged compacts memory behind the threads' backs",
         "echo madvise > /sys/kernel/mm/transparent_hugepage/enabled", SettingKind::runtime, false,
         ""});

    // Background noise.
    add({"nmi_watchdog", or_unknown(tuning.nmi_watchdog), "0",
         tuning.nmi_watchdog ? std::optional(*tuning.nmi_watchdog == "0") : std::nullopt,
         "the hard-lockup watchdog's NMI fires on every CPU",
         "nmi_watchdog=0 (at run time: sysctl kernel.nmi_watchdog=0)", SettingKind::parameter, true,
         ""});
    std::string softlockup = tuning.soft_watchdog == "0" ? "soft_watchdog 0" : "unset";
    if (boot.nosoftlockup) softlockup = "set";
    add({"nosoftlockup", softlockup, "set",
         boot.nosoftlockup.has_value() || tuning.soft_watchdog == "0",
         "the soft-lockup watchdog's thread and timer run on every CPU", "nosoftlockup",
         SettingKind::parameter, true, ""});

    // The process's own settings.
    const CpuRun& first = runs.front();
    const bool rt = first.results.wakeups.rt;
    const auto slack = host.timer_slack_ns;
    add({"timer slack", slack ? format_duration(*slack) : "unknown",
         "1 ns, or SCHED_FIFO, which has none", rt || (slack && *slack <= 1),
         "a normal thread's timer fires up to its slack late",
         "prctl(PR_SET_TIMERSLACK, 1) in the scheduler's process", SettingKind::process, false,
         ""});
    add({"real-time priority", rt ? "SCHED_FIFO 90 (--rt)" : "SCHED_OTHER",
         "SCHED_FIFO (chrt -f 90)", rt,
         "a normal thread waits its turn behind other tasks on the run queue",
         "chrt -f 90 for the scheduler's threads; kernel.sched_rt_runtime_us " +
             or_unknown(tuning.sched_rt_runtime_us) + " throttles them, -1 only on isolated CPUs",
         SettingKind::process, false, ""});
    add({"memory locking", rt ? "locked (--rt)" : "not locked",
         "mlockall(MCL_CURRENT | MCL_FUTURE)", rt,
         "a page fault in a timed call costs microseconds",
         "mlockall(MCL_CURRENT | MCL_FUTURE) in the scheduler's process", SettingKind::process,
         false, ""});
    add({"cgroup cpu.max", or_unknown(tuning.cpu_max), "max (no limit)",
         tuning.cpu_max ? std::optional(tuning.cpu_max->starts_with("max")) : std::nullopt,
         "a CPU limit throttles the threads every period",
         "echo max > /sys/fs/cgroup" +
             (host.cgroup == "/" ? std::string() : host.cgroup.value_or("/CGROUP")) + "/cpu.max",
         SettingKind::runtime, false,
         tuning.cpu_max ? "" : "no cpu controller for tickprobe's cgroup"});
    if (vm) {
        std::string outside;
        for (const CpuRun& run : runs) {
            if (outside_dominates(run.summary.causes))
                outside = main_gap_cause(run.summary.causes, host);
        }
        add({"host-side settings", "unknown from inside the guest",
             "dedicated host cores for the vCPUs, no overcommit, halt polling", std::nullopt,
             outside.empty() ? "the hypervisor shares the host's cores with other guests" : outside,
             "on the host: pin each vCPU to a core of its own, and set halt polling",
             SettingKind::host, false, "set on the host, not in this guest"});
    }

    // The command line of what can work, and the commands for now.
    std::vector<std::string> parameters;
    for (const Setting& s : out.rows) {
        if (s.kind == SettingKind::parameter && s.met != true) {
            const std::string parameter = s.change.substr(0, s.change.find(' '));
            if (!s.cannot.empty()) {
                out.left_off.push_back(parameter + ": " + s.cannot);
            } else if (s.id != "idle=poll" && s.id != "SMT siblings") {
                parameters.push_back(parameter);
            }
        }
        if (s.kind == SettingKind::runtime && s.met == false && s.cannot.empty() &&
            !s.change.empty()) {
            out.at_runtime.push_back(s.change);
        }
    }
    out.current_cmdline = host.cmdline.value_or("");
    out.proposed_cmdline = with_parameters(out.current_cmdline, parameters);
    return out;
}

}  // namespace tickprobe
