/*
 * Turns the records of a finished run into a checklist of host settings that bear on latency, then
 * into changes to make. check_settings first condenses the runs into one Plan, which the row
 * functions read while they append to the rows and merge notes of a shared Settings. A row's met
 * has three states: true, false, or empty where the host does not tell. A non-empty cannot says
 * why its change is not to be applied. collect_changes reads the finished rows, so it has to run
 * after the functions that add them.
 */
#include "probe/settings.hpp"

#include "common/text.hpp"
#include "probe/cpu_list.hpp"
#include "probe/units.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tickprobe {

namespace {

// The limit itself passes: a state with an exit latency of exactly 10 µs is not counted as deep.
constexpr std::uint64_t kIdleBudgetUs = 10;  // an exit latency above this spoils a 10 µs budget
// The flags isolcpus= should carry. Those the host lacks are appended after its own, and the merge
// note in isolation_rows relies on that order.
const std::vector<std::string> kIsolationFlags{"managed_irq", "domain"};

// An unknown list covers nothing, so the result is false even for no CPUs. A known list covers an
// empty set of CPUs, and the result is then true. Callers that need "unknown" kept apart from "no"
// must test the optional themselves.
bool covers(const std::optional<std::vector<int>>& list, const std::vector<int>& cpus) {
    return list && std::ranges::all_of(
                       cpus, [&](int cpu) { return std::ranges::find(*list, cpu) != list->end(); });
}

// The opposite test to covers: true when the two lists share no CPU, and so also when either is
// empty. It takes a plain list, so callers unwrap the optional first and report unknown on their
// own.
bool avoids(const std::vector<int>& list, const std::vector<int>& cpus) {
    return std::ranges::none_of(
        cpus, [&](int cpu) { return std::ranges::find(list, cpu) != list.end(); });
}

// Tells an absent boot parameter from one given without a value: no value gives "unset", an empty
// string gives "set", and "1" gives "1".
std::string or_unset(const std::optional<std::string>& value) {
    if (!value) return "unset";
    return value->empty() ? "set" : *value;
}

// For facts read from the host, where absence means the value could not be had, not that it is
// unset.
std::string or_unknown(const std::optional<std::string>& value) {
    return value.value_or("unknown");
}

// Matches by the start of the name, since per-CPU threads carry a suffix: "kworker/3:1" and
// "migration/3" both match. "rcu" and "kcompactd" have no slash, so "rcu_preempt" and "kcompactd0"
// match too.
bool is_kernel_thread(std::string_view key) {
    constexpr std::array<std::string_view, 7> kPrefixes{
        "kworker/", "ksoftirqd/", "rcu", "migration/", "watchdog/", "cpuhp/", "kcompactd"};
    return std::ranges::any_of(kPrefixes,
                               [&](std::string_view prefix) { return key.starts_with(prefix); });
}

// Device interrupts are named by their number, while the architecture's own have letters, such as
// "LOC". Only the first character is looked at. The cast is needed because isdigit is undefined
// for a negative char.
bool is_device(std::string_view source) {
    return !source.empty() && std::isdigit(static_cast<unsigned char>(source[0])) != 0;
}

// What the checklist works from: the measured CPUs, the CPUs to isolate
// and those left for housekeeping, and what the gap phases counted.
struct Plan {
    // Both references point into the caller's runs, so a Plan must not outlive them.
    const std::vector<CpuRun>& runs;
    const HostFacts& host;
    int count = 0;              // the host's CPUs
    std::vector<int> measured;  // sorted
    Housekeeping keep;
    std::string isolate;               // the list of keep.isolate
    std::string housekeeping;          // the list of keep.cpus
    std::vector<std::string> devices;  // device interrupts counted on the measured CPUs
    std::string ticks;                 // why the tick matters, as counted
    bool vm = false;
};

// Needs at least one run, as the host facts are taken from the first. The interrupt and
// kernel-thread counts are kept per CPU for choose_housekeeping, while the device names and the
// timer count are pooled over the runs.
Plan make_plan(const std::vector<CpuRun>& runs) {
    // Filled by position, in the order of the fields, because the two references have to be bound
    // at creation. A field added to Plan in the middle shifts the values here.
    Plan p{runs, runs.front().results.host, 0, {}, {}, "", "", {}, "", false};
    const HostFacts& host = p.host;
    // 0 stands for an unknown number of CPUs. It leaves the online list below empty, which brings
    // in the fallback to the measured CPUs.
    p.count = host.logical_cpus.value_or(0);
    std::vector<MeasuredLoad> loads;
    std::uint64_t timer_interrupts = 0;
    for (const CpuRun& run : runs) {
        MeasuredLoad load{run.results.cpu, 0, 0};
        // The counts come from the largest sources of the gap phase, so an interrupt that is not
        // in that list adds nothing here.
        for (const IrqSource& source : run.results.gap_interference.interrupts.largest) {
            if (source.name == "LOC") timer_interrupts += source.count;
            if (!is_device(source.name)) continue;
            load.device_interrupts += source.count;
            // The name is listed once, in the order first seen, even when several CPUs took the
            // interrupt. The count above is added for each CPU all the same.
            if (std::ranges::find(p.devices, source.name) == p.devices.end()) {
                p.devices.push_back(source.name);
            }
        }
        // Without a table for all gaps the CPU's kernel-thread load stays 0, which reads the same
        // as none seen.
        if (const CauseTable* all = gap_table(run.summary.causes, kAllGapsNs); all != nullptr) {
            for (const CauseLine& c : all->causes) {
                if (c.kind == CauseKind::task && is_kernel_thread(c.key)) {
                    // A cause may have no count. It then adds 0 and does not drop the CPU from the
                    // loads.
                    load.kernel_threads += c.count.value_or(0);
                }
            }
        }
        p.measured.push_back(run.results.cpu);
        loads.push_back(load);
    }
    // timer_and_idle_rows does a binary search in this list, so it has to be sorted before the
    // Plan is handed on.
    std::ranges::sort(p.measured);
    std::vector<int> online;
    // The clamp matters for the cast: a negative count turned into size_t would ask for an
    // enormous reservation.
    online.reserve(static_cast<std::size_t>(std::max(p.count, 0)));
    // CPUs are taken to be numbered from 0 without holes: a count of 4 gives 0, 1, 2 and 3.
    for (int cpu = 0; cpu < p.count; ++cpu) online.push_back(cpu);
    if (online.empty()) online = p.measured;
    // Splits the CPUs into those to isolate and those left for housekeeping, given what is
    // isolated now, the NUMA nodes and the loads counted above. The rows below take their CPU
    // lists from this one choice, which keeps the proposals consistent with each other.
    p.keep = choose_housekeeping(online, host.isolated_cpus.value_or(std::vector<int>{}),
                                 host.numa_nodes, loads);
    p.isolate = cpu_list_text(p.keep.isolate);
    p.housekeeping = cpu_list_text(p.keep.cpus);
    // The text prefers evidence from the run. With no LOC interrupt among the largest sources it
    // falls back to a general sentence that claims no count.
    p.ticks = timer_interrupts > 0
                  ? "LOC: " + std::to_string(timer_interrupts) + " local-timer interrupts on CPU " +
                        cpu_list_text(p.measured) + " in the gaps"
                  : "the scheduler tick interrupts the measured CPUs";
    p.vm = on_virtual_machine(host);
    return p;
}

// A proposed routing list: what the host routes to now, less the CPUs to
// isolate, or every housekeeping CPU where that leaves none. Never empty.
std::vector<int> routed(const std::optional<std::vector<int>>& now, const Plan& p) {
    // With housekeeping CPUs 0 and 1, a current list of 0 to 7 becomes 0 and 1, and a list of only
    // 1 stays 1. A list of 4 to 7 shares nothing with them, so the whole housekeeping list is
    // returned instead.
    if (now) {
        std::vector<int> kept = cpu_intersection(*now, p.keep.cpus);
        if (!kept.empty()) return kept;
    }
    return p.keep.cpus;
}

// The line that says a proposal takes CPUs out of a routing list.
void note_taken_out(Settings& out, std::string_view name,
                    const std::optional<std::vector<int>>& now, const std::vector<int>& proposed) {
    // With no known current list nothing can be said to be lost, so no note is made.
    if (!now) return;
    // A current list of 0 to 3 and a proposal of 0 and 1 lose CPUs 2 and 3. CPUs that the proposal
    // adds are not reported.
    const std::vector<int> lost = cpu_difference(*now, proposed);
    if (lost.empty()) return;
    out.merges.push_back(std::string(name) + ": takes CPU " + cpu_list_text(lost) + " out of " +
                         cpu_list_text(*now) + ", to leave work to housekeeping CPUs only");
}

// Why isolcpus= matters here: nothing to isolate, isolated, or what runs there.
std::string isolation_why(const std::string& nothing, bool isolated, const std::string& ticks) {
    // The reason for having nothing to isolate comes first, as the other two texts speak of
    // isolation that would not be proposed.
    if (!nothing.empty()) return nothing;
    return isolated ? "the measured CPUs are isolated"
                    : "other tasks and their interrupts may run there; " + ticks;
}

// Adds the isolcpus, nohz_full and rcu_nocbs rows. The proposals are unions with what the host
// already has, so applying them takes no CPU out of a list set earlier. A current value that
// cannot be parsed is left alone, with the reason in the row's cannot.
void isolation_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const BootParameters& boot = host.boot;
    const std::optional<KernelConfig>& config = host.kernel_config;
    // Non-empty when there is no CPU to isolate. As the cannot of the three rows it keeps their
    // parameters out of the boot change.
    const std::string nothing = p.keep.isolate.empty() ? p.keep.why : "";

    // isolcpus: its flags and CPUs kept, ours added.
    const auto now = boot.isolcpus ? parse_flagged_cpu_list(*boot.isolcpus, p.count)
                                   : std::expected<FlaggedCpus, std::string>(FlaggedCpus{});
    // Stays empty when the current value cannot be parsed. Where isolcpus is absent, the parse
    // result is an empty list, so this becomes both flags and the CPUs to isolate.
    FlaggedCpus merged;
    std::string unreadable;
    if (now) {
        merged.flags = now->flags;
        for (const std::string& flag : kIsolationFlags) {
            if (std::ranges::find(merged.flags, flag) == merged.flags.end()) {
                merged.flags.push_back(flag);
            }
        }
        merged.cpus = cpu_union(now->cpus, p.keep.isolate);
        // A note is due only when the host already isolates CPUs and the flags grow, since the
        // flags then also change how those CPUs are treated.
        if (!now->cpus.empty() && merged.flags != now->flags) {
            out.merges.push_back(
                "isolcpus: keeps CPU " + cpu_list_text(now->cpus) +
                (now->flags.empty() ? "" : " and the flags " + common::join(now->flags, ",")) +
                ", and adds the flag" + (merged.flags.size() - now->flags.size() > 1 ? "s " : " ") +
                common::join(std::vector<std::string>(
                                 merged.flags.begin() + static_cast<long>(now->flags.size()),
                                 merged.flags.end()),
                             ","));
        }
    } else {
        unreadable = "the current isolcpus=" + boot.isolcpus.value_or("") + " cannot be read (" +
                     now.error() + "): left as it is";
    }
    // Judged by the CPUs the kernel reports as isolated, not by the command line, so CPUs isolated
    // by other means count as well.
    const bool isolated = covers(host.isolated_cpus, p.keep.isolate);
    // Rows are filled by position: the id, the value now, the value wanted, met, the reason, the
    // change, its kind, and cannot. The hint about cpuset partitions may follow the parameter
    // because collect_changes cuts the change at its first space.
    out.rows.push_back(
        {"isolcpus", or_unset(boot.isolcpus), flagged_text(merged),
         host.isolated_cpus && unreadable.empty() ? std::optional(isolated) : std::nullopt,
         isolation_why(nothing, isolated, p.ticks),
         "isolcpus=" + flagged_text(merged) +
             (host.tuning.cpuset_partitions
                  ? " (at run time instead: a cgroup v2 cpuset partition, echo isolated > "
                    "cpuset.cpus.partition)"
                  : ""),
         SettingKind::parameter, !nothing.empty() ? nothing : unreadable});

    // nohz_full and rcu_nocbs: the union with what the host has.
    const auto list_row = [&](const std::string& id, const std::optional<std::string>& value,
                              bool built, const std::string& symbol, std::string why,
                              const std::optional<std::vector<int>>& in_force) {
        // A bare rcu_nocbs offloads every CPU.
        const auto parsed = value
                                ? parse_cpu_list(value->empty() ? "all" : *value, p.count)
                                : std::expected<std::vector<int>, std::string>(std::vector<int>{});
        // The first obstacle found is the one reported: nothing to isolate, then a kernel built
        // without the feature, then a current value that cannot be parsed.
        std::string cannot = nothing;
        if (cannot.empty() && !built) cannot = "not built: # " + symbol + " is not set";
        if (cannot.empty() && !parsed) {
            cannot = "the current " + id + "=" + *value + " cannot be read (" + parsed.error() +
                     "): left as it is";
        }
        // A current list of 1 with CPUs 2 and 3 to isolate gives 1, 2 and 3. After a failed parse
        // the row shows our CPUs alone, but its cannot is set and the parameter is not proposed.
        const std::vector<int> merged_cpus =
            parsed ? cpu_union(*parsed, p.keep.isolate) : p.keep.isolate;
        std::optional<bool> met;
        // Without a list in force met stays empty, which means unknown, not unmet.
        if (in_force) met = covers(in_force, p.keep.isolate);
        if (!built) met = false;  // not built: no CPU can be
        out.rows.push_back({id, or_unset(value), cpu_list_text(merged_cpus), met, std::move(why),
                            id + "=" + cpu_list_text(merged_cpus), SettingKind::parameter, cannot});
    };
    // An absent rcu_nocbs is a known fact, no CPU offloaded, so it is an empty list and not an
    // empty optional. The row can then come out as not met and not as unknown.
    const std::optional<std::vector<int>> rcu_now =
        boot.rcu_nocbs ? known_cpu_list(boot.rcu_nocbs->empty() ? "" : *boot.rcu_nocbs)
                       : std::optional<std::vector<int>>(std::vector<int>{});
    // An unreadable kernel configuration counts as having the feature. Only a configuration that
    // was read and lacks it blocks the proposal.
    list_row("nohz_full", boot.nohz_full, !config || config->no_hz_full, "CONFIG_NO_HZ_FULL",
             p.ticks, host.nohz_full_cpus);
    // For a bare parameter the list in force is passed as unknown, so met stays empty. The merged
    // list is still worked out from every CPU.
    list_row("rcu_nocbs", boot.rcu_nocbs, !config || config->rcu_nocb_cpu, "CONFIG_RCU_NOCB_CPU",
             "RCU callbacks run on the CPUs that queue them",
             boot.rcu_nocbs && boot.rcu_nocbs->empty() ? std::nullopt : rcu_now);
}

// Adds the rows on where interrupts, unbound work and the watchdog may run. Where isolation_rows
// adds CPUs to lists, these lists are narrowed to housekeeping CPUs through routed, and
// note_taken_out records what three of them lose.
void routing_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const TuningFacts& tuning = host.tuning;
    // Moving work needs both a CPU to clear and a CPU to take it, so either list being empty rules
    // the changes out.
    const std::string nothing = p.keep.isolate.empty() || p.keep.cpus.empty() ? p.keep.why : "";

    const auto irq_now =
        host.boot.irqaffinity ? known_cpu_list(*host.boot.irqaffinity) : std::nullopt;
    const std::vector<int> irq = routed(irq_now, p);
    note_taken_out(out, "irqaffinity", irq_now, irq);
    // Without a current list the row is not met, and not unknown, because the default lets
    // interrupts go to any CPU.
    out.rows.push_back({"irqaffinity", or_unset(host.boot.irqaffinity), cpu_list_text(irq),
                        irq_now ? std::optional(avoids(*irq_now, p.keep.isolate)) : false,
                        "device interrupts go to any CPU by default",
                        "irqaffinity=" + cpu_list_text(irq), SettingKind::parameter, nothing});

    // Each device interrupt counted on the measured CPUs: its affinity, or,
    // where the kernel manages it, isolcpus=managed_irq.
    std::vector<std::string> moves;
    // These are interrupts whose affinity the kernel sets itself. They get an explanation in the
    // row and no write command.
    std::vector<std::string> managed;
    // Interrupts that may be managed, filled only when the list of managed ones could not be had.
    // They still get a write command, with a warning that it may fail.
    std::vector<std::string> maybe;
    for (const std::string& device : p.devices) {
        const auto number = common::parse_int(device);
        // The binary search needs managed_irqs in ascending order. A name that does not parse as a
        // number is treated as not managed.
        const bool is_managed =
            host.managed_irqs && number && std::ranges::binary_search(*host.managed_irqs, *number);
        if (is_managed) {
            managed.push_back(device);
            continue;
        }
        if (!host.managed_irqs) maybe.push_back(device);
        moves.push_back("echo " + p.housekeeping + " > /proc/irq/" + device + "/smp_affinity_list");
    }
    std::string why = p.devices.empty() ? "no device interrupt landed on the measured CPUs"
                                        : "device interrupts landed on the measured CPUs in "
                                          "the gaps";
    if (!managed.empty()) {
        why += "; irq " + common::join(managed, ", ") +
               " managed by the kernel: no write moves it, isolcpus=managed_irq keeps it off";
    }
    if (!maybe.empty()) {
        why += "; where the kernel manages irq " + common::join(maybe, ", ") +
               " (debugfs, which would tell, is not readable) the write fails, and "
               "isolcpus=managed_irq keeps it off";
    }
    // Comparing the optional with true leaves out both "not running" and "unknown". The warning is
    // also pointless when there is no write to undo.
    if (tuning.irqbalance == true && !moves.empty()) {
        why += "; irqbalance runs and may move them back (see irqbalance)";
    }
    // When the kernel manages all the counted devices, moves is empty and so is the change. The
    // row still shows as not met, but collect_changes passes it by.
    out.rows.push_back({"interrupt affinity",
                        p.devices.empty() ? "no device interrupt counted"
                                          : "irq " + common::join(p.devices, ", ") + " on them",
                        "none on CPU " + cpu_list_text(p.measured), p.devices.empty(), why,
                        common::join(moves, "; "), SettingKind::runtime, nothing});

    // The row appears only when it is known whether irqbalance runs.
    if (tuning.irqbalance) {
        const auto banned =
            tuning.irqbalance_banned ? known_cpu_list(*tuning.irqbalance_banned) : std::nullopt;
        // CPUs banned already stay banned: 1 banned and 2 and 3 to isolate give 1 to 3.
        const std::vector<int> wanted =
            cpu_union(banned.value_or(std::vector<int>{}), p.keep.isolate);
        // A daemon that is not running meets the row whatever its banned list says. When it runs
        // with no readable list, covers returns false and the row is not met.
        out.rows.push_back(
            {"irqbalance",
             !*tuning.irqbalance ? "not running"
                                 : "running, banned CPUs " + or_unset(tuning.irqbalance_banned),
             "not running, or CPU " + cpu_list_text(wanted) + " banned",
             !*tuning.irqbalance || covers(banned, p.keep.isolate),
             "irqbalance moves interrupts by their load, onto the measured CPUs too, and undoes "
             "affinity writes",
             "IRQBALANCE_BANNED_CPULIST=" + cpu_list_text(wanted) +
                 " in /etc/default/irqbalance, then systemctl restart irqbalance",
             SettingKind::runtime, nothing});
    }

    std::string workqueue_cannot = nothing;
    if (workqueue_cannot.empty() && !tuning.workqueue_cpumask) {
        workqueue_cannot = "this kernel has no /sys/devices/virtual/workqueue/cpumask";
    }
    const auto wq_now =
        tuning.workqueue_cpumask ? mask_cpus(*tuning.workqueue_cpumask) : std::nullopt;
    // With the current mask unknown this is the housekeeping list, and met below is empty. The row
    // then shows a command, but collect_changes does not take it up, as it wants a definite false.
    const std::vector<int> wq = routed(wq_now, p);
    note_taken_out(out, "workqueue cpumask", wq_now, wq);
    // The file takes a hexadecimal mask and not a list, one bit for each CPU: CPUs 0 and 1 are
    // bits 0 and 1, which make 3.
    out.rows.push_back({"workqueue cpumask", or_unknown(tuning.workqueue_cpumask), hex_mask(wq),
                        wq_now ? std::optional(avoids(*wq_now, p.keep.isolate)) : std::nullopt,
                        "unbound kernel work may run on the measured CPUs",
                        "echo " + hex_mask(wq) + " > /sys/devices/virtual/workqueue/cpumask",
                        SettingKind::runtime, workqueue_cannot});
    const auto wd_now =
        tuning.watchdog_cpumask ? known_cpu_list(*tuning.watchdog_cpumask) : std::nullopt;
    // Unlike the workqueue mask, this setting is read and written as a CPU list. An unknown value
    // again gives an empty met and so no sysctl.
    const std::vector<int> wd = routed(wd_now, p);
    note_taken_out(out, "kernel.watchdog_cpumask", wd_now, wd);
    out.rows.push_back(
        {"kernel.watchdog_cpumask", or_unknown(tuning.watchdog_cpumask), cpu_list_text(wd),
         wd_now ? std::optional(avoids(*wd_now, p.keep.isolate)) : std::nullopt,
         "the lockup watchdog's timer fires on every CPU of it",
         "kernel.watchdog_cpumask=" + cpu_list_text(wd), SettingKind::sysctl, nothing});
}

void timer_and_idle_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const BootParameters& boot = host.boot;
    const TuningFacts& tuning = host.tuning;
    // SMT: a sibling that is not measured may be busy.
    std::vector<int> siblings;
    // With CPU 2 measured and its siblings 2 and 6, only 6 is kept. Were 6 measured too, neither
    // would be listed. The find keeps a sibling shared by two runs from appearing twice.
    for (const CpuRun& run : p.runs) {
        for (const int s : run.results.host.smt_siblings.value_or(std::vector<int>{})) {
            if (!std::ranges::binary_search(p.measured, s) &&
                std::ranges::find(siblings, s) == siblings.end()) {
                siblings.push_back(s);
            }
        }
    }
    std::ranges::sort(siblings);
    // Met also when nosmt is on the command line, whatever siblings are listed. The change is
    // advice with two choices, so collect_changes leaves this row out by its id.
    out.rows.push_back({"SMT siblings",
                        siblings.empty() ? "none beside the measured CPUs"
                                         : "CPU " + cpu_list_text(siblings) + " beside them",
                        "no busy sibling", siblings.empty() || boot.nosmt.has_value(),
                        "a busy SMT sibling shares the core's pipelines",
                        "nosmt, or keep CPU " +
                            (siblings.empty() ? std::string("-") : cpu_list_text(siblings)) +
                            " idle",
                        SettingKind::parameter, ""});
    // An absent parameter compares unequal to "1", so the row is then not met and the parameter is
    // proposed.
    out.rows.push_back({"skew_tick", or_unset(boot.skew_tick), "1", boot.skew_tick == "1",
                        "every CPU's tick at the same moment contends on the same locks",
                        "skew_tick=1", SettingKind::parameter, ""});
    out.rows.push_back(
        {"kernel.timer_migration", or_unknown(tuning.timer_migration), "0",
         tuning.timer_migration ? std::optional(*tuning.timer_migration == "0") : std::nullopt,
         "timers of idle CPUs may be moved onto the measured ones", "kernel.timer_migration=0",
         SettingKind::sysctl, ""});
    // A value that is missing or not a number leaves the row unknown. Otherwise 10 is a lower
    // bound: 1 is not met, while 10 and 120 are.
    const auto interval =
        tuning.stat_interval ? common::parse_unsigned(*tuning.stat_interval) : std::nullopt;
    out.rows.push_back({"vm.stat_interval", or_unknown(tuning.stat_interval), "10",
                        interval ? std::optional(*interval >= 10) : std::nullopt,
                        "the vmstat worker wakes on every CPU each interval", "vm.stat_interval=10",
                        SettingKind::sysctl, ""});
    std::vector<std::string> deep;
    std::vector<std::string> disables;
    std::vector<std::string> all_states;
    for (const CpuRun& run : p.runs) {
        const CpuIdle& idle = run.results.host.cpuidle;
        // The index k goes into the sysfs path below, so the position of a state in this vector
        // has to be the kernel's number for it.
        for (std::size_t k = 0; k < idle.states.size(); ++k) {
            const IdleState& state = idle.states[k];
            // A disabled state cannot be entered and costs nothing on wake-up, so it needs no
            // command.
            if (state.disabled) continue;
            // Latencies are in microseconds and format_duration takes nanoseconds, hence the
            // factor of 1000.
            const std::string text =
                state.name + " " + format_duration(state.exit_latency_us * 1000);
            // Collects the states that a latency target of 0 rules out, for the PM QoS row. One
            // with no exit latency, such as polling, remains allowed. CPUs with the same states
            // would repeat them, so the text is compared first.
            if (state.exit_latency_us > 0 &&
                std::ranges::find(all_states, text) == all_states.end()) {
                all_states.push_back(text);
            }
            if (state.exit_latency_us > kIdleBudgetUs) {
                deep.push_back(state.name + " " + std::to_string(state.exit_latency_us) + " µs");
                // The disable file belongs to one state of one CPU, so a command is written for
                // each pair: state 3 of CPU 2 gives cpu2/cpuidle/state3/disable.
                disables.push_back("echo 1 > /sys/devices/system/cpu/cpu" +
                                   std::to_string(run.results.cpu) + "/cpuidle/state" +
                                   std::to_string(k) + "/disable");
            }
        }
    }
    // Separates a host without idle states from one whose states are all shallow. Both leave deep
    // empty and meet the row, but the texts differ.
    const bool idle_states = std::ranges::any_of(
        p.runs, [](const CpuRun& run) { return !run.results.host.cpuidle.states.empty(); });
    std::string idle_now = "no idle states";
    if (idle_states) idle_now = deep.empty() ? "none deeper than 10 µs" : common::join(deep, ", ");
    out.rows.push_back(
        {"idle states", idle_now, "none with an exit latency above 10 µs", deep.empty(),
         "waking from a deep state takes its exit latency",
         disables.empty() ? ""
                          : common::join(disables, "; ") + " (or processor.max_cstate=1 "
                                                           "intel_idle.max_cstate=1)",
         SettingKind::runtime, idle_states ? "" : "this host has no cpuidle states"});
    // PM QoS: what cyclictest does by default, and the scheduler's process can.
    const bool pm_qos = p.runs.front().results.pm_qos;
    // A process row informs only: collect_changes has no branch for this kind. The setting lasts
    // as long as the file stays open, so no command run beforehand could provide it.
    out.rows.push_back(
        {"PM QoS", pm_qos ? "held at 0 by this run (--pm-qos)" : "not held by this run",
         "the scheduler's process holds /dev/cpu_dma_latency at 0", pm_qos,
         all_states.empty() ? "a latency target of 0 keeps the CPUs out of every idle state"
                            : "a latency target of 0 keeps the CPUs out of the idle states " +
                                  common::join(all_states, ", ") + " (their exit latencies)",
         "open /dev/cpu_dma_latency, write the 32-bit 0, and keep it open while the scheduler "
         "runs (released when closed)",
         SettingKind::process, ""});
    // Met unless the host polls while an enabled state is still above the budget. collect_changes
    // passes over this id, so polling is never put among the boot parameters.
    out.rows.push_back(
        {"idle=poll", or_unset(boot.idle), "unset: a last resort only",
         boot.idle != "poll" || deep.empty(),
         "polling keeps every CPU busy: power and heat for the last microseconds of wake-up",
         "idle=poll, only when the idle states alone do not do", SettingKind::parameter, ""});
}

void frequency_and_noise_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const BootParameters& boot = host.boot;
    const TuningFacts& tuning = host.tuning;
    // The command names the measured CPUs, not the list to isolate, as the frequency matters where
    // the figures were taken.
    out.rows.push_back(
        {"cpufreq governor", or_unknown(host.governor), "performance",
         host.governor ? std::optional(*host.governor == "performance") : std::nullopt,
         "a changing frequency changes every gap and wake-up",
         "cpupower -c " + cpu_list_text(p.measured) + " frequency-set -g performance",
         SettingKind::runtime, host.governor ? "" : "no cpufreq on this host"});
    std::optional<std::string> turbo;
    // The two controls have opposite senses: no_turbo "1" means off, boost "1" means on. Boost is
    // looked at second, so it decides the state when both exist.
    if (tuning.no_turbo) turbo = *tuning.no_turbo == "1" ? "off" : "on";
    if (tuning.boost) turbo = *tuning.boost == "1" ? "on" : "off";
    out.rows.push_back({"turbo", or_unknown(turbo), "off",
                        turbo ? std::optional(*turbo == "off") : std::nullopt,
                        "turbo changes the frequency with the load of the other cores",
                        tuning.no_turbo ? "echo 1 > /sys/devices/system/cpu/intel_pstate/no_turbo"
                                        : "echo 0 > /sys/devices/system/cpu/cpufreq/boost",
                        SettingKind::runtime, turbo ? "" : "no turbo control on this host"});
    // Anything but "always" is accepted, so both "madvise" and "never" meet the row.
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
    // The watchdog can be off by the sysctl or by the boot parameter, and either meets the row.
    // When both hold, the text shows the parameter.
    std::string softlockup = tuning.soft_watchdog == "0" ? "soft_watchdog 0" : "unset";
    if (boot.nosoftlockup) softlockup = "set";
    out.rows.push_back({"nosoftlockup", softlockup, "set",
                        boot.nosoftlockup.has_value() || tuning.soft_watchdog == "0",
                        "the soft-lockup watchdog's thread and timer run on every CPU",
                        "nosoftlockup", SettingKind::parameter, ""});
    // The preemption model: full where the kernel can choose it at boot.
    const std::optional<KernelConfig>& config = host.kernel_config;
    // With the preemption model unknown the row is left out, not shown as unknown.
    if (host.preemption) {
        const std::string& model = host.preemption->model;
        const bool full = model == "full" || model == "rt";
        // Needs a configuration that was read. Without one the model is assumed to be changeable
        // and preempt=full is still proposed.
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

// What RT throttling does with the runtime and period it has.
std::string rt_throttling(const TuningFacts& tuning) {
    // A missing value becomes an empty string, which ends as "unknown" below and not as a number.
    // -1 is tested as text, before the values are parsed as unsigned.
    const std::string runtime = tuning.sched_rt_runtime_us.value_or("");
    const std::string period = tuning.sched_rt_period_us.value_or("");
    if (runtime == "-1")
        return "kernel.sched_rt_runtime_us is -1: real-time tasks are never "
               "throttled";
    // 0 stands for a value that is missing or not a number. Returning on it also keeps the
    // division below from having a zero divisor.
    const std::uint64_t r = common::parse_unsigned(runtime).value_or(0);
    const std::uint64_t t = common::parse_unsigned(period).value_or(0);
    if (r == 0 || t == 0) return "RT throttling unknown";
    if (r >= t) {
        return "kernel.sched_rt_runtime_us " + runtime + " of a " + period +
               " µs period throttles nothing";
    }
    // The share is the part of each period in which real-time tasks are held back: a runtime of
    // 950000 in a period of 1000000 gives 1 - 0.95, or 5%.
    return "kernel.sched_rt_runtime_us " + runtime + " of a " + period +
           " µs period stops real-time tasks for the rest of each period, " +
           format_percent(1.0 - static_cast<double>(r) / static_cast<double>(t)) +
           " of it; -1 turns that off, wise only on isolated CPUs";
}

// Adds the rows on what the scheduler's own process has to set. The policy is taken from the first
// run's wake-up phase, as one plan sets it for all the CPUs.
void process_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const TuningFacts& tuning = host.tuning;
    const WakeupResult& wakeups = p.runs.front().results.wakeups;
    const bool rt = wakeups.rt;
    const auto slack = host.timer_slack_ns;
    // A real-time policy meets the row whatever the slack is. For a normal thread an unknown slack
    // is not met, and so is one of 50000 ns.
    out.rows.push_back({"timer slack", slack ? format_duration(*slack) : "unknown",
                        "1 ns, or a real-time policy, which has none", rt || (slack && *slack <= 1),
                        "a normal thread's timer fires up to its slack late",
                        "prctl(PR_SET_TIMERSLACK, 1) in the scheduler's process",
                        SettingKind::process, ""});
    out.rows.push_back({"real-time priority",
                        rt ? policy_text(wakeups.policy) + " (--rt)" : "SCHED_OTHER",
                        "SCHED_FIFO (chrt -f 90)", rt,
                        "a normal thread waits its turn behind other tasks on the run queue",
                        "chrt -f 90 for the scheduler's threads; " + rt_throttling(tuning),
                        SettingKind::process, ""});
    // The row is left out when the runtime could not be had.
    if (tuning.fair_server_runtime_ns) {
        const std::string cpu = std::to_string(p.runs.front().results.cpu);
        out.rows.push_back(
            {"fair server", format_duration(*tuning.fair_server_runtime_ns) + " a period",
             "0 on the measured CPUs, where nothing but the scheduler runs",
             *tuning.fair_server_runtime_ns == 0,
             "the fair server runs normal tasks for its runtime in each period, ahead of "
             "real-time threads",
             "echo 0 > /sys/kernel/debug/sched/fair_server/cpu" + cpu + "/runtime",
             SettingKind::runtime, ""});
    }
    out.rows.push_back({"memory locking", rt ? "locked (--rt)" : "not locked",
                        "mlockall(MCL_CURRENT | MCL_FUTURE)", rt,
                        "a page fault in a timed call costs microseconds",
                        "mlockall(MCL_CURRENT | MCL_FUTURE) in the scheduler's process",
                        SettingKind::process, ""});
    const bool v1 = tuning.cpu_max_source.starts_with("cgroup v1");
    // The root cgroup becomes an empty string so that the path has no double slash: "/" gives
    // /sys/fs/cgroup/cpu.max, and "/a" gives /sys/fs/cgroup/a/cpu.max. An unknown cgroup leaves
    // the placeholder /CGROUP for the reader to fill in.
    const std::string dir = host.cgroup == "/" ? std::string() : host.cgroup.value_or("/CGROUP");
    // Tests only how the value starts, because cpu.max holds the quota and then the period: "max
    // 100000" is no limit, "50000 100000" is half a CPU.
    out.rows.push_back(
        {"cgroup CPU quota",
         tuning.cpu_max ? *tuning.cpu_max + " (" + tuning.cpu_max_source + ")" : "unknown",
         "max (no limit)",
         tuning.cpu_max ? std::optional(tuning.cpu_max->starts_with("max")) : std::nullopt,
         "a CPU limit throttles the threads every period",
         v1 ? "echo -1 > /sys/fs/cgroup/cpu" + dir + "/cpu.cfs_quota_us"
            : "echo max > /sys/fs/cgroup" + dir + "/cpu.max",
         SettingKind::runtime, tuning.cpu_max ? "" : "no cpu controller for tickprobe's cgroup"});
}

void host_rows(Settings& out, const Plan& p) {
    // On bare metal there is no host side to set, so no row is added.
    if (!p.vm) return;
    std::string outside;
    for (const CpuRun& run : p.runs) {
        if (outside_dominates(run.summary.causes)) {
            // A later run replaces the text of an earlier one, so the row shows the last CPU on
            // which time outside the kernel dominated.
            outside = main_gap_cause(run.summary.causes, p.host);
        }
    }
    // Met is empty because a guest cannot see these settings. The kind host matches no branch of
    // collect_changes, so the row stays advice.
    out.rows.push_back(
        {"host-side settings", "unknown from inside the guest",
         "dedicated host cores for the vCPUs, no overcommit, halt polling", std::nullopt,
         outside.empty() ? "the hypervisor shares the host's cores with other guests" : outside,
         "on the host: pin each vCPU to a core of its own, and set halt polling", SettingKind::host,
         "set on the host, not in this guest"});
}

// The parameters, sysctls and commands of the rows that are not met and can work.
void collect_changes(Settings& out, const HostFacts& host) {
    std::vector<std::string> parameters;
    std::vector<std::pair<std::string, std::string>> sysctls;
    for (const Setting& s : out.rows) {
        // Drops what is known to be met. An unknown row goes on, as a boot parameter is proposed
        // on unknown too.
        if (s.met == true || s.change.empty()) continue;
        if (s.kind == SettingKind::parameter) {
            // Keeps the parameter and drops the remark after it, such as the cpuset hint of
            // isolcpus. A parameter's value must therefore contain no space.
            const std::string parameter = s.change.substr(0, s.change.find(' '));
            if (!s.cannot.empty()) {
                out.left_off.push_back(parameter + ": " + s.cannot);
            } else if (s.id != "idle=poll" && s.id != "SMT siblings") {
                parameters.push_back(parameter);
            }
        }
        // Stricter than for parameters: a sysctl or command needs a definite false, so a value
        // that could not be read leads to no write.
        if (!s.cannot.empty() || s.met != false) continue;
        if (s.kind == SettingKind::sysctl) {
            // Splits at the first equals sign: "vm.stat_interval=10" becomes the name
            // "vm.stat_interval" and the value "10". A change of this kind has to be a bare
            // assignment, as whatever follows the sign is taken as the value.
            const std::size_t equals = s.change.find('=');
            sysctls.emplace_back(s.change.substr(0, equals), s.change.substr(equals + 1));
        } else if (s.kind == SettingKind::runtime) {
            out.at_runtime.push_back(s.change);
        }
    }
    out.current_cmdline = host.cmdline.value_or("");
    // Gets the command line in force as well as the wanted parameters, since several of them
    // replace a value that is already there.
    out.boot = plan_boot_change(out.current_cmdline, parameters, host.boot_setup,
                                host.kernel_cmdline_file.value_or(""));
    out.sysctls = plan_sysctls(sysctls);
}

}  // namespace

std::string_view kind_name(SettingKind kind) {
    switch (kind) {
        case SettingKind::parameter: return "kernel parameter";
        case SettingKind::runtime: return "at run time";
        case SettingKind::sysctl: return "sysctl";
        case SettingKind::process: return "in the process";
        case SettingKind::host: return "on the host";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new kind is not handled.
    return "at run time";
}

// Needs at least one run, because make_plan takes the first without a check. The Plan refers into
// runs and lives for this call only. The order of the calls is the order of the rows in the
// checklist.
Settings check_settings(const std::vector<CpuRun>& runs) {
    Settings out;
    const Plan plan = make_plan(runs);
    out.housekeeping = plan.keep;
    isolation_rows(out, plan);
    routing_rows(out, plan);
    timer_and_idle_rows(out, plan);
    frequency_and_noise_rows(out, plan);
    process_rows(out, plan);
    host_rows(out, plan);
    collect_changes(out, plan.host);
    return out;
}

}  // namespace tickprobe
