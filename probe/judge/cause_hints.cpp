#include "probe/judge/cause_hints.hpp"

#include "common/text.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/rules.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

namespace tickprobe {

namespace {

// "between 21.0% and 48.0% of the time lost in gaps ≥ 10 µs was outside the
// guest kernel (hypervisor, KVM, traced): 21.0% in gaps with no event, up
// to 48.0% with the time inside them that no event covers (...)".
std::string outside_range_text(const CauseTable& table, const HostFacts& host) {
    const std::string low = format_percent(table.outside_low.value_or(0.0));
    const std::string high = format_percent(table.outside_high.value_or(0.0));
    const std::string where =
        on_virtual_machine(host)
            ? "outside the guest kernel (hypervisor, " + host.hypervisor.value_or("") + ", traced)"
            : "outside the kernel (firmware or SMI, traced)";
    std::string text = (low == high ? low : "between " + low + " and " + high) +
                       " of the time lost in gaps ≥ 10 µs was " + where + ": " + low +
                       " in gaps with no event";
    if (low != high) {
        text += ", up to " + high + " with the time inside them that no event covers";
        if (on_virtual_machine(host))
            text += " (exits taken inside handlers, such as timer re-arm and EOI, fall there)";
    }
    return text;
}

// What the sentence on time outside the kernel ends with.
std::string no_setting_removes(const HostFacts& host) {
    return on_virtual_machine(host) ? "; no setting inside this guest removes it"
                                    : "; no kernel setting removes it";
}

}  // namespace

std::string main_gap_cause(const Causes& causes, const HostFacts& host) {
    const CauseLine* top_line = main_gap_line(causes);
    if (top_line == nullptr) return "";
    const CauseTable& table = *gap_table(causes, kLongGapsNs);  // main_gap_line found it
    const CauseLine& top = *top_line;
    const std::string evidence(evidence_name(top.evidence));
    if (top.evidence == Evidence::inferred) {
        const std::string share = format_rough_percent(top.share.value_or(0.0));
        if (top.kind == CauseKind::unexplained) {
            return share +
                   " of the time lost in gaps ≥ 10 µs is left unexplained by the counters: " +
                   top.detail + " (inferred)";
        }
        // A counter's part of these gaps, from its share of all the gaps.
        if (top.phase_ns) {
            return "about " + share + " of the time lost in gaps ≥ 10 µs went to " + top.name +
                   " (inferred from the counters, which saw " + format_duration(*top.phase_ns) +
                   " of it over the whole gap phase)" +
                   (top.kind == CauseKind::outside ? no_setting_removes(host) : "");
        }
        return "at most " + share +
               " of the time lost in gaps ≥ 10 µs is left unexplained by the counters, "
               "inferred to be " +
               (on_virtual_machine(host) ? "outside the guest kernel (hypervisor, " +
                                               host.hypervisor.value_or("") + ", inferred)"
                                         : "outside the kernel (" + top.name + ", inferred)") +
               no_setting_removes(host);
    }
    if (top.kind == CauseKind::outside) {
        return outside_range_text(table, host) + no_setting_removes(host);
    }
    if (top.kind == CauseKind::uncovered) {
        return format_percent(top.share.value_or(0.0)) +
               " of the time lost in gaps ≥ 10 µs lay in no event's span (uncovered, traced); " +
               outside_range_text(table, host);
    }
    std::string reason = " of the time lost in gaps ≥ 10 µs went to ";
    reason += top.kind == CauseKind::task ? "another task, " : "";
    reason += top.name + " (" + evidence + ")";
    if (top.owned_uncovered_ns == 0) return format_percent(top.share.value_or(0.0)) + reason;
    // With the uncovered time inside its own gaps: what its handling costs.
    const double owned = static_cast<double>(top.owned_uncovered_ns) /
                         static_cast<double>(std::max<std::uint64_t>(table.lost_ns, 1));
    const double whole = top.share.value_or(0.0) + owned;
    return format_percent(whole) + reason + ", with the time " +
           (on_virtual_machine(host) ? "outside the guest" : "in no event's span") +
           " its handling costs (of which " + format_percent(owned / whole) + " uncovered)";
}

std::string main_wakeup_cause(const Causes& causes) {
    if (causes.wakeup_parts.empty()) return "";
    const auto top = std::ranges::max_element(causes.wakeup_parts, {}, &WakeupPart::ns);
    if (top->ns == 0) return "";
    return format_percent(top->share) + " of the latency of the " +
           std::to_string(causes.late_wakeups) + " wake-ups later than 10 µs was " + top->name +
           " (" + (top->detail.empty() ? "" : top->detail + ", ") + "traced)";
}

namespace {

// The share of the lost time from which a cause gets its own hint.
constexpr double kMaterialShare = 0.10;

bool built(const HostFacts& host, bool KernelConfig::*option) {
    return host.kernel_config && (*host.kernel_config).*option;
}

std::string tick_hint(const HostFacts& host, int cpu) {
    if (built(host, &KernelConfig::no_hz_full)) {
        return "stop the tick on " + cpu_words({cpu}) + ": nohz_full=" + std::to_string(cpu) +
               " with isolcpus=" + std::to_string(cpu) + " (see Settings)";
    }
    if (host.kernel_config) {
        return "this kernel cannot stop the tick (built without NO_HZ_FULL); a kernel built "
               "with NO_HZ_FULL can, with nohz_full=" +
               std::to_string(cpu);
    }
    return "";
}

// How an interrupt may be moved off `cpu`, as the host model knows it: a
// write where it is movable, never one where the kernel manages it.
std::string irq_move(const HostFacts& host, const std::string& number, const std::string& name,
                     int cpu) {
    const std::string c = std::to_string(cpu);
    const int irq = common::parse_int(number).value_or(-1);
    const auto known = std::ranges::find(host.irq_affinities, irq, &IrqAffinity::irq);
    const bool managed =
        (host.managed_irqs && std::ranges::binary_search(*host.managed_irqs, irq)) ||
        (known != host.irq_affinities.end() && known->kind == IrqKind::managed);
    if (managed) {
        return name +
               " is an interrupt the kernel manages, which no write moves: "
               "isolcpus=managed_irq," +
               c + " keeps it off " + cpu_words({cpu}) +
               ", and the device's queues are mapped to the other CPUs";
    }
    if (known != host.irq_affinities.end() && known->kind == IrqKind::movable) {
        return "move " + name + " off " + cpu_words({cpu}) + ": write a list without " + c +
               " to /proc/irq/" + number + "/smp_affinity_list";
    }
    return "move " + name + " off " + cpu_words({cpu}) +
           ": whether the kernel manages it is unknown here (debugfs cannot be read); "
           "isolcpus=managed_irq," +
           c + " keeps a managed one off, and a movable one takes a list without " + c +
           " in /proc/irq/" + number + "/smp_affinity_list";
}

// The device interrupts of the same table, each as "irq N NAME", for the
// softirqs that follow them.
std::vector<const CauseLine*> device_interrupts(const CauseTable& table) {
    std::vector<const CauseLine*> out;
    for (const CauseLine& line : table.causes) {
        if (line.key.starts_with("irq ")) out.push_back(&line);
    }
    return out;
}

// What a cause's hint is made from.
struct HintOf {
    const CauseLine& line;
    const HostFacts& host;
    int cpu;
    const CauseTable& table;
    [[nodiscard]] std::string on() const { return cpu_words({cpu}); }
    [[nodiscard]] std::string number() const { return std::to_string(cpu); }
};

// How to move the device interrupt the table shows beside a softirq,
// which follows it; empty where it shows none.
std::string device_move(const HintOf& h) {
    const std::vector<const CauseLine*> devices = device_interrupts(h.table);
    if (devices.empty()) return "";
    const CauseLine& device = *devices.front();
    return irq_move(h.host, device.key.substr(4, device.key.find(' ', 4) - 4), device.name, h.cpu);
}

// Block softirqs follow the disk's interrupt, as the table shows it or as
// where it may be.
std::string block_hint(const HintOf& h) {
    if (const std::string move = device_move(h); !move.empty()) {
        return "block softirqs follow the disk's interrupt: " + move;
    }
    return "block softirqs follow the disk's interrupt: move the disk's interrupts off " + h.on() +
           " (/proc/irq/N/smp_affinity_list, where they are movable), or for managed ones "
           "(NVMe queues) isolcpus=managed_irq," +
           h.number();
}

// Network softirqs follow the device's interrupt, as the table shows it,
// and its receive and transmit steering.
std::string network_hint(const HintOf& h) {
    const std::string steering = " and leave " + h.on() +
                                 " out of its RPS/XPS masks (/sys/class/net/DEV/queues/*/rps_cpus, "
                                 "xps_cpus)";
    if (const std::string move = device_move(h); !move.empty()) {
        return "network softirqs follow the device's interrupt: " + move + ";" + steering;
    }
    return "network softirqs: move the network device's interrupts off " + h.on() +
           " (/proc/irq/N/smp_affinity_list)" + steering;
}

// Tasklets (and HI softirqs) run where the driver that schedules them took
// its interrupt.
std::string tasklet_hint(const HintOf& h) {
    if (const std::string move = device_move(h); !move.empty()) {
        return "tasklets follow the interrupt that schedules them: " + move;
    }
    return "tasklets follow the interrupt that schedules them: move the device interrupts that "
           "reach " +
           h.on() + " off it (/proc/irq/N/smp_affinity_list, where they are movable)";
}

// A hint for the causes whose key is `key` (or starts with it, `prefix`).
struct KeyHint {
    std::string_view key;
    bool prefix;
    std::string (*hint)(const HintOf&);
};

// The per-CPU work items that a setting makes rarer or moves, by function.
struct WorkHint {
    std::string_view function;
    std::string (*hint)(const HintOf&);
};
constexpr std::array kWorkHints{
    WorkHint{"vmstat_update",
             [](const HintOf&) {
                 return std::string(
                     "it folds the VM statistics every vm.stat_interval seconds: "
                     "vm.stat_interval=10 (sysctl) runs it ten times less often");
             }},
    WorkHint{"psi_avgs_work",
             [](const HintOf&) {
                 return std::string(
                     "it averages the pressure-stall figures: psi=0 (kernel "
                     "parameter, at the next boot) stops it, and /proc/pressure with it");
             }},
    WorkHint{"kfree_rcu_monitor",
             [](const HintOf& h) {
                 return built(h.host, &KernelConfig::rcu_nocb_cpu)
                            ? "it frees memory after RCU grace periods: rcu_nocbs=" + h.number() +
                                  " moves that work off " + h.on()
                            : "it frees memory after RCU grace periods; a kernel built with "
                              "RCU_NOCB_CPU can move it (rcu_nocbs=" +
                                  h.number() + ")";
             }},
    WorkHint{"blk_mq_run_work_fn",
             [](const HintOf& h) {
                 return "it runs a block device's queue mapped to " + h.on() +
                        ": a managed queue keeps off it with isolcpus=managed_irq," + h.number();
             }},
};

// The work items inside a kernel worker's row, as its detail names them
// ("with work vmstat_update 12 µs, LOC 2 µs inside"), most time first.
std::vector<std::string_view> work_items(const CauseLine& line) {
    std::vector<std::string_view> out;
    const std::string_view detail = line.detail;
    for (std::size_t at = detail.find("work "); at != std::string_view::npos;
         at = detail.find("work ", at + 1)) {
        if (at != 0 && detail[at - 1] != ' ') continue;  // "network", say
        const std::size_t from = at + 5;
        out.push_back(detail.substr(from, detail.find(' ', from) - from));
    }
    return out;
}

std::string per_cpu_work_hint(const HintOf& h) {
    const std::vector<std::string_view> items = work_items(h.line);
    const std::string what =
        items.empty() ? h.line.name : h.line.name + ", running " + std::string(items.front());
    for (const std::string_view item : items) {
        const auto* const found = std::ranges::find(kWorkHints, item, &WorkHint::function);
        if (found != kWorkHints.end()) {
            return "per-CPU work of the kernel ran on " + h.on() + " (" + h.line.name +
                   ", running " + std::string(item) + "): " + found->hint(h);
        }
    }
    return "per-CPU work of the kernel ran on " + h.on() + " (" + what +
           "), which cannot be moved: isolate " + h.on() + " (isolcpus=domain," + h.number() +
           "), so that less work is queued there";
}

// The traced tasks, by key, in the order they are tried; any other task is moved.
constexpr std::array kTaskHints{
    // An unbound worker: the workqueue's cpumask moves it.
    KeyHint{"kworker/u", true,
            [](const HintOf& h) {
                return "unbound kernel work ran on " + h.on() + " (" + h.line.name + "): keep " +
                       h.on() + " out of /sys/devices/virtual/workqueue/cpumask";
            }},
    // Bound to this CPU: no mask moves it, but some of its work has a setting.
    KeyHint{"kworker/", true, [](const HintOf& h) { return per_cpu_work_hint(h); }},
    KeyHint{"ksoftirqd/", true,
            [](const HintOf& h) {
                return "softirqs ran in " + h.line.name +
                       ": see which interrupts raise them in the table above and move those off " +
                       h.on();
            }},
    KeyHint{"another tickprobe run", false,
            [](const HintOf& h) {
                return "another tickprobe run shared " + h.on() +
                       ": measure one run at a time on a CPU";
            }},
};

// The interrupts, by key; any other has no hint of its own.
constexpr std::array kInterruptHints{
    KeyHint{"irq ", true,
            [](const HintOf& h) {
                const std::string& key = h.line.key;
                return irq_move(h.host, key.substr(4, key.find(' ', 4) - 4), h.line.name, h.cpu);
            }},
    // Block softirqs run where the disk's interrupt completed the I/O.
    KeyHint{"softirq BLOCK", false, [](const HintOf& h) { return block_hint(h); }},
    KeyHint{"softirq IRQ_POLL", false, [](const HintOf& h) { return block_hint(h); }},
    KeyHint{"softirq NET_RX", false, [](const HintOf& h) { return network_hint(h); }},
    KeyHint{"softirq NET_TX", false, [](const HintOf& h) { return network_hint(h); }},
    KeyHint{"softirq TASKLET", false, [](const HintOf& h) { return tasklet_hint(h); }},
    KeyHint{"softirq HI", false, [](const HintOf& h) { return tasklet_hint(h); }},
    KeyHint{"softirq RCU", false,
            [](const HintOf& h) {
                return built(h.host, &KernelConfig::rcu_nocb_cpu)
                           ? "move RCU callbacks off " + h.on() + ": rcu_nocbs=" + h.number()
                           : "RCU callbacks ran here; a kernel built with RCU_NOCB_CPU can move "
                             "them (rcu_nocbs=" +
                                 h.number() + ")";
            }},
    KeyHint{"CAL", false,
            [](const HintOf&) {
                return std::string(
                    "function-call IPIs (CAL) come from other CPUs; when another process switches "
                    "kernel code (tracing, static keys), every CPU gets them: see the tracing "
                    "instances that are not tickprobe's in Causes");
            }},
    KeyHint{"LOC", false, [](const HintOf& h) { return tick_hint(h.host, h.cpu); }},
    KeyHint{"hrtimer tick_", true, [](const HintOf& h) { return tick_hint(h.host, h.cpu); }},
    KeyHint{"softirq TIMER", false, [](const HintOf& h) { return tick_hint(h.host, h.cpu); }},
    KeyHint{"softirq SCHED", false, [](const HintOf& h) { return tick_hint(h.host, h.cpu); }},
    KeyHint{"softirq HRTIMER", false, [](const HintOf& h) { return tick_hint(h.host, h.cpu); }},
};

// The first hint of `hints` whose key the cause's matches, if any.
const KeyHint* hint_by_key(std::span<const KeyHint> hints, const std::string& key) {
    const auto found = std::ranges::find_if(
        hints, [&](const KeyHint& k) { return k.prefix ? key.starts_with(k.key) : key == k.key; });
    return found == hints.end() ? nullptr : &*found;
}

// What to change for one cause on `cpu`; empty where the rule's hint stands.
std::string hint_for(const CauseLine& top, const HostFacts& host, int cpu,
                     const CauseTable& table) {
    const HintOf h{top, host, cpu, table};
    switch (top.kind) {
        case CauseKind::outside: return "";  // the rule's hint for it stands
        case CauseKind::own:
            // Its helpers run on an unmeasured CPU while there is one: here
            // every CPU the run may use was measured.
            if (top.evidence != Evidence::traced) return "";
            return top.name + " ran on " + h.on() +
                   ", as every CPU this run may use was measured: leave one out of --cpus, "
                   "and tickprobe's helpers run there";
        case CauseKind::unexplained:
            return "trace the causes: run as root, or with the rights that tracefs asks for "
                   "(CAP_SYS_ADMIN, or write access to a mounted /sys/kernel/tracing), and "
                   "without --no-trace";
        case CauseKind::uncovered: return on_virtual_machine(host) ? std::string(kOutsideHint) : "";
        case CauseKind::task: {
            if (top.evidence != Evidence::traced) {  // the counters name no task
                return "another task took " + h.on() +
                       ", which the counters do not name: trace the run to name it (as root, "
                       "without --no-trace), then move it off " +
                       h.on() + ", or isolate " + h.on() + " (isolcpus=domain," + h.number() + ")";
            }
            if (const KeyHint* k = hint_by_key(kTaskHints, top.key)) return k->hint(h);
            return "move " + top.name + " off " + h.on() + " (taskset -a -p with a list without " +
                   h.number() + ", or a cpuset that leaves it out), or isolate " + h.on() +
                   " (isolcpus=domain," + h.number() + ")";
        }
        case CauseKind::interrupt: {
            const KeyHint* k = hint_by_key(kInterruptHints, top.key);
            return k != nullptr ? k->hint(h) : "";
        }
    }
    return "";
}

}  // namespace

std::string gap_cause_hint(const Causes& causes, const HostFacts& host, int cpu) {
    const CauseLine* top = main_gap_line(causes);
    if (top == nullptr) return "";
    // Every cause that took a material part, largest first, with its own
    // change; time outside the kernel (or, under a hypervisor, that no
    // event covers) with the host-side one, once.
    std::vector<std::string> hints;
    const auto add = [&](std::string hint) {
        if (!hint.empty() && std::ranges::find(hints, hint) == hints.end()) {
            hints.push_back(std::move(hint));
        }
    };
    const std::string host_side(on_virtual_machine(host) ? kOutsideHint : kFirmwareHint);
    const CauseTable& table = *gap_table(causes, kLongGapsNs);
    for (const auto& [weight, line] : cause_weights(table)) {
        if (weight < kMaterialShare) continue;
        add(line->kind == CauseKind::outside ? host_side : hint_for(*line, host, cpu, table));
    }
    // Below that, the main cause's change still stands.
    if (hints.empty()) add(top->kind == CauseKind::outside ? "" : hint_for(*top, host, cpu, table));
    return common::join(hints, "; ");
}

std::string wakeup_cause_hint(const Causes& causes, const HostFacts& host, int cpu) {
    if (causes.wakeup_parts.empty()) return "";
    const auto top = std::ranges::max_element(causes.wakeup_parts, {}, &WakeupPart::ns);
    if (top->ns == 0) return "";
    if (top->id == "leaving_idle") {
        return on_virtual_machine(host)
                   ? "keep the vCPU from halting: the host's halt polling (KVM halt_poll_ns), or "
                     "idle=poll in this guest, at the cost of a busy vCPU"
                   : "keep " + cpu_words({cpu}) +
                         " out of deep idle states: hold /dev/cpu_dma_latency at 0 while the "
                         "scheduler runs, or limit them (processor.max_cstate=1)";
    }
    if (top->id == "run_queue") {
        return "another task held " + cpu_words({cpu}) + " (" + top->detail +
               "): move it off, or " + "run the wake-ups under --rt";
    }
    return "";
}

}  // namespace tickprobe
