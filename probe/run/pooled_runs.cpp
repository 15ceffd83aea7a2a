#include "probe/run/pooled_runs.hpp"

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <utility>

namespace tickprobe {

namespace {

// A sum that is known only when every part of it is.
void add_known(std::optional<std::uint64_t>& sum, const std::optional<std::uint64_t>& part) {
    sum = sum && part ? std::optional(*sum + *part) : std::nullopt;
}

// `to` and `from` with the counts of one name summed, most first, the
// three largest: as many as a run keeps of its interrupt sources, and of
// the interrupts inside a task's stretches.
template <typename Item, typename Name, typename Count>
void merge_named(std::vector<Item>& to, const std::vector<Item>& from, Name name, Count count) {
    for (const Item& item : from) {
        const auto same =
            std::ranges::find_if(to, [&](const Item& t) { return name(t) == name(item); });
        if (same == to.end()) {
            to.push_back(item);
        } else {
            count(*same) += count(item);
        }
    }
    std::ranges::sort(to, [&](const Item& a, const Item& b) {
        return count(a) != count(b) ? count(a) > count(b) : name(a) < name(b);
    });
    if (to.size() > 3) to.resize(3);
}

void add_irqs(IrqDelta& to, const IrqDelta& from) {
    add_known(to.total, from.total);
    merge_named(
        to.largest, from.largest, [](const IrqSource& s) -> const std::string& { return s.name; },
        [](auto& s) -> auto& { return s.count; });
}

void add_interference(Interference& to, const Interference& from) {
    add_irqs(to.interrupts, from.interrupts);
    add_irqs(to.softirqs, from.softirqs);
    to.voluntary_switches += from.voluntary_switches;
    to.involuntary_switches += from.involuntary_switches;
    to.migrations += from.migrations;
    add_known(to.run_queue_wait_ns, from.run_queue_wait_ns);
    add_known(to.steal_ns, from.steal_ns);
    add_known(to.interrupt_ns, from.interrupt_ns);
    to.tick_ns += from.tick_ns;
    if (to.throttling && from.throttling) {
        to.throttling->periods += from.throttling->periods;
        to.throttling->us += from.throttling->us;
    } else {
        to.throttling.reset();
    }
    add_known(to.smis, from.smis);
}

// The bins of phases laid end to end, `offset_ns` of measuring before
// `from`'s, into `to`'s, which span them all.
void add_bins(TimeBins& to, const TimeBins& from, std::uint64_t offset_ns) {
    for (std::size_t i = 0; i < TimeBins::kBins; ++i) {
        if (!from.seen.test(i)) continue;
        const std::size_t bin = std::min<std::uint64_t>(
            (offset_ns + i * from.width_ns) / to.width_ns, TimeBins::kBins - 1);
        to.max_ns[bin] = std::max(to.max_ns[bin], from.max_ns[i]);
        to.seen.set(bin);
    }
}

void add_stretches(Stretches& to, const Stretches& from) {
    to.stretches.insert(to.stretches.end(), from.stretches.begin(), from.stretches.end());
}

void add_windows(StabilityWindows& to, const StabilityWindows& from) {
    to.windows += from.windows;
    to.failed += from.failed;
    to.pairs += from.pairs;
    to.both_failed += from.both_failed;
    to.previous_failed = from.previous_failed;
}

// A phase of CPU `i` over `runs`, end to end: the first run's, and each
// later one's values added by `add_values` `offset_ns` into the pool, with
// the heat re-binned over the joined phases and the stretches, migrations
// and time joined.
template <typename Phase, typename AddValues>
Phase pooled_phase(const std::vector<Measurement>& runs, std::size_t i,
                   Phase CpuMeasurement::*phase, AddValues add_values) {
    Phase pool = runs.front().cpus[i].*phase;
    std::uint64_t total = 0;
    for (const Measurement& run : runs) total += (run.cpus[i].*phase).duration_ns;
    pool.heat = TimeBins::over(total);
    add_bins(pool.heat, (runs.front().cpus[i].*phase).heat, 0);
    std::uint64_t offset = pool.duration_ns;
    for (std::size_t r = 1; r < runs.size(); ++r) {
        const Phase& later = runs[r].cpus[i].*phase;
        add_values(pool, later, offset);
        pool.migrations += later.migrations;
        add_bins(pool.heat, later.heat, offset);
        add_stretches(pool.stretches, later.stretches);
        offset += later.duration_ns;
    }
    pool.duration_ns = total;
    return pool;
}

void add_gaps(GapResult& to, const GapResult& from, std::uint64_t offset_ns) {
    to.gaps.add(from.gaps, offset_ns);
    add_windows(to.windows, from.windows);
}

void add_unit_counts(UnitCounts& to, const UnitCounts& from) {
    for (std::size_t k = 0; k < to.counts.size() && k < from.counts.size(); ++k) {
        to.counts[k] += from.counts[k];
    }
    to.overflows += from.overflows;
}

void add_wakeups(WakeupResult& to, const WakeupResult& from, std::uint64_t offset_ns) {
    to.latencies.add(from.latencies, offset_ns);
    to.missed_periods += from.missed_periods;
    if (from.sleeps_1ms > 0) {
        to.sleep_1ms_min_ns = to.sleeps_1ms == 0
                                  ? from.sleep_1ms_min_ns
                                  : std::min(to.sleep_1ms_min_ns, from.sleep_1ms_min_ns);
        to.sleep_1ms_max_ns = std::max(to.sleep_1ms_max_ns, from.sleep_1ms_max_ns);
    }
    to.sleeps_1ms += from.sleeps_1ms;
    to.sleeps_1ms_in_range += from.sleeps_1ms_in_range;
    add_unit_counts(to.per_us, from.per_us);
}

void add_warp(WarpResult& to, const WarpResult& from) {
    if (from.skipped) return;
    if (to.skipped) {
        to = from;
        return;
    }
    to.comparisons += from.comparisons;
    to.warps += from.warps;
    to.max_warp_ns = std::max(to.max_warp_ns, from.max_warp_ns);
    to.duration_ns += from.duration_ns;
    to.floor_ns = std::min(to.floor_ns, from.floor_ns);
}

void add_shares(std::vector<CauseShare>& to, const std::vector<CauseShare>& from) {
    for (const CauseShare& cause : from) {
        const auto same = std::ranges::find_if(
            to, [&](const CauseShare& c) { return c.kind == cause.kind && c.name == cause.name; });
        if (same == to.end()) {
            to.push_back(cause);
            to.back().slices.clear();
            continue;
        }
        same->windows += cause.windows;
        same->ns += cause.ns;
        same->largest_ns = std::max(same->largest_ns, cause.largest_ns);
        same->owned_uncovered_ns += cause.owned_uncovered_ns;
        merge_named(
            same->within, cause.within, [](const auto& w) -> const std::string& { return w.first; },
            [](auto& w) -> auto& { return w.second; });
    }
    std::ranges::sort(to, [](const CauseShare& a, const CauseShare& b) {
        return a.ns != b.ns ? a.ns > b.ns : a.name < b.name;
    });
}

void add_gap_causes(GapCauses& to, const GapCauses& from) {
    to.gaps += from.gaps;
    to.lost_ns += from.lost_ns;
    add_shares(to.causes, from.causes);
    to.origin_ns = 0;
    to.slice_ns = 0;
}

// The largest of `to` and `from` by `value`, the first `kKeptWindows`.
template <typename Kept, typename Value>
void keep_largest(std::vector<Kept>& to, const std::vector<Kept>& from, Value value) {
    to.insert(to.end(), from.begin(), from.end());
    std::ranges::sort(to, [&](const Kept& a, const Kept& b) {
        return value(a) != value(b) ? value(a) > value(b) : a.start_ns < b.start_ns;
    });
    if (to.size() > kKeptWindows) to.resize(kKeptWindows);
}

// The tick's cost over the runs: its p50 that of the runs' p50s weighted by
// their gaps, as the spans themselves are not kept.
std::optional<TickCost> pooled_tick(const std::vector<const TickCost*>& ticks) {
    if (ticks.empty()) return std::nullopt;
    TickCost pool = *ticks.front();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> p50s;  // p50 and gaps
    p50s.reserve(ticks.size());
    for (const TickCost* tick : ticks) p50s.emplace_back(tick->p50_ns, tick->gaps);
    for (std::size_t k = 1; k < ticks.size(); ++k) {
        pool.gaps += ticks[k]->gaps;
        pool.min_ns = std::min(pool.min_ns, ticks[k]->min_ns);
        pool.max_ns = std::max(pool.max_ns, ticks[k]->max_ns);
        pool.uncovered_ns += ticks[k]->uncovered_ns;
    }
    std::ranges::sort(p50s);
    std::uint64_t counted = 0;
    for (const auto& [p50, gaps] : p50s) {
        counted += gaps;
        if (2 * counted >= pool.gaps) {
            pool.p50_ns = p50;
            break;
        }
    }
    return pool;
}

void add_wakeup_causes(WakeupCauses& to, const WakeupCauses& from) {
    to.late += from.late;
    to.lost_ns += from.lost_ns;
    to.timer_delay_ns += from.timer_delay_ns;
    to.own_timer_ns += from.own_timer_ns;
    to.leaving_idle_ns += from.leaving_idle_ns;
    to.run_queue_ns += from.run_queue_ns;
    to.interrupts_ns += from.interrupts_ns;
    to.return_ns += from.return_ns;
    to.outside_ns += from.outside_ns;
    add_shares(to.ran_instead, from.ran_instead);
    add_shares(to.interrupts, from.interrupts);
}

// What the kernel's events showed on CPU `i` over every run; nothing when
// a run was not traced, as the pool's causes would then hold only part.
std::optional<Attributed> pooled_traced(const std::vector<Measurement>& runs, std::size_t i) {
    Attributed pool;
    std::vector<const TickCost*> ticks;
    for (const Measurement& run : runs) {
        const std::optional<Attributed>& traced = run.cpus[i].traced;
        if (!traced) return std::nullopt;
        const Attributed& a = *traced;
        pool.gaps_1us.threshold_ns = a.gaps_1us.threshold_ns;
        pool.gaps_10us.threshold_ns = a.gaps_10us.threshold_ns;
        add_gap_causes(pool.gaps_1us, a.gaps_1us);
        add_gap_causes(pool.gaps_10us, a.gaps_10us);
        keep_largest(pool.largest, a.largest, [](const AttributedGap& g) { return g.gap_ns; });
        keep_largest(pool.latest, a.latest, [](const AttributedWakeup& w) { return w.latency_ns; });
        if (a.tick) ticks.push_back(&*a.tick);
        add_wakeup_causes(pool.wakeups, a.wakeups);
        pool.events += a.events;
        pool.lost_events += a.lost_events;
    }
    pool.tick = pooled_tick(ticks);
    return pool;
}

CpuMeasurement pooled_cpu(const std::vector<Measurement>& runs, std::size_t i) {
    CpuMeasurement pool = runs.front().cpus[i];
    pool.gaps = pooled_phase(runs, i, &CpuMeasurement::gaps, add_gaps);
    pool.wakeups = pooled_phase(runs, i, &CpuMeasurement::wakeups, add_wakeups);
    pool.traced = pooled_traced(runs, i);
    for (std::size_t r = 1; r < runs.size(); ++r) {
        const CpuMeasurement& m = runs[r].cpus[i];
        pool.paused_gaps += m.paused_gaps;
        pool.paused_wakeups += m.paused_wakeups;
        pool.pause_in_gaps.ns += m.pause_in_gaps.ns;
        pool.pause_in_gaps.gaps += m.pause_in_gaps.gaps;
        add_interference(pool.gap_interference, m.gap_interference);
        add_interference(pool.wakeup_interference, m.wakeup_interference);
        if (m.runnable_tasks) {
            pool.runnable_tasks = std::max(pool.runnable_tasks.value_or(0), *m.runnable_tasks);
        }
        add_warp(pool.warp, m.warp);
    }
    return pool;
}

void add_names(std::vector<std::string>& to, const std::vector<std::string>& from) {
    for (const std::string& name : from) {
        if (std::ranges::find(to, name) == to.end()) to.push_back(name);
    }
}

void add_trace(TraceFacts& to, const TraceFacts& from) {
    to.events += from.events;
    to.lost_events += from.lost_events;
    to.dropped_windows += from.dropped_windows;
    to.removed_leftovers += from.removed_leftovers;
    to.thread_migrations += from.thread_migrations;
    add_names(to.foreign_instances, from.foreign_instances);
    add_names(to.other_instances, from.other_instances);
    to.top_level_events = to.top_level_events || from.top_level_events;
}

}  // namespace

Measurement pool_runs(const std::vector<Measurement>& runs, double requested_s) {
    assert(!runs.empty());
    Measurement pool;
    pool.facts = runs.front().facts;
    pool.facts.requested_s = requested_s;
    for (std::size_t r = 1; r < runs.size(); ++r) {
        const RunFacts& f = runs[r].facts;
        add_trace(pool.facts.trace, f.trace);
        if (pool.facts.not_traced.empty()) pool.facts.not_traced = f.not_traced;
        pool.facts.paused += f.paused;
        pool.facts.stop_signal = f.stop_signal;
        pool.facts.stopped_at = f.stopped_at;
    }
    for (std::size_t i = 0; i < runs.front().cpus.size(); ++i) {
        pool.cpus.push_back(pooled_cpu(runs, i));
    }
    return pool;
}

}  // namespace tickprobe
