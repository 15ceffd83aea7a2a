#include "probe/causes.hpp"

#include "common/text.hpp"
#include "probe/cpu_list.hpp"
#include "probe/rules.hpp"
#include "probe/units.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

// Capped at 1.0, since a cause's time can exceed the lost time it is set against; with nothing
// lost the share is 0 instead of a division by zero.
double share_of(std::uint64_t ns, std::uint64_t lost) {
    return lost == 0 ? 0.0 : std::min(1.0, static_cast<double>(ns) / static_cast<double>(lost));
}

// Largest share first, lines of unknown time last; ties by name, so that
// the order never depends on the sort.
void sort_by_share(std::vector<CauseLine>& lines) {
    std::ranges::sort(lines, [](const CauseLine& a, const CauseLine& b) {
        // Known shares lie between 0 and 1, so -1 places an unknown one even below a known share
        // of zero.
        const double x = a.share.value_or(-1.0);
        const double y = b.share.value_or(-1.0);
        return x != y ? x > y : a.name < b.name;
    });
}

// A cause's time by stretch of the gap phase, from its slices: each slice
// goes to the stretch that holds its start.
std::vector<std::uint64_t> by_stretch(const CauseShare& cause, const GapCauses& gaps,
                                      const GapResult& phase) {
    const std::size_t n = phase.stretches.stretches.size();
    // Without slices or stretches the result is empty, which is not the same as a row of zeros.
    // The division below also needs a stretch width above zero.
    if (gaps.slice_ns == 0 || n == 0) return {};
    std::vector<std::uint64_t> out(n, 0);
    for (std::size_t i = 0; i < cause.slices.size(); ++i) {
        const std::uint64_t at = gaps.origin_ns + i * gaps.slice_ns;
        // A slice that starts before the phase counts as offset 0, because the unsigned
        // subtraction would wrap; one past the end goes to the last stretch. With a width of
        // 1,000,000, a phase start of 500 and a slice at 1,200,000, the offset is 1,199,500 and
        // the slice goes to stretch 1.
        const std::uint64_t offset = at > phase.start_ns ? at - phase.start_ns : 0;
        out[std::min<std::uint64_t>(offset / phase.stretches.width_ns, n - 1)] += cause.slices[i];
    }
    return out;
}

// The idle task in a gap of the spinning thread is no other task: the
// thread was not runnable. In a phase with a pause, that is the pause.
void name_the_idle_task(CauseLine& line, bool paused) {
    if (line.kind != CauseKind::task || line.key != "idle") return;
    line.kind = CauseKind::own;
    if (paused) {
        line.name = "the run's pause (stopped, then continued)";
        line.key = "pause";
        line.detail = "the measuring thread was stopped, and the idle task ran";
    } else {
        line.name = "the measuring thread not runnable (the idle task ran)";
    }
}

CauseTable traced_table(const GapCauses& gaps, const GapResult* phase, bool paused) {
    CauseTable table{gaps.threshold_ns, gaps.gaps, gaps.lost_ns, {}, 0.0, 0.0};
    std::uint64_t outside = 0;
    std::uint64_t uncovered = 0;
    for (const CauseShare& cause : gaps.causes) {
        std::vector<std::string> inside;
        inside.reserve(cause.within.size());
        for (const auto& [name, ns] : cause.within) {
            inside.push_back(name + " " + format_duration(ns));
        }
        if (cause.kind == CauseKind::outside) outside += cause.ns;
        if (cause.kind == CauseKind::uncovered) uncovered += cause.ns;
        std::string detail;
        if (cause.kind == CauseKind::uncovered) {
            detail = "inside windows that hold events, in no event's span";
        } else if (!inside.empty()) {
            detail = "with " + common::join(inside, ", ") + " inside";
        }
        table.causes.push_back(
            {cause.name, cause.key, cause.kind, Evidence::traced, cause.ns,
             share_of(cause.ns, gaps.lost_ns), cause.windows, cause.largest_ns, std::move(detail),
             phase == nullptr ? std::vector<std::uint64_t>{} : by_stretch(cause, gaps, *phase)});
        name_the_idle_task(table.causes.back(), paused);
    }
    sort_by_share(table.causes);
    table.outside_low = share_of(outside, gaps.lost_ns);
    table.outside_high = share_of(outside + uncovered, gaps.lost_ns);
    return table;
}

// Counts before names, in the order of `largest`, such as "1200 LOC, 3 CAL"; empty when no source
// is listed.
std::string sources_text(const IrqDelta& delta) {
    std::vector<std::string> parts;
    parts.reserve(delta.largest.size());
    for (const IrqSource& source : delta.largest) {
        parts.push_back(std::to_string(source.count) + " " + source.name);
    }
    return common::join(parts, ", ");
}

// What the counters of the gap phase explain, each nanosecond once: a
// counter covers the whole phase, so each is given at most what the ones
// before it left of the lost time. Interrupt time is known only where the
// kernel accounts it (IRQ_TIME_ACCOUNTING); else it is unknown, and what
// the counters leave is unexplained, not outside the kernel.
CauseTable counted_table(std::uint64_t threshold_ns, std::uint64_t gaps, std::uint64_t lost_ns,
                         const Interference& seen, const HostFacts& host,
                         const CpuMeasurement& measured) {
    CauseTable table{threshold_ns, gaps, lost_ns, {}, std::nullopt, std::nullopt};
    std::uint64_t left = lost_ns;
    const auto add = [&](const std::string& name, CauseKind kind, Evidence evidence,
                         std::optional<std::uint64_t> ns, std::optional<std::uint64_t> count,
                         std::string detail) {
        std::optional<double> share;
        if (ns) {
            const std::uint64_t given = std::min(*ns, left);
            left -= given;
            share = share_of(given, lost_ns);
        }
        table.causes.push_back(
            {name, name, kind, evidence, ns, share, count, std::nullopt, std::move(detail), {}});
    };
    // The gaps the run was continued in hold its pauses, each measured whole.
    const PauseGaps& pause = measured.pause_in_gaps;
    if (pause.gaps > 0) {
        add("the run's pause (stopped, then continued)", CauseKind::own, Evidence::counted,
            pause.ns, pause.gaps, "the gaps in which the run was continued (SIGCONT)");
        table.causes.back().key = "pause";  // as when traced
    }
    // Pauses not found among the largest gaps are among what the counters leave.
    const bool paused = measured.paused_gaps > pause.gaps;
    const bool exact = host.kernel_config && host.kernel_config->irq_time_accounting;
    const std::uint64_t interrupts =
        seen.interrupts.total.value_or(0) + seen.softirqs.total.value_or(0);
    if (interrupts > 0 || (exact && seen.interrupt_ns.value_or(0) > 0)) {
        std::vector<std::string> sources;
        for (const IrqDelta* delta : {&seen.interrupts, &seen.softirqs}) {
            if (const std::string text = sources_text(*delta); !text.empty())
                sources.push_back(text);
        }
        std::string detail = common::join(sources, "; ");
        if (!exact) {
            detail += std::string(detail.empty() ? "" : "; ") +
                      "time unknown: this kernel does not account interrupt time "
                      "(IRQ_TIME_ACCOUNTING)";
        }
        add("interrupts and softirqs", CauseKind::interrupt, Evidence::counted,
            exact ? seen.interrupt_ns : std::nullopt, interrupts, detail);
    }
    if (seen.steal_ns && *seen.steal_ns > 0) {
        add("steal time", CauseKind::outside, Evidence::counted, seen.steal_ns, std::nullopt,
            "the hypervisor ran something else on the CPU; of the whole phase");
    }
    if (seen.run_queue_wait_ns && *seen.run_queue_wait_ns > 0) {
        add("run-queue wait (another task ran)", CauseKind::task, Evidence::counted,
            seen.run_queue_wait_ns, seen.involuntary_switches, "of the whole phase");
    }
    if (seen.throttling && seen.throttling->us > 0) {
        add("CPU throttling of tickprobe's cgroup", CauseKind::own, Evidence::counted,
            seen.throttling->us * 1000, seen.throttling->periods, "periods throttled");
    }
    if (seen.smis && *seen.smis > 0) {
        add("SMI", CauseKind::outside, Evidence::counted, std::nullopt, seen.smis,
            "system management interrupts; time unknown");
    }
    if (left > 0) {
        if (paused) {
            // No counter sees a stop: what they leave may be the pauses.
            add("unexplained", CauseKind::unexplained, Evidence::inferred, left, std::nullopt,
                std::string("the run's pauses (it was stopped, then continued), or time ") +
                    (on_virtual_machine(host) ? "outside the guest" : "in firmware or SMIs"));
        } else if (exact || interrupts == 0) {
            add(on_virtual_machine(host) ? outside_name(host) : "firmware or SMI",
                CauseKind::outside, Evidence::inferred, left, std::nullopt,
                "at most: what the counters leave unexplained, which may also hold kernel work "
                "that no counter sees");
        } else {
            add("unexplained", CauseKind::unexplained, Evidence::inferred, left, std::nullopt,
                std::string("interrupts, whose time this kernel does not account, or time ") +
                    (on_virtual_machine(host) ? "outside the guest" : "in firmware or SMIs"));
        }
    }
    sort_by_share(table.causes);
    return table;
}

// What the idle task's time before the thread ran stands for.
std::string leaving_idle_detail(const HostFacts& host, const CpuIdle& idle) {
    if (on_virtual_machine(host)) return "the vCPU was halted; the host resumed it";
    const IdleState* deepest = nullptr;
    for (const IdleState& state : idle.states) {
        if (!state.disabled) deepest = &state;
    }
    if (deepest == nullptr) return "";
    return "idle states up to " + deepest->name + " (exit latency " +
           format_duration(deepest->exit_latency_us * 1000) + ")";
}

std::vector<WakeupPart> wakeup_parts(const WakeupCauses& w, const HostFacts& host,
                                     const CpuIdle& idle) {
    const auto names_of = [](const std::vector<CauseShare>& causes) {
        std::vector<std::string> parts;
        for (std::size_t i = 0; i < causes.size() && i < 3; ++i) {
            parts.push_back(causes[i].name + " " + format_duration(causes[i].ns));
        }
        return common::join(parts, ", ");
    };
    std::vector<WakeupPart> parts{
        {"timer_delay", "the timer's expiry after the intended time", w.timer_delay_ns, 0.0, ""},
        {"own_timer", "tickprobe's own wake-up timer", w.own_timer_ns, 0.0, ""},
        {"leaving_idle", "leaving idle", w.leaving_idle_ns, 0.0, leaving_idle_detail(host, idle)},
        {"run_queue", "the wait on the run queue", w.run_queue_ns, 0.0,
         w.ran_instead.empty() ? "" : "instead ran " + names_of(w.ran_instead)},
        {"interrupts", "interrupts", w.interrupts_ns, 0.0, names_of(w.interrupts)},
        {"return", "the way back to the thread", w.return_ns, 0.0, ""},
        {"outside", "no event: outside the kernel", w.outside_ns, 0.0, ""},
    };
    for (WakeupPart& part : parts) part.share = share_of(part.ns, w.lost_ns);
    return parts;
}

}  // namespace

// Matches the threshold exactly and returns null where no table has it. The pointer goes into
// `causes.gaps`, so it holds only while that vector lives unchanged.
const CauseTable* gap_table(const Causes& causes, std::uint64_t threshold_ns) {
    const auto found = std::ranges::find(causes.gaps, threshold_ns, &CauseTable::threshold_ns);
    return found == causes.gaps.end() ? nullptr : &*found;
}

std::string_view evidence_name(Evidence evidence) {
    switch (evidence) {
        case Evidence::traced: return "traced";
        case Evidence::counted: return "counted";
        case Evidence::inferred: return "inferred";
    }
    // Reached only by a value that is none of the enumerators; it gets the weakest kind of
    // evidence.
    return "inferred";
}

std::string_view kind_name(CauseKind kind) {
    switch (kind) {
        case CauseKind::interrupt: return "interrupt";
        case CauseKind::task: return "task";
        case CauseKind::own: return "tickprobe";
        case CauseKind::outside: return "outside";
        case CauseKind::uncovered: return "uncovered";
        case CauseKind::unexplained: return "unexplained";
    }
    return "unexplained";
}

Causes summarize_causes(const RunFacts& facts, const CpuMeasurement& measured) {
    Causes causes;
    const Distribution& gaps = measured.gaps.gaps;
    if (measured.traced) {
        const Attributed& traced = *measured.traced;
        causes.method = Evidence::traced;
        const std::uint64_t lost = traced.lost_events;
        if (lost > 0) {
            causes.lost_share =
                static_cast<double>(lost) / static_cast<double>(lost + traced.events);
        }
        const bool paused = measured.paused_gaps > 0;
        causes.gaps = {traced_table(traced.gaps_1us, nullptr, paused),
                       traced_table(traced.gaps_10us, &measured.gaps, paused)};
        causes.largest = traced.largest;
        causes.latest = traced.latest;
        causes.tick = traced.tick;
        causes.late_wakeups = traced.wakeups.late;
        causes.late_lost_ns = traced.wakeups.lost_ns;
        if (traced.wakeups.late > 0) {
            causes.wakeup_parts = wakeup_parts(traced.wakeups, facts.host, measured.facts.cpuidle);
        }
        return causes;
    }
    causes.method = Evidence::counted;
    causes.not_traced = facts.not_traced;
    causes.gaps = {counted_table(kAllGapsNs, gaps.above_1us, gaps.above_1us_ns,
                                 measured.gap_interference, facts.host, measured),
                   counted_table(kLongGapsNs, gaps.above_10us, gaps.above_10us_ns,
                                 measured.gap_interference, facts.host, measured)};
    // Each periodic wake-up and each 1 ms sleep is one expiry of tickprobe's own timer.
    causes.own_timer_expiries =
        measured.wakeups.latencies.histogram.count() + measured.wakeups.sleeps_1ms;
    return causes;
}

namespace {

// The largest cause of the gaps at or above 10 µs, where one took time.
const CauseLine* main_line(const Causes& causes) {
    const CauseTable* table = gap_table(causes, kLongGapsNs);
    if (table == nullptr || table->lost_ns == 0) return nullptr;
    // The lines are sorted, so the first with a share and a time above zero is the largest. Lines
    // of unknown time are passed over: interrupts without accounting can never be the main cause,
    // however many were counted.
    for (const CauseLine& line : table->causes) {
        if (line.share && line.ns.value_or(0) > 0) return &line;
    }
    return nullptr;
}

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
    // Compares the printed texts, not the numbers, so bounds that differ by less than the shown
    // precision read as one figure instead of "between 21.0% and 21.0%".
    if (low != high) {
        text += ", up to " + high + " with the time inside them that no event covers";
        if (on_virtual_machine(host))
            text += " (exits taken inside handlers, such as timer re-arm and EOI, fall there)";
    }
    return text;
}

}  // namespace

// Goes by kind alone, whatever the evidence: counted steal time and an inferred remainder qualify
// as well as traced time.
bool outside_dominates(const Causes& causes) {
    const CauseLine* top = main_line(causes);
    return top != nullptr && top->kind == CauseKind::outside;
}

// Words the main cause by how it is known: counted and inferred lines are handled first, so what
// follows them deals with traced lines. Empty where no cause took a known time.
std::string main_gap_cause(const Causes& causes, const HostFacts& host) {
    const CauseLine* top_line = main_line(causes);
    if (top_line == nullptr) return "";
    const CauseTable& table = *gap_table(causes, kLongGapsNs);  // main_line found it
    const CauseLine& top = *top_line;
    const std::string evidence(evidence_name(top.evidence));
    // A counter covers the whole phase, not the gaps: its figure is set
    // beside theirs, never given as their share.
    if (top.evidence == Evidence::counted) {
        return "of what the counters saw during the gap phase, " + top.name +
               " took most: " + format_duration(top.ns.value_or(0)) + " (counted), against " +
               format_duration(table.lost_ns) + " lost in gaps ≥ 10 µs";
    }
    if (top.evidence == Evidence::inferred) {
        const std::string share = format_rough_percent(top.share.value_or(0.0));
        // The inferred lines from counted_table are of two kinds, unexplained and outside. This
        // one takes the first, whose detail already names the candidates; the text below is for
        // the second.
        if (top.kind == CauseKind::unexplained) {
            return share +
                   " of the time lost in gaps ≥ 10 µs is left unexplained by the counters: " +
                   top.detail + " (inferred)";
        }
        return "at most " + share +
               " of the time lost in gaps ≥ 10 µs is left unexplained by the counters, "
               "inferred to be " +
               (on_virtual_machine(host) ? "outside the guest kernel (hypervisor, " +
                                               host.hypervisor.value_or("") + ", inferred)"
                                         : "outside the kernel (" + top.name + ", inferred)") +
               (on_virtual_machine(host) ? "; no setting inside this guest removes it"
                                         : "; no kernel setting removes it");
    }
    if (top.kind == CauseKind::outside) {
        return outside_range_text(table, host) + (on_virtual_machine(host)
                                                      ? "; no setting inside this guest removes it"
                                                      : "; no kernel setting removes it");
    }
    // Time in no event's span may partly lie outside the kernel, so the sentence adds the range to
    // the plain share.
    if (top.kind == CauseKind::uncovered) {
        return format_percent(top.share.value_or(0.0)) +
               " of the time lost in gaps ≥ 10 µs lay in no event's span (uncovered, traced); " +
               outside_range_text(table, host);
    }
    return format_percent(top.share.value_or(0.0)) + " of the time lost in gaps ≥ 10 µs went to " +
           (top.kind == CauseKind::task ? "another task, " : "") + top.name + " (" + evidence + ")";
}

std::string main_wakeup_cause(const Causes& causes) {
    if (causes.wakeup_parts.empty()) return "";
    // On a tie the part listed first in wakeup_parts wins. The check for zero below covers late
    // wake-ups whose parts are all zero, where the first part would otherwise be named as the
    // cause.
    const auto top = std::ranges::max_element(causes.wakeup_parts, {}, &WakeupPart::ns);
    if (top->ns == 0) return "";
    return format_percent(top->share) + " of the latency of the " +
           std::to_string(causes.late_wakeups) + " wake-ups later than 10 µs was " + top->name +
           " (" + (top->detail.empty() ? "" : top->detail + ", ") + "traced)";
}

namespace {

// The share of the lost time from which a cause gets its own hint.
constexpr double kMaterialShare = 0.10;

// False both for an option that is off and for a configuration that could not be read; a caller
// that must tell the two apart has to test `kernel_config` itself, as tick_hint does.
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

// What to change for one cause on `cpu`; empty where the rule's hint stands.
std::string hint_for(const CauseLine& top, const HostFacts& host, int cpu) {
    const std::string c = std::to_string(cpu);
    const std::string& key = top.key;
    switch (top.kind) {
        case CauseKind::outside: return "";  // the rule's hint for it stands
        case CauseKind::own:
            // Its helpers run on an unmeasured CPU while there is one: here
            // every CPU the run may use was measured.
            if (top.evidence != Evidence::traced) return "";
            return top.name + " ran on " + cpu_words({cpu}) +
                   ", as every CPU this run may use was measured: leave one out of --cpus, "
                   "and tickprobe's helpers run there";
        case CauseKind::unexplained:
            return "trace the causes: run as root, or with the rights that tracefs asks for "
                   "(CAP_SYS_ADMIN, or write access to a mounted /sys/kernel/tracing), and "
                   "without --no-trace";
        case CauseKind::uncovered: return on_virtual_machine(host) ? std::string(kOutsideHint) : "";
        case CauseKind::task:
            if (top.evidence == Evidence::counted) {  // the counters name no task
                return "another task took " + cpu_words({cpu}) +
                       ", which the counters do not name: trace the run to name it (as root, "
                       "without --no-trace), then move it off " +
                       cpu_words({cpu}) + ", or isolate " + cpu_words({cpu}) +
                       " (isolcpus=domain," + c + ")";
            }
            if (key.starts_with("kworker/")) {
                return "kernel work queued on " + cpu_words({cpu}) + " (" + top.name +
                       "): keep it out of /sys/devices/virtual/workqueue/cpumask and isolate it "
                       "(isolcpus=domain," +
                       c + ")";
            }
            if (key.starts_with("ksoftirqd/")) {
                return "softirqs ran in " + top.name +
                       ": see which interrupts raise them in the "
                       "table above and move those off " +
                       cpu_words({cpu});
            }
            if (key == "another tickprobe run") {
                return "another tickprobe run shared " + cpu_words({cpu}) +
                       ": measure one run at a time on a CPU";
            }
            return "move " + top.name + " off " + cpu_words({cpu}) +
                   " (taskset -a -p with a list without " + c +
                   ", or a cpuset that leaves it out), or isolate " + cpu_words({cpu}) +
                   " (isolcpus=domain," + c + ")";
        case CauseKind::interrupt: break;
    }
    if (key.starts_with("irq ")) {
        const std::string number = key.substr(4, key.find(' ', 4) - 4);
        return "move " + top.name + " off " + cpu_words({cpu}) + ": write a list without " + c +
               " to /proc/irq/" + number +
               "/smp_affinity_list; where the kernel manages it (the file is read-only), "
               "isolcpus=managed_irq," +
               c + " keeps it off";
    }
    if (key == "softirq NET_RX" || key == "softirq NET_TX") {
        return "network softirqs: move the network device's interrupts off " + cpu_words({cpu}) +
               " (/proc/irq/N/smp_affinity_list) and leave " + cpu_words({cpu}) +
               " out of its RPS/XPS masks (/sys/class/net/DEV/queues/*/rps_cpus, xps_cpus)";
    }
    if (key == "softirq RCU") {
        return built(host, &KernelConfig::rcu_nocb_cpu)
                   ? "move RCU callbacks off " + cpu_words({cpu}) + ": rcu_nocbs=" + c
                   : "RCU callbacks ran here; a kernel built with RCU_NOCB_CPU can move them "
                     "(rcu_nocbs=" +
                         c + ")";
    }
    if (key == "CAL") {
        return "function-call IPIs (CAL) come from other CPUs; when another process switches "
               "kernel code (tracing, static keys), every CPU gets them: see the tracing "
               "instances that are not tickprobe's in Causes";
    }
    if (key == "LOC" || key.starts_with("hrtimer tick_") || key == "softirq TIMER" ||
        key == "softirq SCHED" || key == "softirq HRTIMER") {
        return tick_hint(host, cpu);
    }
    return "";
}

}  // namespace

std::string gap_cause_hint(const Causes& causes, const HostFacts& host, int cpu) {
    const CauseLine* top = main_line(causes);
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
    for (const CauseLine& line : gap_table(causes, kLongGapsNs)->causes) {
        if (line.share.value_or(0.0) < kMaterialShare || line.ns.value_or(0) == 0) continue;
        add(line.kind == CauseKind::outside ? host_side : hint_for(line, host, cpu));
    }
    // Below that, the main cause's change still stands.
    if (hints.empty()) add(top->kind == CauseKind::outside ? "" : hint_for(*top, host, cpu));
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
