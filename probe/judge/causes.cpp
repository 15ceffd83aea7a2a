#include "probe/judge/causes.hpp"

#include "common/text.hpp"
#include "probe/base/units.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

double share_of(std::uint64_t ns, std::uint64_t lost) {
    return lost == 0 ? 0.0 : std::min(1.0, static_cast<double>(ns) / static_cast<double>(lost));
}

// A line of `name` (its key too), with its time and share where known.
CauseLine named_line(std::string name, CauseKind kind, Evidence evidence,
                     std::optional<std::uint64_t> ns, std::uint64_t lost_ns) {
    CauseLine line;
    line.key = name;
    line.name = std::move(name);
    line.kind = kind;
    line.evidence = evidence;
    line.ns = ns;
    if (ns) line.share = share_of(*ns, lost_ns);
    return line;
}

// Largest share first, lines of unknown time last; ties by name, so that
// the order never depends on the sort.
void sort_by_share(std::vector<CauseLine>& lines) {
    std::ranges::sort(lines, [](const CauseLine& a, const CauseLine& b) {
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
    if (gaps.slice_ns == 0 || n == 0) return {};
    std::vector<std::uint64_t> out(n, 0);
    for (std::size_t i = 0; i < cause.slices.size(); ++i) {
        const std::uint64_t at = gaps.origin_ns + i * gaps.slice_ns;
        const std::uint64_t offset = at > phase.start_ns ? at - phase.start_ns : 0;
        out[std::min<std::uint64_t>(offset / phase.stretches.width_ns, n - 1)] += cause.slices[i];
    }
    return out;
}

// The idle task in a gap of the spinning thread is no other task: the
// thread was not runnable. (A gap that held the run's pause is the pause's
// whole, whatever ran in it.)
void name_the_idle_task(CauseLine& line) {
    if (line.kind != CauseKind::task || line.key != "idle") return;
    line.kind = CauseKind::own;
    line.name = "the measuring thread not runnable (the idle task ran)";
}

CauseTable traced_table(const GapCauses& gaps, const GapResult* phase) {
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
        CauseLine& line = table.causes.emplace_back(
            named_line(cause.name, cause.kind, Evidence::traced, cause.ns, gaps.lost_ns));
        line.key = cause.key;
        line.count = cause.windows;
        line.largest_ns = cause.largest_ns;
        line.detail = std::move(detail);
        if (phase != nullptr) line.stretch_ns = by_stretch(cause, gaps, *phase);
        line.owned_uncovered_ns = cause.owned_uncovered_ns;
        name_the_idle_task(line);
        if (cause.kind == CauseKind::own && cause.key == "pause") {
            line.detail =
                "the measuring thread was stopped, then continued (SIGCONT): whatever ran on the "
                "CPU meanwhile is the pause's";
        }
    }
    sort_by_share(table.causes);
    table.outside_low = share_of(outside, gaps.lost_ns);
    table.outside_high = share_of(outside + uncovered, gaps.lost_ns);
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

// A counter of the gap phase, read over the whole phase.
struct PhaseCounter {
    std::string name;
    CauseKind kind = CauseKind::interrupt;
    std::optional<std::uint64_t> ns;  // unknown where the kernel does not account it
    std::optional<std::uint64_t> count;
    std::string detail;
    // Each of its `count` events fell in a gap of its own: a switch away
    // from the thread ends only when the thread runs again.
    bool one_gap_each = false;
    // Its time is known over the whole phase but given no share of the gaps.
    bool phase_only = false;
};

// The counters that saw the gap phase, in the order they are given time.
// Interrupt time is known only where the kernel accounts it
// (IRQ_TIME_ACCOUNTING).
std::vector<PhaseCounter> phase_counters(const Interference& seen, bool exact) {
    std::vector<PhaseCounter> counters;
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
        counters.push_back({"interrupts and softirqs", CauseKind::interrupt,
                            exact ? seen.interrupt_ns : std::nullopt, interrupts, detail});
    }
    if (seen.steal_ns && *seen.steal_ns > 0) {
        counters.push_back({"steal time", CauseKind::outside, seen.steal_ns, std::nullopt,
                            "the hypervisor ran something else on the CPU"});
    }
    // These two are read in ticks: what they certainly took is a tick less.
    for (PhaseCounter& counter : counters) {
        if (seen.tick_ns == 0 || !counter.ns) continue;
        const std::uint64_t read = *counter.ns;
        counter.ns = certain_ns(read, seen.tick_ns);
        counter.detail += std::string(counter.detail.empty() ? "" : "; ") + format_duration(read) +
                          " read in ticks of " + format_duration(seen.tick_ns) + ", so at least " +
                          format_duration(*counter.ns);
    }
    if (seen.run_queue_wait_ns && *seen.run_queue_wait_ns > 0) {
        const std::uint64_t wait = *seen.run_queue_wait_ns;
        const std::uint64_t switches = seen.involuntary_switches;
        PhaseCounter& counter = counters.emplace_back(std::string(kRunQueueWaitName),
                                                      CauseKind::task, wait, switches, "", true);
        if (waits_are_short(wait, switches)) {
            counter.phase_only = true;
            counter.detail =
                format_duration(wait) + " of run-queue wait in the phase, " +
                (switches == 0 ? std::string("with no switch counted")
                               : format_duration(wait / switches) + " a switch on average") +
                ": a switch's own cost (and, under a hypervisor, the exits it "
                "brings) may be most of waits so short, so they are given no "
                "share of the gaps";
        }
    }
    if (seen.throttling && seen.throttling->us > 0) {
        counters.push_back({"CPU throttling of tickprobe's cgroup", CauseKind::own,
                            seen.throttling->us * 1000, seen.throttling->periods,
                            "periods throttled"});
    }
    if (seen.smis && *seen.smis > 0) {
        counters.push_back({"SMI", CauseKind::outside, std::nullopt, seen.smis,
                            "system management interrupts; time unknown"});
    }
    return counters;
}

// Each counter's time in all gaps of 1 µs or more, each nanosecond once: a
// switch, a steal or an interrupt leaves the thread a gap of that length,
// so a counter's time lies there, up to what the counters before it left.
std::vector<std::optional<std::uint64_t>> times_in_gaps(const std::vector<PhaseCounter>& counters,
                                                        std::uint64_t lost_ns) {
    std::vector<std::optional<std::uint64_t>> given;
    std::uint64_t left = lost_ns;
    for (const PhaseCounter& counter : counters) {
        if (const std::optional<std::uint64_t>& ns = counter.ns; ns && !counter.phase_only) {
            const std::uint64_t in_gaps = std::min(*ns, left);
            given.emplace_back(in_gaps);
            left -= in_gaps;
        } else {
            given.emplace_back();
        }
    }
    return given;
}

// The line for what the counters leave of a table's lost time: unexplained,
// or, where interrupt time is known, at most time outside the kernel.
CauseLine rest_line(std::uint64_t left, std::uint64_t lost_ns, const HostFacts& host, bool exact,
                    bool interrupts, bool paused, const PhaseCounter* waited) {
    const std::string where =
        on_virtual_machine(host) ? "outside the guest" : "in firmware or SMIs";
    CauseLine line =
        named_line("unexplained", CauseKind::unexplained, Evidence::inferred, left, lost_ns);
    if (paused) {
        // No counter sees a stop: what they leave may be the pauses.
        line.detail = "the run's pauses (it was stopped, then continued), or time " + where;
    } else if (waited != nullptr) {
        // The short waits lie here, with the switches' cost: neither is known apart.
        line.detail = "it holds the run-queue wait (" + format_duration(waited->ns.value_or(0)) +
                      " in the phase, over " + std::to_string(waited->count.value_or(0)) +
                      (waited->count == 1U ? " switch" : " switches") +
                      "): other tasks' time and the cost of the switches to them, "
                      "which no counter tells apart from time " +
                      where;
    } else if (exact || !interrupts) {
        line.name = line.key = on_virtual_machine(host) ? outside_name(host) : "firmware or SMI";
        line.kind = CauseKind::outside;
        line.detail =
            "at most: what the counters leave unexplained, which may also hold kernel work that "
            "no counter sees";
    } else {
        line.detail = "interrupts, whose time this kernel does not account, or time " + where;
    }
    return line;
}

// What the counters of the gap phase explain of the gaps at or above a
// threshold, never more than the table holds. The pause is measured in its
// gaps. In all gaps of 1 µs or more a counter's time is counted; the
// counters cannot split it by the gaps' length, so the longer gaps are
// given the part of it in proportion to their share of that lost time, and
// that is inferred.
CauseTable counted_table(const Distribution& gaps, std::uint64_t threshold_ns,
                         const HostFacts& host, const CpuMeasurement& measured) {
    const bool all = threshold_ns <= kAllGapsNs;
    const std::uint64_t lost_ns = all ? gaps.above_1us_ns : gaps.above_10us_ns;
    CauseTable table;
    table.threshold_ns = threshold_ns;
    table.gaps = all ? gaps.above_1us : gaps.above_10us;
    table.lost_ns = lost_ns;
    const PauseGaps& pause = measured.pause_in_gaps;
    const std::uint64_t paused_ns = std::min(pause.ns, lost_ns);
    if (pause.gaps > 0) {
        CauseLine& line = table.causes.emplace_back(
            named_line(kPauseName, CauseKind::own, Evidence::counted, paused_ns, lost_ns));
        line.key = "pause";  // as when traced
        line.count = pause.gaps;
        line.detail = "the gaps in which the run was continued (SIGCONT)";
    }
    const Interference& seen = measured.gap_interference;
    const bool exact = host.kernel_config && host.kernel_config->irq_time_accounting;
    const std::vector<PhaseCounter> counters = phase_counters(seen, exact);
    const std::uint64_t all_left = gaps.above_1us_ns - std::min(pause.ns, gaps.above_1us_ns);
    std::uint64_t left = lost_ns - paused_ns;
    const GapTotals totals{gaps.above_1us, gaps.above_1us_ns, gaps.above_10us, gaps.above_10us_ns};
    const std::vector<std::optional<std::uint64_t>> given = times_in_gaps(counters, all_left);
    for (std::size_t i = 0; i < counters.size(); ++i) {
        const PhaseCounter& counter = counters[i];
        CauseLine line =
            named_line(counter.name, counter.kind, Evidence::counted, std::nullopt, lost_ns);
        line.count = counter.count;
        line.detail = counter.detail;
        line.phase_ns = counter.ns;
        if (counter.ns && !counter.phase_only) {
            line.detail += std::string(line.detail.empty() ? "" : "; ") +
                           format_duration(*counter.ns) + " in the whole phase";
        }
        if (const std::optional<std::uint64_t>& time = given[i]) {
            std::uint64_t ns = *time;
            if (!all) {
                const LongGapsPart part = long_gaps_part(
                    ns, totals, paused_ns,
                    counter.one_gap_each ? counter.count : std::optional<std::uint64_t>());
                line.evidence = Evidence::inferred;
                line.detail += part.held ? "; its part in these gaps inferred: at least what the "
                                           "shorter gaps cannot hold, one switch each"
                                         : "; its part in these gaps inferred from its share of "
                                           "all gaps ≥ 1 µs";
                ns = std::min(part.ns, left);
            }
            left -= ns;
            line.ns = ns;
            line.share = share_of(ns, lost_ns);
        }
        table.causes.push_back(std::move(line));
    }
    if (left > 0) {
        // Pauses not found among the largest gaps are among what the counters leave.
        const bool interrupts =
            seen.interrupts.total.value_or(0) + seen.softirqs.total.value_or(0) > 0;
        const auto waited = std::ranges::find_if(
            counters, [](const PhaseCounter& counter) { return counter.phase_only; });
        table.causes.push_back(rest_line(left, lost_ns, host, exact, interrupts,
                                         measured.paused_gaps > pause.gaps,
                                         waited == counters.end() ? nullptr : &*waited));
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
        {kWakeupPartIds[0], "the timer's expiry after the intended time", w.timer_delay_ns, 0.0,
         ""},
        {kWakeupPartIds[1], "tickprobe's own wake-up timer", w.own_timer_ns, 0.0, ""},
        {kWakeupPartIds[2], "leaving idle", w.leaving_idle_ns, 0.0,
         leaving_idle_detail(host, idle)},
        {kWakeupPartIds[3], "the wait on the run queue", w.run_queue_ns, 0.0,
         w.ran_instead.empty() ? "" : "instead ran " + names_of(w.ran_instead)},
        {kWakeupPartIds[4], "interrupts", w.interrupts_ns, 0.0, names_of(w.interrupts)},
        {kWakeupPartIds[5], "the way back to the thread", w.return_ns, 0.0, ""},
        {kWakeupPartIds[6], "no event: outside the kernel", w.outside_ns, 0.0, ""},
    };
    for (WakeupPart& part : parts) part.share = share_of(part.ns, w.lost_ns);
    return parts;
}

// The traced causes with time outside the kernel named for the host, as
// attribution, which does not know it, cannot.
Attributed named_outside(Attributed a, const std::string& name) {
    const auto rename_spans = [&](Timeline& timeline) {
        for (TimelineSpan& span : timeline.spans) {
            if (span.kind == CauseKind::outside) span.name = name;
        }
    };
    for (GapCauses* table : {&a.gaps_1us, &a.gaps_10us}) {
        for (CauseShare& cause : table->causes) {
            if (cause.kind == CauseKind::outside) cause.name = name;
        }
    }
    for (AttributedGap& gap : a.largest) {
        if (gap.cause == kOutsideName) gap.cause = name;
        rename_spans(gap.timeline);
    }
    for (AttributedWakeup& wakeup : a.latest) rename_spans(wakeup.timeline);
    return a;
}

}  // namespace

LongGapsPart long_gaps_part(std::uint64_t ns, const GapTotals& totals, std::uint64_t pause_ns,
                            std::optional<std::uint64_t> one_gap_events) {
    const std::uint64_t all = totals.lost_ns - std::min(pause_ns, totals.lost_ns);
    const std::uint64_t longer = totals.long_ns - std::min(pause_ns, totals.long_ns);
    const double part = all == 0 ? 0.0 : static_cast<double>(longer) / static_cast<double>(all);
    const auto share = static_cast<std::uint64_t>(static_cast<double>(ns) * part);
    if (!one_gap_events) return {share, false};
    // The shorter gaps hold at most one event's time each, at most 10 µs.
    const std::uint64_t short_gaps = totals.gaps - std::min(totals.long_gaps, totals.gaps);
    const std::uint64_t short_ns = totals.lost_ns - std::min(totals.long_ns, totals.lost_ns);
    const std::uint64_t fits =
        std::min(short_ns, std::min(*one_gap_events, short_gaps) * kLongGapsNs);
    const std::uint64_t held = ns > fits ? ns - fits : 0;
    return held > share ? LongGapsPart{held, true} : LongGapsPart{share, false};
}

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
    return "inferred";
}

namespace {

constexpr std::pair<CauseKind, std::string_view> kKindNames[] = {
    {CauseKind::interrupt, "interrupt"}, {CauseKind::task, "task"},
    {CauseKind::own, "tickprobe"},       {CauseKind::outside, "outside"},
    {CauseKind::uncovered, "uncovered"}, {CauseKind::unexplained, "unexplained"},
};

}  // namespace

std::string_view kind_name(CauseKind kind) {
    const auto* const found =
        std::ranges::find(kKindNames, kind, &std::pair<CauseKind, std::string_view>::first);
    return found == std::end(kKindNames) ? "unexplained" : found->second;
}

std::optional<Evidence> evidence_named(std::string_view name) {
    for (const Evidence e : {Evidence::traced, Evidence::counted, Evidence::inferred}) {
        if (evidence_name(e) == name) return e;
    }
    return std::nullopt;
}

std::optional<CauseKind> kind_named(std::string_view name) {
    const auto* const found =
        std::ranges::find(kKindNames, name, &std::pair<CauseKind, std::string_view>::second);
    if (found == std::end(kKindNames)) return std::nullopt;
    return found->first;
}

Causes summarize_causes(const RunFacts& facts, const CpuMeasurement& measured) {
    Causes causes;
    const Distribution& gaps = measured.gaps.gaps;
    if (measured.traced) {
        const Attributed traced = named_outside(*measured.traced, outside_name(facts.host));
        causes.method = Evidence::traced;
        const std::uint64_t lost = traced.lost_events;
        if (lost > 0) {
            causes.lost_share =
                static_cast<double>(lost) / static_cast<double>(lost + traced.events);
        }
        causes.gaps = {traced_table(traced.gaps_1us, nullptr),
                       traced_table(traced.gaps_10us, &measured.gaps)};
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
    causes.gaps = {counted_table(gaps, kAllGapsNs, facts.host, measured),
                   counted_table(gaps, kLongGapsNs, facts.host, measured)};
    // Each periodic wake-up and each 1 ms sleep is one expiry of tickprobe's own timer.
    causes.own_timer_expiries =
        measured.wakeups.latencies.histogram.count() + measured.wakeups.sleeps_1ms;
    return causes;
}

std::vector<std::pair<double, const CauseLine*>> cause_weights(const CauseTable& table) {
    std::uint64_t owned = 0;
    for (const CauseLine& line : table.causes) owned += line.owned_uncovered_ns;
    const auto lost = static_cast<double>(std::max<std::uint64_t>(table.lost_ns, 1));
    std::vector<std::pair<double, const CauseLine*>> weights;
    for (const CauseLine& line : table.causes) {
        if (line.ns.value_or(0) == 0) continue;
        double weight =
            line.share.value_or(0.0) + static_cast<double>(line.owned_uncovered_ns) / lost;
        if (line.kind == CauseKind::uncovered) {
            weight = std::max(0.0, weight - static_cast<double>(owned) / lost);
        }
        weights.emplace_back(weight, &line);
    }
    // The lines are in the table's order, so their addresses keep it.
    std::ranges::sort(weights, [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    return weights;
}

const CauseLine* main_gap_line(const Causes& causes) {
    const CauseTable* table = gap_table(causes, kLongGapsNs);
    if (table == nullptr || table->lost_ns == 0) return nullptr;
    for (const auto& [weight, line] : cause_weights(*table)) {
        if (line->share) return line;
    }
    return nullptr;
}

std::string main_gap_name(const Causes& causes) {
    const CauseLine* top = main_gap_line(causes);
    if (top == nullptr) return "-";
    return top->name + " (" + std::string(evidence_name(top->evidence)) + ")";
}

std::string owned_words(const CauseLine& line, const CauseTable& table) {
    const auto lost = static_cast<double>(std::max<std::uint64_t>(table.lost_ns, 1));
    if (line.kind == CauseKind::uncovered) {
        std::uint64_t owned = 0;
        for (const CauseLine& other : table.causes) owned += other.owned_uncovered_ns;
        if (owned == 0 || line.ns.value_or(0) == 0) return "";
        return format_percent(static_cast<double>(owned) / static_cast<double>(*line.ns)) +
               " of it inside the gaps of the causes that own it, whose handling costs it";
    }
    if (line.owned_uncovered_ns == 0) return "";
    const double owned = static_cast<double>(line.owned_uncovered_ns) / lost;
    const double whole = line.share.value_or(0.0) + owned;
    return "with the uncovered time inside its gaps, which its handling costs: " +
           format_percent(whole) + " of the time lost, of which " + format_percent(owned / whole) +
           " uncovered";
}

std::string row_detail(const CauseLine& line, const CauseTable& table) {
    const std::string owned = owned_words(line, table);
    if (owned.empty()) return line.detail;
    return line.detail.empty() ? owned : line.detail + "; " + owned;
}

bool waits_are_short(std::uint64_t wait_ns, std::uint64_t switches) {
    return switches == 0 || wait_ns / switches < kShortestSharedWaitNs;
}

std::string row_time(const CauseLine& line) {
    if (line.ns) return format_duration(*line.ns);
    if (line.phase_ns) return format_duration(*line.phase_ns) + " in the phase";
    return "time unknown";
}

std::string outside_name(const HostFacts& host) {
    if (on_virtual_machine(host)) {
        return "hypervisor (" + host.hypervisor.value_or("") + ")";
    }
    return "firmware or SMI";
}

bool outside_dominates(const Causes& causes) {
    const CauseLine* top = main_gap_line(causes);
    return top != nullptr && top->kind == CauseKind::outside;
}

}  // namespace tickprobe
