#include "probe/causes.hpp"

#include "common/text.hpp"
#include "probe/report/units.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

double share_of(std::uint64_t ns, std::uint64_t lost) {
    return lost == 0 ? 0.0 : std::min(1.0, static_cast<double>(ns) / static_cast<double>(lost));
}

// Most time first; ties by name, so that the order never depends on the sort.
void sort_by_time(std::vector<CauseLine>& lines) {
    std::ranges::sort(lines, [](const CauseLine& a, const CauseLine& b) {
        return a.ns != b.ns ? a.ns > b.ns : a.name < b.name;
    });
}

CauseTable traced_table(const GapCauses& gaps) {
    CauseTable table{gaps.threshold_ns, gaps.gaps, gaps.lost_ns, {}};
    for (const CauseShare& cause : gaps.causes) {
        std::vector<std::string> inside;
        inside.reserve(cause.within.size());
        for (const auto& [name, ns] : cause.within) {
            inside.push_back(name + " " + format_duration(ns));
        }
        table.causes.push_back(
            {cause.name, cause.kind, Evidence::traced, cause.ns, share_of(cause.ns, gaps.lost_ns),
             cause.windows, cause.largest_ns,
             inside.empty() ? "" : "with " + common::join(inside, ", ") + " inside"});
    }
    return table;
}

std::string sources_text(const IrqDelta& delta) {
    std::vector<std::string> parts;
    parts.reserve(delta.largest.size());
    for (const IrqSource& source : delta.largest) {
        parts.push_back(std::to_string(source.count) + " " + source.name);
    }
    return common::join(parts, ", ");
}

// What the counters of the gap phase explain, and the rest as a lower bound.
CauseTable counted_table(std::uint64_t threshold_ns, std::uint64_t gaps, std::uint64_t lost_ns,
                         const Interference& seen, const HostFacts& host) {
    CauseTable table{threshold_ns, gaps, lost_ns, {}};
    const auto add = [&](std::string name, CauseKind kind, std::uint64_t ns,
                         std::optional<std::uint64_t> count, std::string detail) {
        table.causes.push_back({std::move(name), kind, Evidence::counted, ns, share_of(ns, lost_ns),
                                count, std::nullopt, std::move(detail)});
    };
    std::uint64_t explained = 0;
    if (seen.run_queue_wait_ns && *seen.run_queue_wait_ns > 0) {
        add("run-queue wait (another task ran)", CauseKind::task, *seen.run_queue_wait_ns,
            seen.involuntary_switches, "of the whole phase");
        explained += *seen.run_queue_wait_ns;
    }
    if (seen.steal_ns && *seen.steal_ns > 0) {
        add("steal time", CauseKind::outside, *seen.steal_ns, std::nullopt,
            "the hypervisor ran something else on the CPU; of the whole phase");
        explained += *seen.steal_ns;
    }
    if (seen.throttling && seen.throttling->us > 0) {
        add("CPU throttling of tickprobe's cgroup", CauseKind::own, seen.throttling->us * 1000,
            seen.throttling->periods, "periods throttled");
        explained += seen.throttling->us * 1000;
    }
    const std::uint64_t interrupts =
        seen.interrupts.total.value_or(0) + seen.softirqs.total.value_or(0);
    if (interrupts > 0 || seen.interrupt_ns.value_or(0) > 0) {
        std::vector<std::string> sources;
        for (const IrqDelta* delta : {&seen.interrupts, &seen.softirqs}) {
            if (const std::string text = sources_text(*delta); !text.empty())
                sources.push_back(text);
        }
        add("interrupts and softirqs", CauseKind::interrupt, seen.interrupt_ns.value_or(0),
            interrupts, common::join(sources, "; "));
        explained += seen.interrupt_ns.value_or(0);
    }
    if (seen.smis && *seen.smis > 0) {
        add("SMI", CauseKind::outside, 0, seen.smis, "system management interrupts");
    }
    if (lost_ns > explained) {
        // A lower bound only where interrupt time is accounted exactly;
        // else the interrupts may hold some of it.
        const bool exact = host.kernel_config && host.kernel_config->irq_time_accounting;
        const bool vm = host.hypervisor && *host.hypervisor != "none";
        table.causes.push_back(
            {vm ? outside_name(host) : "firmware, SMI or untraced kernel work", CauseKind::outside,
             Evidence::inferred, lost_ns - explained, share_of(lost_ns - explained, lost_ns),
             std::nullopt, std::nullopt,
             exact || interrupts == 0
                 ? "what the counters leave unexplained, at least"
                 : "what the counters leave unexplained; this kernel does not account interrupt "
                   "time exactly (IRQ_TIME_ACCOUNTING), so some of it may be the interrupts'"});
    }
    sort_by_time(table.causes);
    return table;
}

std::vector<WakeupPart> wakeup_parts(const WakeupCauses& w) {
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

std::string_view evidence_name(Evidence evidence) {
    switch (evidence) {
        case Evidence::traced: return "traced";
        case Evidence::counted: return "counted";
        case Evidence::inferred: return "inferred";
    }
    return "inferred";
}

std::string_view kind_name(CauseKind kind) {
    switch (kind) {
        case CauseKind::interrupt: return "interrupt";
        case CauseKind::task: return "task";
        case CauseKind::own: return "tickprobe";
        case CauseKind::outside: return "outside";
    }
    return "outside";
}

Causes summarize_causes(const ProbeResults& results) {
    Causes causes;
    const Distribution& gaps = results.gaps.gaps;
    if (results.traced) {
        const Attributed& traced = *results.traced;
        causes.method = Evidence::traced;
        const std::uint64_t lost = traced.lost_events;
        if (lost > 0) {
            causes.lost_share =
                static_cast<double>(lost) / static_cast<double>(lost + traced.events);
        }
        causes.gaps = {traced_table(traced.gaps_1us), traced_table(traced.gaps_10us)};
        causes.largest = traced.largest;
        causes.late_wakeups = traced.wakeups.late;
        causes.late_lost_ns = traced.wakeups.lost_ns;
        if (traced.wakeups.late > 0) causes.wakeup_parts = wakeup_parts(traced.wakeups);
        return causes;
    }
    causes.method = Evidence::counted;
    causes.not_traced = results.not_traced;
    causes.gaps = {counted_table(1'000, gaps.above_1us, gaps.above_1us_ns, results.gap_interference,
                                 results.host),
                   counted_table(10'000, gaps.above_10us, gaps.above_10us_ns,
                                 results.gap_interference, results.host)};
    // Each periodic wake-up and each 1 ms sleep is one expiry of tickprobe's own timer.
    causes.own_timer_expiries =
        results.wakeups.latencies.histogram.count() + results.wakeups.sleeps_1ms;
    return causes;
}

bool outside_dominates(const Causes& causes) {
    if (causes.gaps.size() < 2 || causes.gaps[1].causes.empty()) return false;
    const CauseLine& top = causes.gaps[1].causes.front();
    return top.kind == CauseKind::outside && top.ns > 0;
}

std::string main_gap_cause(const Causes& causes, const HostFacts& host) {
    if (causes.gaps.size() < 2 || causes.gaps[1].causes.empty() || causes.gaps[1].lost_ns == 0) {
        return "";
    }
    const CauseTable& table = causes.gaps[1];
    const CauseLine& top = table.causes.front();
    if (top.ns == 0) return "";
    const std::string evidence(evidence_name(top.evidence));
    const bool vm = host.hypervisor && *host.hypervisor != "none";
    // A counter covers the whole phase, not the gaps: its figure is set
    // beside theirs, never given as their share.
    if (top.evidence == Evidence::counted) {
        return "of what the counters saw during the gap phase, " + top.name +
               " took most: " + format_duration(top.ns) + " (counted), against " +
               format_duration(table.lost_ns) + " lost in gaps ≥ 10 µs";
    }
    std::string text = format_percent(top.share) + " of the time lost in gaps ≥ 10 µs ";
    if (top.kind != CauseKind::outside) {
        return text + "went to " + (top.kind == CauseKind::task ? "another task, " : "") +
               top.name + " (" + evidence + ")";
    }
    if (top.evidence == Evidence::inferred) {
        text += "is left unexplained by the counters: inferred to be ";
        text += vm ? "outside the guest kernel (hypervisor, " + *host.hypervisor + ", inferred)"
                   : "outside the kernel (" + top.name + ", inferred)";
    } else {
        text += vm ? "was outside the guest kernel (hypervisor, " + *host.hypervisor + ", traced)"
                   : "was outside the kernel (" + top.name + ", traced)";
    }
    return text +
           (vm ? "; no setting inside this guest removes it" : "; no kernel setting removes it");
}

std::string main_wakeup_cause(const Causes& causes) {
    if (causes.wakeup_parts.empty()) return "";
    const auto top = std::ranges::max_element(causes.wakeup_parts, {}, &WakeupPart::ns);
    if (top->ns == 0) return "";
    return format_percent(top->share) + " of the latency of the " +
           std::to_string(causes.late_wakeups) + " wake-ups later than 10 µs was " + top->name +
           " (" + (top->detail.empty() ? "" : top->detail + ", ") + "traced)";
}

}  // namespace tickprobe
