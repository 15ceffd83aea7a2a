#include "probe/record/saved_cpu.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/judge/causes.hpp"
#include "probe/judge/rules.hpp"
#include "probe/judge/summary.hpp"
#include "probe/measure/task_names.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tickprobe::saved {

namespace {

std::optional<TscFlags> tsc_of(Reader& r, const json* j, const std::string& at) {
    if (j == nullptr) return std::nullopt;
    return TscFlags{r.get<bool>(*j, "constant_tsc", at), r.get<bool>(*j, "nonstop_tsc", at),
                    r.get<bool>(*j, "tsc_known_freq", at), r.get<bool>(*j, "rdtscp", at)};
}

CpuIdle cpuidle_of(Reader& r, const json& j, const std::string& at) {
    CpuIdle idle;
    idle.driver = r.maybe<std::string>(j, "driver", at);
    idle.governor = r.maybe<std::string>(j, "governor", at);
    const json& states = r.list(j, "states", at);
    for (std::size_t i = 0; i < states.size(); ++i) {
        const std::string in = item(at, "states", i);
        idle.states.push_back({r.get<std::string>(states[i], "name", in),
                               r.get<u64>(states[i], "exit_latency_us", in),
                               r.get<bool>(states[i], "disabled", in)});
    }
    return idle;
}

IrqDelta delta_of(Reader& r, const json& j, const char* total, const char* sources,
                  const std::string& at) {
    IrqDelta delta;
    delta.total = r.maybe<u64>(j, total, at);
    const json& list = r.list(j, sources, at);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string in = item(at, sources, i);
        delta.largest.push_back({r.get<std::string>(list[i], "name", in),
                                 r.get<std::string>(list[i], "description", in),
                                 r.get<u64>(list[i], "count", in)});
    }
    return delta;
}

Interference interference_of(Reader& r, const json& j, const std::string& at) {
    Interference seen;
    seen.interrupts = delta_of(r, j, "interrupts", "interrupt_sources", at);
    seen.softirqs = delta_of(r, j, "softirqs", "softirq_sources", at);
    seen.voluntary_switches = r.get<u64>(j, "voluntary_switches", at);
    seen.involuntary_switches = r.get<u64>(j, "involuntary_switches", at);
    seen.migrations = r.get<u64>(j, "migrations", at);
    seen.run_queue_wait_ns = r.maybe<u64>(j, "run_queue_wait_ns", at);
    seen.steal_ns = r.maybe<u64>(j, "steal_ns", at);
    seen.interrupt_ns = r.maybe<u64>(j, "interrupt_ns", at);
    seen.tick_ns = r.or_none<u64>(j, "tick_ns", at);
    if (const auto periods = r.maybe<u64>(j, "throttled_periods", at)) {
        seen.throttling = CgroupThrottling{*periods, r.or_none<u64>(j, "throttled_ns", at) / 1000};
    }
    seen.smis = r.maybe<u64>(j, "smis", at);
    return seen;
}

// A phase's values: its histogram as saved, with the exact counts and the
// largest values. What compare reads is required of every version.
Distribution distribution_of(Reader& r, const json& d, const std::string& at) {
    const json& h = r.object(d, "histogram", at, kFirst);
    const std::string in = at + "histogram.";
    std::vector<Histogram::Bucket> buckets;
    const json& saved_buckets = r.list(h, "buckets", in, kFirst);
    for (std::size_t i = 0; i < saved_buckets.size(); ++i) {
        const std::string b = item(in, "buckets", i);
        buckets.push_back({r.get<u64>(saved_buckets[i], "lower_ns", b, kFirst),
                           r.get<u64>(saved_buckets[i], "upper_ns", b, kFirst),
                           r.get<u64>(saved_buckets[i], "count", b, kFirst)});
    }
    std::vector<Histogram::Power> powers;
    const json& saved_powers = r.list(h, "equal_to_powers_of_two", in, kOptional);
    for (std::size_t i = 0; i < saved_powers.size(); ++i) {
        const std::string p = item(in, "equal_to_powers_of_two", i);
        powers.push_back(
            {r.get<int>(saved_powers[i], "exponent", p), r.get<u64>(saved_powers[i], "count", p)});
    }
    const u64 count = r.get<u64>(d, "count", at, kFirst);
    const u64 min_ns = r.get<u64>(d, "min_ns", at, kFirst);
    const u64 max_ns = r.get<u64>(d, "max_ns", at, kFirst);
    Distribution values;
    if (r.failed()) return values;
    std::optional<Histogram> saved =
        Histogram::saved(buckets, powers, r.or_none<u64>(d, "sum_ns", at), min_ns, max_ns);
    if (!saved) {
        r.fail(in + "buckets are not tickprobe's");
        return values;
    }
    if (saved->count() != count) {
        r.fail(at + "count is " + std::to_string(count) + ", where its histogram holds " +
               std::to_string(saved->count()) + " values");
        return values;
    }
    if (count > 0 && min_ns > max_ns) {
        r.fail(at + "min_ns is " + std::to_string(min_ns) + ", above max_ns");
        return values;
    }
    // The percentiles are the histogram's, as every version wrote them: a
    // report that says otherwise was changed since.
    for (const auto& [key, q, since] :
         {std::tuple{"p50_ns", 0.5, kFirst}, std::tuple{"p90_ns", 0.9, kOptional},
          std::tuple{"p99_ns", 0.99, kFirst}, std::tuple{"p99_9_ns", 0.999, kFirst},
          std::tuple{"p99_99_ns", 0.9999, kFirst}}) {
        const std::optional<u64> stated = since == kFirst
                                              ? std::optional(r.get<u64>(d, key, at, kFirst))
                                              : r.maybe<u64>(d, key, at);
        if (stated && *stated != saved->percentile(q) && !r.failed()) {
            r.fail(at + key + " is " + std::to_string(*stated) + ", where its histogram gives " +
                   std::to_string(saved->percentile(q)));
        }
    }
    values.histogram = *saved;
    values.above_1us = r.get<u64>(d, "above_1us", at, kFirst);
    values.above_10us = r.get<u64>(d, "above_10us", at, kFirst);
    values.above_100us = r.get<u64>(d, "above_100us", at);
    values.above_1ms = r.get<u64>(d, "above_1ms", at);
    values.below_1us = r.or_none<u64>(d, "below_1us", at);
    values.above_1us_ns = r.or_none<u64>(d, "above_1us_ns", at);
    values.above_10us_ns = r.or_none<u64>(d, "above_10us_ns", at);
    std::vector<LargeValue> largest;
    const json& saved_largest = r.list(d, "largest", at);
    for (std::size_t i = 0; i < saved_largest.size(); ++i) {
        const std::string v = item(at, "largest", i);
        largest.push_back({r.get<u64>(saved_largest[i], "offset_ns", v),
                           r.get<u64>(saved_largest[i], "gap_ns", v)});
    }
    values.keep_largest(largest);
    return values;
}

// The bounds of the stretches' buckets, as Stretch counts them.
std::vector<u64> stretch_bounds() {
    std::vector<u64> bounds(Stretch::kBounds);
    for (std::size_t k = 0; k < bounds.size(); ++k) bounds[k] = Stretch::bound_ns(k);
    return bounds;
}

// A phase's stretches (from version 5), each list one entry a stretch.
Stretches stretches_of(Reader& r, const json& d, const std::string& path) {
    Stretches s;
    s.width_ns = 0;
    const json* j = r.member(d, "stretches", path, kDrawn);
    if (j == nullptr) return s;
    const std::string at = path + "stretches.";
    s.width_ns = r.get<u64>(*j, "width_ns", at, kFirst);
    if (r.get<std::vector<u64>>(*j, "bounds_ns", at, kFirst) != stretch_bounds() && !r.failed()) {
        r.fail(at + "bounds_ns are not tickprobe's");
    }
    const auto column = [&](const char* key, int since) {
        return r.get<std::vector<u64>>(*j, key, at, since);
    };
    const std::vector<u64> count = column("count", kFirst);
    const std::vector<u64> above_1us = column("above_1us", kFirst);
    const std::vector<u64> above_10us = column("above_10us", kFirst);
    const std::vector<u64> max_ns = column("max_ns", kFirst);
    const bool with_windows = j->is_object() && j->contains("windows");
    const std::vector<u64> windows = with_windows ? column("windows", kFirst) : std::vector<u64>{};
    const std::vector<u64> failed =
        with_windows ? column("windows_failed", kFirst) : std::vector<u64>{};
    const auto buckets = r.get<std::vector<std::vector<u64>>>(*j, "buckets", at, kFirst);
    const std::size_t n = count.size();
    const bool whole = above_1us.size() == n && above_10us.size() == n && max_ns.size() == n &&
                       buckets.size() == n && windows.size() == failed.size() &&
                       (windows.empty() || windows.size() == n) &&
                       std::ranges::all_of(
                           buckets, [](const auto& b) { return b.size() == Stretch::kBounds + 1; });
    if (r.failed()) return s;
    if (!whole) {
        r.fail(path + "stretches has lists of different lengths");
        return s;
    }
    for (std::size_t i = 0; i < n; ++i) {
        Stretch& x = s.stretches.emplace_back();
        x.count = count[i];
        x.above_1us = above_1us[i];
        x.above_10us = above_10us[i];
        x.max_ns = max_ns[i];
        x.windows = windows.empty() ? 0 : windows[i];
        x.windows_failed = failed.empty() ? 0 : failed[i];
        std::ranges::copy(buckets[i], x.buckets.begin());
    }
    return s;
}

TimeBins heat_of(Reader& r, const json& j, const std::string& at) {
    TimeBins bins;
    bins.width_ns = r.get<u64>(j, "width_ns", at);
    const json& max_ns = r.list(j, "max_ns", at);
    for (std::size_t b = 0; b < TimeBins::kBins && b < max_ns.size(); ++b) {
        if (max_ns[b].is_null()) continue;
        bins.max_ns[b] = r.as<u64>(max_ns[b], at + "max_ns[" + std::to_string(b) + "]");
        bins.seen.set(b);
    }
    return bins;
}

WarpResult warp_of(Reader& r, const json& j, const std::string& at) {
    WarpResult warp;
    if (const auto skipped = r.maybe<std::string>(j, "skipped", at)) {
        warp.skipped = skipped;
        return warp;
    }
    const auto cpus = r.get<std::vector<int>>(j, "cpus", at);
    if (cpus.size() == 2) {
        warp.cpus = {cpus[0], cpus[1]};
    } else if (!r.failed() && r.version() >= kDrawn) {
        r.fail(at + "cpus is not a pair of CPUs");
    }
    warp.comparisons = r.get<u64>(j, "comparisons", at);
    warp.warps = r.get<u64>(j, "warps", at);
    warp.max_warp_ns = r.get<u64>(j, "max_warp_ns", at);
    warp.floor_ns = r.or_none<u64>(j, "floor_ns", at);
    warp.duration_ns = r.get<u64>(j, "duration_ns", at);
    return warp;
}

CauseKind kind_of(Reader& r, const json& j, const std::string& at) {
    return kind_named(r.get<std::string>(j, "kind", at)).value_or(CauseKind::unexplained);
}

Timeline timeline_of(Reader& r, const json& j, const std::string& at) {
    Timeline t;
    t.events = r.get<u64>(j, "events", at);
    const json& spans = r.list(j, "spans", at);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const json& s = spans[i];
        const std::string in = item(at, "spans", i);
        t.spans.push_back({r.get<u64>(s, "offset_ns", in), r.get<u64>(s, "length_ns", in),
                           kind_of(r, s, in), r.get<std::string>(s, "name", in),
                           r.get<int>(s, "depth", in)});
    }
    t.dropped = r.get<u64>(j, "dropped", at);
    t.dropped_ns = r.get<u64>(j, "dropped_ns", at);
    return t;
}

// A cause of a report older than keys, matched without its ids: a task's
// " (pid N)" dropped and a kernel worker's instance as "*", as keys have it.
std::string stable_name(const std::string& name) {
    const std::size_t pid = name.rfind(" (pid ");
    return pid != std::string::npos && name.ends_with(")") ? task_key(name.substr(0, pid)) : name;
}

CauseTable cause_table_of(Reader& r, const json& j, const std::string& at) {
    CauseTable table;
    table.threshold_ns = r.get<u64>(j, "threshold_ns", at);
    table.gaps = r.get<u64>(j, "gaps", at, kCausesVersion);
    table.lost_ns = r.get<u64>(j, "lost_ns", at, kCausesVersion);
    if (const json* outside = r.nullable(j, "outside_share", at)) {
        table.outside_low = r.get<double>(*outside, "low", at + "outside_share.");
        table.outside_high = r.get<double>(*outside, "high", at + "outside_share.");
    }
    const json& causes = r.list(j, "causes", at, kCausesVersion);
    for (std::size_t i = 0; i < causes.size(); ++i) {
        const json& c = causes[i];
        const std::string in = item(at, "causes", i);
        CauseLine& line = table.causes.emplace_back();
        line.name = r.get<std::string>(c, "name", in, kCausesVersion);
        line.key = r.version() >= kStretchesVersion
                       ? r.get<std::string>(c, "key", in, kStretchesVersion)
                       : stable_name(line.name);
        line.kind = kind_of(r, c, in);
        line.evidence = evidence_named(r.get<std::string>(c, "evidence", in, kCausesVersion))
                            .value_or(Evidence::inferred);
        line.ns = r.maybe<u64>(c, "ns", in);
        // A counted cause that no counter sees has a null share from version 5.
        line.share = r.maybe<double>(c, "share", in, kCausesVersion);
        line.count = r.maybe<u64>(c, "count", in);
        line.largest_ns = r.maybe<u64>(c, "largest_ns", in);
        line.phase_ns = r.maybe<u64>(c, "phase_ns", in);
        line.owned_uncovered_ns = r.or_none<u64>(c, "owned_uncovered_ns", in);
        line.stretch_ns = r.or_none<std::vector<u64>>(c, "stretch_ns", in);
        line.detail = r.get<std::string>(c, "detail", in);
    }
    return table;
}

// Before version 11 a counted cause's time in the long gaps' table was
// that of the whole gap phase. It is restored as version 11 gives it: its
// part of the long gaps, from its share of all the gaps, with the whole
// phase's time as its phase_ns; a pause, measured in its gaps, stays.
void bound_counted_times(std::vector<CauseTable>& tables) {
    if (tables.size() < 2) return;
    const CauseTable& all = tables[0];
    CauseTable& longer = tables[1];
    const GapTotals totals{all.gaps, all.lost_ns, longer.gaps, longer.lost_ns};
    const auto pause = std::ranges::find(longer.causes, "pause", &CauseLine::key);
    const u64 pause_ns = pause == longer.causes.end() ? 0 : pause->ns.value_or(0);
    for (CauseLine& cause : longer.causes) {
        if (cause.evidence != Evidence::counted || !cause.ns || cause.key == "pause") continue;
        const auto in_all = std::ranges::find(all.causes, cause.key, &CauseLine::key);
        const double share = in_all == all.causes.end() ? 0.0 : in_all->share.value_or(0.0);
        const auto whole_ns =
            static_cast<u64>(std::llround(share * static_cast<double>(totals.lost_ns)));
        cause.phase_ns = cause.ns;
        cause.ns = long_gaps_part(whole_ns, totals, pause_ns,
                                  cause.key == kRunQueueWaitName ? cause.count : std::nullopt)
                       .ns;
    }
}

std::string_view wakeup_part_id(Reader& r, const std::string& id, const std::string& at) {
    const auto* const found = std::ranges::find(kWakeupPartIds, id);
    if (found != kWakeupPartIds.end()) return *found;
    r.fail(at + "id '" + common::printable(id) + "' is no part of a wake-up");
    return kWakeupPartIds.front();
}

void read_late_wakeups(Reader& r, Causes& causes, const json& late, const std::string& at) {
    causes.late_wakeups = r.get<u64>(late, "count", at);
    causes.late_lost_ns = r.get<u64>(late, "lost_ns", at);
    const json& parts = r.list(late, "parts", at);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const json& p = parts[i];
        const std::string in = item(at, "parts", i);
        causes.wakeup_parts.push_back({wakeup_part_id(r, r.get<std::string>(p, "id", in), in),
                                       r.get<std::string>(p, "name", in), r.get<u64>(p, "ns", in),
                                       r.get<double>(p, "share", in),
                                       r.get<std::string>(p, "detail", in)});
    }
    const json& latest = r.list(late, "latest", at);
    for (std::size_t i = 0; i < latest.size(); ++i) {
        const json& w = latest[i];
        const std::string in = item(at, "latest", i);
        causes.latest.push_back({r.get<u64>(w, "start_ns", in), r.get<u64>(w, "latency_ns", in),
                                 r.maybe<u64>(w, "woken_ns", in), r.maybe<u64>(w, "ran_ns", in),
                                 timeline_of(r, r.object(w, "timeline", in), in + "timeline.")});
    }
}

// A CPU's causes (from version 3).
Causes causes_of(Reader& r, const json& j, const std::string& at) {
    Causes causes;
    causes.method = evidence_named(r.get<std::string>(j, "method", at)).value_or(Evidence::counted);
    causes.not_traced = r.text(j, "not_traced", at);
    causes.lost_share = r.maybe<double>(j, "lost_share", at);
    const json& tables = r.list(j, "gaps", at, kCausesVersion);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        causes.gaps.push_back(cause_table_of(r, tables[i], item(at, "gaps", i)));
    }
    if (r.version() < kBoundedCountsVersion) bound_counted_times(causes.gaps);
    const json& largest = r.list(j, "largest_gaps", at);
    for (std::size_t i = 0; i < largest.size(); ++i) {
        const json& g = largest[i];
        const std::string in = item(at, "largest_gaps", i);
        causes.largest.push_back({r.get<u64>(g, "start_ns", in), r.get<u64>(g, "gap_ns", in),
                                  r.get<std::string>(g, "cause", in), r.get<u64>(g, "cause_ns", in),
                                  r.or_none<u64>(g, "uncovered_ns", in),
                                  timeline_of(r, r.object(g, "timeline", in), in + "timeline.")});
    }
    if (const json* t = r.nullable(j, "tick", at)) {
        const std::string in = at + "tick.";
        causes.tick =
            TickCost{r.get<std::string>(*t, "name", in), r.get<u64>(*t, "gaps", in),
                     r.get<u64>(*t, "min_ns", in),       r.get<u64>(*t, "p50_ns", in),
                     r.get<u64>(*t, "max_ns", in),       r.get<u64>(*t, "uncovered_ns", in)};
    }
    if (const json* late = r.nullable(j, "late_wakeups", at)) {
        read_late_wakeups(r, causes, *late, at + "late_wakeups.");
    }
    causes.own_timer_expiries = r.or_none<u64>(j, "own_timer_expiries", at);
    return causes;
}

// The gaps' stability (from version 2; null where no window closed).
std::optional<StabilityEstimate> stability_of(Reader& r, const json& gaps,
                                              const std::string& path) {
    if (r.version() < kRunFactsVersion) return std::nullopt;
    const json* j = r.member(gaps, "stability", path, kRunFactsVersion);
    if (j == nullptr || j->is_null()) return std::nullopt;
    const std::string at = path + "stability.";
    StabilityEstimate e;
    e.windows = r.get<u64>(*j, "windows", at);
    e.passed = r.get<u64>(*j, "passed", at);
    e.share = r.get<double>(*j, "share", at, kFirst);
    e.low = r.get<double>(*j, "low", at, kFirst);
    e.high = r.get<double>(*j, "high", at, kFirst);
    e.correlation = r.or_none<double>(*j, "correlation", at);
    e.effective_windows = r.or_none<double>(*j, "effective_windows", at);
    const auto decision = r.get<std::string>(*j, "decision", at);
    e.decision = StabilityEstimate::Decision::undecided;
    if (decision == "met") e.decision = StabilityEstimate::Decision::met;
    if (decision == "unmet") e.decision = StabilityEstimate::Decision::unmet;
    e.deciding_duration_s = r.maybe<double>(*j, "deciding_duration_s", at);
    return e;
}

Verdict verdict_of(Reader& r, const json& j, const RunFacts& facts, const std::string& at) {
    Verdict verdict;
    verdict.partial = facts.stop_signal != 0;
    const json& rules = r.list(j, "rules", at, kFirst);
    for (std::size_t k = 0; k < rules.size(); ++k) {
        const json& rule = rules[k];
        const std::string in = item(at, "rules", k);
        verdict.rules.push_back({r.get<std::string>(rule, "id", in, kFirst),
                                 r.get<bool>(rule, "ok", in, kFirst),
                                 r.get<double>(rule, "value", in), r.get<double>(rule, "limit", in),
                                 r.text(rule, "reason", in), r.text(rule, "hint", in)});
        // The rules of the reports that the page draws are this table's.
        if (r.version() >= kDrawn && !is_rule(verdict.rules.back().id) && !r.failed()) {
            r.fail(in + "id '" + common::printable(verdict.rules.back().id) +
                   "' is no rule of tickprobe");
        }
    }
    verdict.ok =
        r.maybe<bool>(j, "ok", at, kDrawn).value_or(std::ranges::all_of(verdict.rules, &Rule::ok));
    return verdict;
}

// One CPU's measurement; `host` holds the first CPU's facts for a report
// before version 12, which gave no other CPU its model and TSC flags.
CpuMeasurement measurement_of(Reader& r, const json& c, const json& host, const std::string& at) {
    CpuMeasurement m;
    const u64 cpu = r.get<u64>(c, "cpu", at, kFirst);
    if (cpu < 1U << 20U) {
        m.cpu = static_cast<int>(cpu);
    } else if (!r.failed()) {
        r.fail(at + "cpu is not a CPU number");
    }
    m.cpu_isolated = r.get<bool>(c, "isolated", at);
    CpuFacts& f = m.facts;
    const bool own = c.is_object() && c.contains("cpu_model");
    f.model = own ? r.maybe<std::string>(c, "cpu_model", at)
                  : r.maybe<std::string>(host, "cpu_model", "host.", kFirst);
    f.tsc = c.is_object() && c.contains("tsc")
                ? tsc_of(r, r.nullable(c, "tsc", at), at + "tsc.")
                : tsc_of(r, r.nullable(host, "tsc", "host."), "host.tsc.");
    f.governor = r.maybe<std::string>(c, "governor", at);
    f.frequency_khz = r.maybe<u64>(c, "frequency_khz", at);
    f.smt_siblings = r.maybe<std::vector<int>>(c, "smt_siblings", at);
    f.cpuidle = cpuidle_of(r, r.object(c, "cpuidle", at), at + "cpuidle.");
    m.paused_gaps = r.or_none<unsigned>(c, "paused_gaps", at);
    m.paused_wakeups = r.or_none<unsigned>(c, "paused_wakeups", at);
    if (const json* pause = r.nullable(c, "pause_in_gaps", at)) {
        m.pause_in_gaps = {r.or_none<u64>(*pause, "ns", at + "pause_in_gaps."),
                           r.or_none<u64>(*pause, "gaps", at + "pause_in_gaps.")};
    }
    m.runnable_tasks = r.maybe<u64>(c, "runnable_tasks", at);
    const json& g = r.object(c, "gaps", at, kFirst);
    const std::string gaps = at + "gaps.";
    m.gaps.gaps = distribution_of(r, g, gaps);
    m.gaps.duration_ns = r.get<u64>(g, "duration_ns", gaps);
    m.gaps.heat = heat_of(r, r.object(g, "heat", gaps), gaps + "heat.");
    m.gaps.stretches = stretches_of(r, g, gaps);
    m.gap_interference =
        interference_of(r, r.object(g, "interference", gaps), gaps + "interference.");
    const json& w = r.object(c, "wakeups", at, kFirst);
    const std::string wakeups_at = at + "wakeups.";
    WakeupResult& wakeups = m.wakeups;
    wakeups.latencies = distribution_of(r, w, wakeups_at);
    wakeups.duration_ns = r.get<u64>(w, "duration_ns", wakeups_at);
    wakeups.missed_periods = r.get<u64>(w, "missed_periods", wakeups_at);
    const json& sleeps = r.object(w, "sleeps_1ms", wakeups_at);
    const std::string in = wakeups_at + "sleeps_1ms.";
    wakeups.sleeps_1ms = r.get<u64>(sleeps, "count", in);
    wakeups.sleeps_1ms_in_range = r.get<u64>(sleeps, "in_range", in);
    wakeups.sleep_1ms_min_ns = r.get<u64>(sleeps, "min_ns", in);
    wakeups.sleep_1ms_max_ns = r.get<u64>(sleeps, "max_ns", in);
    wakeups.heat = heat_of(r, r.object(w, "heat", wakeups_at), wakeups_at + "heat.");
    wakeups.stretches = stretches_of(r, w, wakeups_at);
    m.wakeup_interference =
        interference_of(r, r.object(w, "interference", wakeups_at), wakeups_at + "interference.");
    m.warp = warp_of(r, r.object(c, "warp", at), at + "warp.");
    return m;
}

// `value` of member `path`, held to at most `most`: what a run can measure.
void at_most(Reader& r, double value, double most, const std::string& path, const char* bound) {
    if (!(value <= most)) {
        r.fail(path + " is " + common::numfmt::plain(value) + ", beyond what a run can measure (" +
               bound + ")");
    }
}

void at_most(Reader& r, u64 value, u64 most, const std::string& path, const char* bound) {
    if (value > most) {
        r.fail(path + " is " + std::to_string(value) + ", beyond what a run can measure (" + bound +
               ")");
    }
}

void within_0_to_1(Reader& r, double value, const std::string& path) {
    at_most(r, value, 1.0, path, "0 to 1");
    at_most(r, -value, 0.0, path, "0 to 1");
}

// A phase's counts within its values, each value at least 1 ns long, and
// its max within the phase.
void check_phase(Reader& r, const Distribution& d, u64 duration, const Stretches& s,
                 const std::string& path) {
    const u64 count = d.histogram.count();
    at_most(r, d.above_1us, count, path + "above_1us", "its count at most");
    at_most(r, d.above_10us, d.above_1us, path + "above_10us", "above_1us at most");
    if (duration == 0) return;  // older reports say no duration
    at_most(r, count, duration, path + "count", "one value a nanosecond of duration_ns at most");
    at_most(r, d.histogram.max(), duration, path + "max_ns", "duration_ns at most");
    const std::string at = path + "stretches.";
    for (std::size_t i = 0; i < s.stretches.size(); ++i) {
        const Stretch& x = s.stretches[i];
        const auto column = [&](const char* name) {
            return std::string(at).append(name).append("[").append(std::to_string(i)).append("]");
        };
        at_most(r, x.above_1us, x.count, column("above_1us"), "its count at most");
        at_most(r, x.above_10us, x.above_1us, column("above_10us"), "above_1us at most");
        at_most(r, x.max_ns, duration, column("max_ns"), "duration_ns at most");
        at_most(r, x.windows_failed, x.windows, column("windows_failed"), "its windows at most");
    }
}

// Every figure within what a run can measure, so that nothing is judged or
// drawn that no run could have given: shares within 0 and 1, counts within
// the values measured, maxima and times within the phase.
void check_bounds(Reader& r, const CpuRun& cpu, const std::string& path) {
    if (r.failed()) return;
    const CpuMeasurement& m = cpu.measured;
    check_phase(r, m.gaps.gaps, m.gaps.duration_ns, m.gaps.stretches, path + "gaps.");
    check_phase(r, m.wakeups.latencies, m.wakeups.duration_ns, m.wakeups.stretches,
                path + "wakeups.");
    if (const auto& s = cpu.summary.stability) {
        within_0_to_1(r, s->share, path + "gaps.stability.share");
        within_0_to_1(r, s->low, path + "gaps.stability.low");
        within_0_to_1(r, s->high, path + "gaps.stability.high");
    }
    // The timelines' windows: each gap and late wake-up kept is one measured.
    const Causes& causes = cpu.summary.causes;
    for (std::size_t i = 0; i < causes.largest.size(); ++i) {
        at_most(r, causes.largest[i].gap_ns, m.gaps.gaps.histogram.max(),
                path + "causes.largest_gaps[" + std::to_string(i) + "].gap_ns",
                "the gaps' max_ns at most");
    }
    for (std::size_t i = 0; i < causes.latest.size(); ++i) {
        at_most(r, causes.latest[i].latency_ns, m.wakeups.latencies.histogram.max(),
                path + "causes.late_wakeups.latest[" + std::to_string(i) + "].latency_ns",
                "the wake-ups' max_ns at most");
    }
    const std::vector<CauseTable>& tables = causes.gaps;
    if (tables.size() < 2) return;
    const std::string table = path + "causes.gaps[1].";
    at_most(r, tables[1].gaps, m.gaps.gaps.histogram.count(), table + "gaps",
            "the gap count at most");
    for (const CauseLine& cause : tables[1].causes) {
        const std::string at = table + "causes[" + common::printable(cause.key) + "].";
        // A traced cause counts the gaps it took time in; a counted one the
        // events of its counter over the whole phase, which the gaps of 10 µs
        // or more need not hold (a switch can make a shorter gap).
        if (cause.evidence == Evidence::traced) {
            at_most(r, cause.count.value_or(0), tables[1].gaps, at + "count",
                    "the table's gaps at most");
        }
        if (cause.share) within_0_to_1(r, *cause.share, at + "share");
        if (cause.ns && m.gaps.duration_ns > 0) {
            at_most(r, *cause.ns, m.gaps.duration_ns, at + "ns",
                    "the gap phase's duration_ns at most");
        }
    }
}

CpuRun cpu_of(Reader& r, const json& c, const json& host, const RunFacts& facts,
              const std::string& at) {
    CpuMeasurement measured = measurement_of(r, c, host, at);
    std::optional<StabilityEstimate> stability =
        stability_of(r, r.object(c, "gaps", at, kFirst), at + "gaps.");
    Causes causes = r.version() >= kCausesVersion
                        ? causes_of(r, r.object(c, "causes", at, kCausesVersion), at + "causes.")
                        : Causes{};
    Verdict verdict = verdict_of(r, r.object(c, "verdict", at, kFirst), facts, at + "verdict.");
    if (r.failed()) return {};
    Summary summary = summarize_with(facts, measured, stability, std::move(causes));
    CpuRun cpu{std::move(measured), std::move(summary), std::move(verdict)};
    check_bounds(r, cpu, at);
    return cpu;
}

}  // namespace

// The CPUs of `run` (the report's own, or one of its repeated runs), each
// with the path that names it: those of its cpus[], or before version 4
// the report itself, which measured one CPU.
std::vector<CpuRun> cpus_of(Reader& r, const json& run, const json& host, const RunFacts& facts,
                            const std::string& at) {
    std::vector<CpuRun> out;
    if (r.version() < kCpusVersion) {
        out.push_back(cpu_of(r, run, host, facts, at));
        return out;
    }
    const json& cpus = r.list(run, "cpus", at, kFirst);
    for (std::size_t i = 0; i < cpus.size() && !r.failed(); ++i) {
        out.push_back(cpu_of(r, cpus[i], host, facts, item(at, "cpus", i)));
    }
    if (out.empty() && !r.failed()) r.fail(at + "cpus is empty");
    return out;
}

// The path of the first CPU of `run` at `at`: its cpus[0], or before
// version 4 the run itself.
std::string first_cpu_path(const Reader& r, const std::string& at) {
    return r.version() < kCpusVersion ? at : at + "cpus[0].";
}

const json* first_cpu(Reader& r, const json& run, const std::string& at) {
    if (r.version() < kCpusVersion) return &run;
    const json& cpus = r.list(run, "cpus", at, kFirst);
    static const json kNone = json::object();
    return !cpus.empty() && cpus[0].is_object() ? &cpus[0] : &kNone;
}

}  // namespace tickprobe::saved
