#include "probe/report/run_reader.hpp"

#include "common/error.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/causes.hpp"
#include "probe/judge/summary.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <ctime>
#include <limits>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

namespace tickprobe {

namespace {

using nlohmann::json;
using u64 = std::uint64_t;

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

// A value of type T. Counts, durations and CPU numbers are whole numbers in
// every report tickprobe writes: a fraction there, or a number beyond T,
// is no such report's, and converting it would leave T's range.
template <typename T>
T value_of(const json& v) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (v.is_number_unsigned() && v.get<u64>() <= u64{std::numeric_limits<T>::max()}) {
            return static_cast<T>(v.get<u64>());
        }
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            const auto x = v.get<std::int64_t>();
            const bool fits =
                x >= 0 ? static_cast<u64>(x) <= u64{std::numeric_limits<T>::max()}
                       : std::is_signed_v<T> &&
                             x >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
            if (fits) return static_cast<T>(x);
        }
        throw std::invalid_argument(v.dump() + " is no count, duration or CPU number of a report");
    } else if constexpr (IsVector<T>::value) {
        T out;
        for (const json& item : v.get_ref<const json::array_t&>()) {
            out.push_back(value_of<typename T::value_type>(item));
        }
        return out;
    } else {
        return v.get<T>();
    }
}

// A member that a report of this version must have: a missing one or one
// of the wrong type throws, which read_finished_run turns into its error.
template <typename T>
T get(const json& j, const char* key) {
    return value_of<T>(j.at(key));
}

// A member that may be null, or missing from an older report.
template <typename T>
std::optional<T> maybe(const json& j, const char* key) {
    const auto found = j.find(key);
    if (found == j.end() || found->is_null()) return std::nullopt;
    return value_of<T>(*found);
}

template <typename T>
T or_none(const json& j, const char* key) {
    return maybe<T>(j, key).value_or(T{});
}

// A text that the report writes as null where there is none.
std::string text(const json& j, const char* key) { return or_none<std::string>(j, key); }

const json& empty_object() {
    static const json kEmpty = json::object();
    return kEmpty;
}

// The object `key` of `j`, or an empty one where an older report has none.
const json& object(const json& j, const char* key) {
    const auto found = j.find(key);
    return found == j.end() || !found->is_object() ? empty_object() : *found;
}

// A duration the report gives in seconds, back in whole nanoseconds; no
// more than a day's runs can have measured.
u64 nanoseconds(double seconds) {
    if (!(seconds > 0.0)) return 0;
    return static_cast<u64>(std::llround(std::min(seconds, 1e9) * 1e9));
}

// "2026-12-22T18:41:51Z", as the reports write it.
std::chrono::system_clock::time_point time_of(const std::string& text) {
    std::tm utc{};
    if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc) == nullptr) {
        throw std::invalid_argument("started_at is no time: " + text);
    }
    return std::chrono::system_clock::from_time_t(::timegm(&utc));
}

int signal_named(const std::string& name) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (signal_name(signal) == name) return signal;
    }
    int signal = 0;
    const std::string_view number = std::string_view(name).substr(name.find(' ') + 1);
    std::from_chars(number.data(), number.data() + number.size(), signal);
    return signal;
}

std::optional<TscFlags> tsc_of(const json& j) {
    if (j.is_null()) return std::nullopt;
    return TscFlags{get<bool>(j, "constant_tsc"), get<bool>(j, "nonstop_tsc"),
                    get<bool>(j, "tsc_known_freq"), get<bool>(j, "rdtscp")};
}

CpuIdle cpuidle_of(const json& j) {
    CpuIdle idle;
    idle.driver = maybe<std::string>(j, "driver");
    idle.governor = maybe<std::string>(j, "governor");
    for (const json& s : j.at("states")) {
        idle.states.push_back({get<std::string>(s, "name"), get<u64>(s, "exit_latency_us"),
                               get<bool>(s, "disabled")});
    }
    return idle;
}

std::optional<KernelConfig> kernel_config_of(const json& j) {
    if (j.is_null()) return std::nullopt;
    KernelConfig config;
    config.hz = maybe<u64>(j, "hz");
    config.no_hz_full = get<bool>(j, "no_hz_full");
    config.rcu_nocb_cpu = get<bool>(j, "rcu_nocb_cpu");
    config.irq_time_accounting = or_none<bool>(j, "irq_time_accounting");
    config.preempt_dynamic = or_none<bool>(j, "preempt_dynamic");
    config.preempt_model = maybe<std::string>(j, "preempt_model");
    config.source = get<std::string>(j, "source");
    return config;
}

// The host's facts; those of the first CPU (its model, TSC, governor, idle
// states) are read with each CPU.
HostFacts host_of(const json& h) {
    HostFacts host;
    host.hostname = maybe<std::string>(h, "hostname");
    host.kernel = maybe<std::string>(h, "kernel");
    host.hypervisor = maybe<std::string>(h, "hypervisor");
    host.logical_cpus = maybe<int>(h, "logical_cpus");
    host.clocksource = maybe<std::string>(h, "clocksource");
    host.available_clocksources = maybe<std::vector<std::string>>(h, "available_clocksources");
    host.smt_active = maybe<bool>(h, "smt_active");
    host.isolated_cpus = maybe<std::vector<int>>(h, "isolated_cpus");
    host.nohz_full_cpus = maybe<std::vector<int>>(h, "nohz_full_cpus");
    host.kernel_config = kernel_config_of(h.value("kernel_config", json()));
    if (const auto found = h.find("preemption"); found != h.end() && !found->is_null()) {
        host.preemption =
            Preemption{get<std::string>(*found, "model"), get<std::string>(*found, "source")};
    }
    host.load_average = maybe<std::vector<double>>(h, "load_average");
    const json& b = h.at("boot_parameters");
    BootParameters& boot = host.boot;
    boot.isolcpus = maybe<std::string>(b, "isolcpus");
    boot.nohz_full = maybe<std::string>(b, "nohz_full");
    boot.rcu_nocbs = maybe<std::string>(b, "rcu_nocbs");
    boot.max_cstate = maybe<std::string>(b, "processor.max_cstate");
    boot.idle = maybe<std::string>(b, "idle");
    boot.mitigations = maybe<std::string>(b, "mitigations");
    boot.preempt = maybe<std::string>(b, "preempt");
    host.timer_slack_ns = maybe<u64>(h, "timer_slack_ns");
    host.transparent_hugepages = maybe<std::string>(h, "transparent_hugepages");
    host.sys_hypervisor = maybe<std::string>(h, "sys_hypervisor");
    host.cgroup = maybe<std::string>(h, "cgroup");
    host.cpuset = maybe<std::vector<int>>(h, "cpuset");
    return host;
}

ClockCosts clocks_of(const json& report) {
    ClockCosts costs;
    for (const json& c : report.at("clocks")) {
        costs.clocks.push_back({get<std::string>(c, "name"), get<std::string>(c, "via"),
                                get<u64>(c, "p50_ns"), get<u64>(c, "p99_ns"),
                                maybe<u64>(c, "resolution_ns"), or_none<double>(c, "amortised_ns"),
                                maybe<u64>(c, "seen_resolution_ns")});
    }
    const json& reads = object(report, "clock_reads");
    costs.monotonic_p50_ns = or_none<u64>(reads, "monotonic_p50_ns");
    costs.syscall_p50_ns = or_none<u64>(reads, "syscall_p50_ns");
    costs.tsc_ghz = maybe<double>(reads, "tsc_ghz");
    return costs;
}

IrqDelta delta_of(const json& j, const char* total, const char* sources) {
    IrqDelta delta;
    delta.total = maybe<u64>(j, total);
    for (const json& s : j.at(sources)) {
        delta.largest.push_back({get<std::string>(s, "name"), get<std::string>(s, "description"),
                                 get<u64>(s, "count")});
    }
    return delta;
}

Interference interference_of(const json& j) {
    Interference seen;
    seen.interrupts = delta_of(j, "interrupts", "interrupt_sources");
    seen.softirqs = delta_of(j, "softirqs", "softirq_sources");
    seen.voluntary_switches = get<u64>(j, "voluntary_switches");
    seen.involuntary_switches = get<u64>(j, "involuntary_switches");
    seen.migrations = get<u64>(j, "migrations");
    seen.run_queue_wait_ns = maybe<u64>(j, "run_queue_wait_ns");
    seen.steal_ns = maybe<u64>(j, "steal_ns");
    seen.interrupt_ns = maybe<u64>(j, "interrupt_ns");
    seen.tick_ns = or_none<u64>(j, "tick_ns");
    if (const auto periods = maybe<u64>(j, "throttled_periods")) {
        seen.throttling = CgroupThrottling{*periods, or_none<u64>(j, "throttled_ns") / 1000};
    }
    seen.smis = maybe<u64>(j, "smis");
    return seen;
}

Distribution distribution_of(const json& d) {
    const json& h = d.at("histogram");
    std::vector<Histogram::Bucket> buckets;
    for (const json& b : h.at("buckets")) {
        buckets.push_back({get<u64>(b, "lower_ns"), get<u64>(b, "upper_ns"), get<u64>(b, "count")});
    }
    std::vector<Histogram::Power> powers;
    for (const json& p : h.value("equal_to_powers_of_two", json::array())) {
        powers.push_back({get<int>(p, "exponent"), get<u64>(p, "count")});
    }
    std::optional<Histogram> saved = Histogram::saved(buckets, powers, or_none<u64>(d, "sum_ns"),
                                                      get<u64>(d, "min_ns"), get<u64>(d, "max_ns"));
    if (!saved || saved->count() != get<u64>(d, "count")) {
        throw std::invalid_argument("a histogram's buckets are not tickprobe's or do not add up");
    }
    Distribution values;
    values.histogram = *saved;
    values.above_1us = get<u64>(d, "above_1us");
    values.above_10us = get<u64>(d, "above_10us");
    values.above_100us = get<u64>(d, "above_100us");
    values.above_1ms = get<u64>(d, "above_1ms");
    values.below_1us = or_none<u64>(d, "below_1us");
    values.above_1us_ns = or_none<u64>(d, "above_1us_ns");
    values.above_10us_ns = or_none<u64>(d, "above_10us_ns");
    std::vector<LargeValue> largest;
    for (const json& v : d.at("largest")) {
        largest.push_back({get<u64>(v, "offset_ns"), get<u64>(v, "gap_ns")});
    }
    values.keep_largest(largest);
    return values;
}

Stretches stretches_of(const json& j) {
    Stretches s;
    s.width_ns = get<u64>(j, "width_ns");
    const json& count = j.at("count");
    const json none = json::array();
    const json& windows = j.value("windows", none).empty() ? none : j.at("windows");
    for (std::size_t i = 0; i < count.size(); ++i) {
        Stretch& x = s.stretches.emplace_back();
        x.count = value_of<u64>(count.at(i));
        x.above_1us = value_of<u64>(j.at("above_1us").at(i));
        x.above_10us = value_of<u64>(j.at("above_10us").at(i));
        x.max_ns = value_of<u64>(j.at("max_ns").at(i));
        if (!windows.empty()) {
            x.windows = value_of<u64>(windows.at(i));
            x.windows_failed = value_of<u64>(j.at("windows_failed").at(i));
        }
        const json& buckets = j.at("buckets").at(i);
        for (std::size_t k = 0; k < x.buckets.size() && k < buckets.size(); ++k) {
            x.buckets[k] = value_of<u64>(buckets.at(k));
        }
    }
    return s;
}

TimeBins heat_of(const json& j) {
    TimeBins bins;
    bins.width_ns = get<u64>(j, "width_ns");
    const json& max_ns = j.at("max_ns");
    for (std::size_t b = 0; b < TimeBins::kBins && b < max_ns.size(); ++b) {
        if (max_ns[b].is_null()) continue;
        bins.max_ns[b] = value_of<u64>(max_ns[b]);
        bins.seen.set(b);
    }
    return bins;
}

WarpResult warp_of(const json& j) {
    WarpResult warp;
    if (const auto skipped = maybe<std::string>(j, "skipped")) {
        warp.skipped = skipped;
        return warp;
    }
    const json& cpus = j.at("cpus");
    warp.cpus = {value_of<int>(cpus.at(0)), value_of<int>(cpus.at(1))};
    warp.comparisons = get<u64>(j, "comparisons");
    warp.warps = get<u64>(j, "warps");
    warp.max_warp_ns = get<u64>(j, "max_warp_ns");
    warp.floor_ns = or_none<u64>(j, "floor_ns");
    warp.duration_ns = get<u64>(j, "duration_ns");
    return warp;
}

// "SCHED_FIFO priority 90", as policy_text writes it.
RtPolicy policy_of(const std::string& text) {
    RtPolicy policy;
    policy.round_robin = text.starts_with("SCHED_RR");
    const std::size_t at = text.rfind(' ');
    if (at != std::string::npos) {
        std::from_chars(text.data() + at + 1, text.data() + text.size(), policy.priority);
    }
    return policy;
}

CauseKind kind_of(const json& j) {
    return kind_named(get<std::string>(j, "kind")).value_or(CauseKind::unexplained);
}

Evidence evidence_of(const json& j) {
    return evidence_named(get<std::string>(j, "evidence")).value_or(Evidence::inferred);
}

Timeline timeline_of(const json& j) {
    Timeline t;
    t.events = get<u64>(j, "events");
    for (const json& s : j.at("spans")) {
        t.spans.push_back({get<u64>(s, "offset_ns"), get<u64>(s, "length_ns"), kind_of(s),
                           get<std::string>(s, "name"), get<int>(s, "depth")});
    }
    t.dropped = get<u64>(j, "dropped");
    t.dropped_ns = get<u64>(j, "dropped_ns");
    return t;
}

CauseTable cause_table_of(const json& j) {
    CauseTable table;
    table.threshold_ns = get<u64>(j, "threshold_ns");
    table.gaps = get<u64>(j, "gaps");
    table.lost_ns = get<u64>(j, "lost_ns");
    if (const auto found = j.find("outside_share"); found != j.end() && !found->is_null()) {
        table.outside_low = get<double>(*found, "low");
        table.outside_high = get<double>(*found, "high");
    }
    for (const json& c : j.at("causes")) {
        CauseLine& line = table.causes.emplace_back();
        line.name = get<std::string>(c, "name");
        line.key = c.value("key", line.name);
        line.kind = kind_of(c);
        line.evidence = evidence_of(c);
        line.ns = maybe<u64>(c, "ns");
        line.share = maybe<double>(c, "share");
        line.count = maybe<u64>(c, "count");
        line.largest_ns = maybe<u64>(c, "largest_ns");
        line.phase_ns = maybe<u64>(c, "phase_ns");
        line.owned_uncovered_ns = or_none<u64>(c, "owned_uncovered_ns");
        line.stretch_ns = or_none<std::vector<u64>>(c, "stretch_ns");
        line.detail = get<std::string>(c, "detail");
    }
    return table;
}

std::string_view wakeup_part_id(const std::string& id) {
    const auto* const found = std::ranges::find(kWakeupPartIds, id);
    if (found == kWakeupPartIds.end()) throw std::invalid_argument("no wake-up part " + id);
    return *found;
}

void read_late_wakeups(Causes& causes, const json& late) {
    causes.late_wakeups = get<u64>(late, "count");
    causes.late_lost_ns = get<u64>(late, "lost_ns");
    for (const json& p : late.at("parts")) {
        causes.wakeup_parts.push_back({wakeup_part_id(get<std::string>(p, "id")),
                                       get<std::string>(p, "name"), get<u64>(p, "ns"),
                                       get<double>(p, "share"), get<std::string>(p, "detail")});
    }
    for (const json& w : late.at("latest")) {
        causes.latest.push_back({get<u64>(w, "start_ns"), get<u64>(w, "latency_ns"),
                                 maybe<u64>(w, "woken_ns"), maybe<u64>(w, "ran_ns"),
                                 timeline_of(w.at("timeline"))});
    }
}

Causes causes_of(const json& j) {
    Causes causes;
    causes.method = evidence_named(get<std::string>(j, "method")).value_or(Evidence::counted);
    causes.not_traced = text(j, "not_traced");
    causes.lost_share = maybe<double>(j, "lost_share");
    for (const json& table : j.at("gaps")) causes.gaps.push_back(cause_table_of(table));
    for (const json& g : j.at("largest_gaps")) {
        causes.largest.push_back({get<u64>(g, "start_ns"), get<u64>(g, "gap_ns"),
                                  get<std::string>(g, "cause"), get<u64>(g, "cause_ns"),
                                  or_none<u64>(g, "uncovered_ns"), timeline_of(g.at("timeline"))});
    }
    if (const auto found = j.find("tick"); found != j.end() && !found->is_null()) {
        const json& t = *found;
        causes.tick = TickCost{get<std::string>(t, "name"), get<u64>(t, "gaps"),
                               get<u64>(t, "min_ns"),       get<u64>(t, "p50_ns"),
                               get<u64>(t, "max_ns"),       get<u64>(t, "uncovered_ns")};
    }
    if (j.contains("late_wakeups")) read_late_wakeups(causes, j.at("late_wakeups"));
    causes.own_timer_expiries = or_none<u64>(j, "own_timer_expiries");
    return causes;
}

TraceFacts trace_of(const json& t) {
    TraceFacts trace;
    trace.instance = get<std::string>(t, "instance");
    trace.buffer_kib = get<u64>(t, "buffer_kib_per_cpu");
    trace.buffer_cpus = or_none<int>(t, "buffer_cpus");
    trace.private_mount = or_none<bool>(t, "private_mount");
    trace.events = get<u64>(t, "events");
    trace.lost_events = get<u64>(t, "lost_events");
    trace.dropped_windows = or_none<u64>(t, "dropped_windows");
    trace.removed_leftovers = or_none<u64>(t, "removed_leftovers");
    trace.foreign_instances = or_none<std::vector<std::string>>(t, "foreign_instances");
    trace.thread_migrations = or_none<u64>(t, "thread_migrations");
    trace.other_instances = or_none<std::vector<std::string>>(t, "other_instances");
    trace.top_level_events = or_none<bool>(t, "top_level_events");
    return trace;
}

std::optional<StabilityEstimate> stability_of(const json& j) {
    if (j.is_null()) return std::nullopt;
    StabilityEstimate e;
    e.windows = get<u64>(j, "windows");
    e.passed = get<u64>(j, "passed");
    e.share = get<double>(j, "share");
    e.low = get<double>(j, "low");
    e.high = get<double>(j, "high");
    e.correlation = or_none<double>(j, "correlation");
    e.effective_windows = or_none<double>(j, "effective_windows");
    const auto decision = get<std::string>(j, "decision");
    e.decision = StabilityEstimate::Decision::undecided;
    if (decision == "met") e.decision = StabilityEstimate::Decision::met;
    if (decision == "unmet") e.decision = StabilityEstimate::Decision::unmet;
    e.deciding_duration_s = maybe<double>(j, "deciding_duration_s");
    return e;
}

Verdict verdict_of(const json& j, const RunFacts& facts) {
    Verdict verdict;
    verdict.ok = get<bool>(j, "ok");
    verdict.partial = facts.stop_signal != 0;
    for (const json& r : j.at("rules")) {
        verdict.rules.push_back({get<std::string>(r, "id"), get<bool>(r, "ok"),
                                 get<double>(r, "value"), get<double>(r, "limit"),
                                 text(r, "reason"), text(r, "hint")});
    }
    return verdict;
}

// One CPU's measurement; `host` holds the first CPU's facts for a report
// before version 12, which gave no other CPU its model and TSC flags.
CpuMeasurement measurement_of(const json& c, const json& host) {
    CpuMeasurement m;
    m.cpu = get<int>(c, "cpu");
    m.cpu_isolated = get<bool>(c, "isolated");
    CpuFacts& f = m.facts;
    f.model = c.contains("cpu_model") ? maybe<std::string>(c, "cpu_model")
                                      : maybe<std::string>(host, "cpu_model");
    f.tsc = tsc_of(c.contains("tsc") ? c.at("tsc") : host.value("tsc", json()));
    f.governor = maybe<std::string>(c, "governor");
    f.frequency_khz = maybe<u64>(c, "frequency_khz");
    f.smt_siblings = maybe<std::vector<int>>(c, "smt_siblings");
    f.cpuidle = cpuidle_of(c.at("cpuidle"));
    m.paused_gaps = or_none<unsigned>(c, "paused_gaps");
    m.paused_wakeups = or_none<unsigned>(c, "paused_wakeups");
    const json& pause = object(c, "pause_in_gaps");
    m.pause_in_gaps = {or_none<u64>(pause, "ns"), or_none<u64>(pause, "gaps")};
    m.runnable_tasks = maybe<u64>(c, "runnable_tasks");
    const json& g = c.at("gaps");
    m.gaps.gaps = distribution_of(g);
    m.gaps.duration_ns = get<u64>(g, "duration_ns");
    m.gaps.heat = heat_of(g.at("heat"));
    m.gaps.stretches = stretches_of(g.at("stretches"));
    m.gap_interference = interference_of(g.at("interference"));
    const json& w = c.at("wakeups");
    WakeupResult& wakeups = m.wakeups;
    wakeups.latencies = distribution_of(w);
    wakeups.duration_ns = get<u64>(w, "duration_ns");
    wakeups.missed_periods = get<u64>(w, "missed_periods");
    const json& sleeps = w.at("sleeps_1ms");
    wakeups.sleeps_1ms = get<u64>(sleeps, "count");
    wakeups.sleeps_1ms_in_range = get<u64>(sleeps, "in_range");
    wakeups.sleep_1ms_min_ns = get<u64>(sleeps, "min_ns");
    wakeups.sleep_1ms_max_ns = get<u64>(sleeps, "max_ns");
    wakeups.heat = heat_of(w.at("heat"));
    wakeups.stretches = stretches_of(w.at("stretches"));
    m.wakeup_interference = interference_of(w.at("interference"));
    m.warp = warp_of(c.at("warp"));
    return m;
}

CpuRun cpu_of(const json& c, const json& host, const RunFacts& facts) {
    CpuMeasurement measured = measurement_of(c, host);
    const json& g = c.at("gaps");
    Summary summary = summarize_with(facts, measured, stability_of(g.value("stability", json())),
                                     causes_of(c.at("causes")));
    Verdict verdict = verdict_of(c.at("verdict"), facts);
    return {std::move(measured), std::move(summary), std::move(verdict)};
}

std::vector<CpuRun> cpus_of(const json& cpus, const json& host, const RunFacts& facts) {
    std::vector<CpuRun> out;
    for (const json& c : cpus) out.push_back(cpu_of(c, host, facts));
    return out;
}

Settings settings_of(const json& j) {
    Settings s;
    for (const json& r : j.at("rows")) {
        Setting& row = s.rows.emplace_back();
        row.id = get<std::string>(r, "id");
        row.current = get<std::string>(r, "current");
        row.recommended = get<std::string>(r, "recommended");
        row.met = maybe<bool>(r, "met");
        row.why = get<std::string>(r, "why");
        row.change = get<std::string>(r, "change");
        row.kind = setting_kind_named(get<std::string>(r, "kind")).value_or(SettingKind::runtime);
        row.cannot = text(r, "cannot");
        row.cpu = maybe<int>(r, "cpu");
        row.commands = or_none<std::vector<std::string>>(r, "commands");
    }
    const json& keep = j.at("housekeeping");
    s.housekeeping.cpus = get<std::vector<int>>(keep, "cpus");
    s.housekeeping.kept = get<std::vector<int>>(keep, "kept");
    s.housekeeping.chosen = or_none<std::vector<int>>(keep, "chosen");
    s.housekeeping.why = text(keep, "why");
    s.housekeeping.notes = or_none<std::vector<std::string>>(keep, "notes");
    s.current_cmdline = get<std::string>(j, "current_cmdline");
    BootChange& boot = s.boot;
    boot.cmdline_after = get<std::string>(j, "proposed_cmdline");
    boot.parameters = get<std::vector<std::string>>(j, "parameters");
    s.merges = get<std::vector<std::string>>(j, "merges");
    s.left_off = or_none<std::vector<std::string>>(j, "left_off");
    const json& b = j.at("boot");
    boot.file = text(b, "file");
    boot.text = text(b, "text");
    boot.before = or_none<std::vector<std::string>>(b, "before");
    boot.steps = get<std::vector<std::string>>(b, "steps");
    boot.notes = get<std::vector<std::string>>(b, "notes");
    const json& sysctl = j.at("sysctl");
    s.sysctls = {text(sysctl, "file"), text(sysctl, "text"), text(sysctl, "step")};
    for (const json& f : j.value("files", json::array())) {
        s.files.push_back({get<std::string>(f, "file"), get<std::string>(f, "text"),
                           get<std::vector<std::string>>(f, "before"),
                           get<std::vector<std::string>>(f, "after")});
    }
    s.lasting = or_none<std::vector<std::string>>(j, "lasting");
    s.at_runtime = get<std::vector<std::string>>(j, "at_runtime");
    return s;
}

// The facts of a run: the report's, or of one of its repeated runs (`run`,
// with the report's host and clocks).
RunFacts facts_of(const json& report, const json& run) {
    RunFacts facts;
    facts.started_at = time_of(get<std::string>(run, "started_at"));
    facts.requested_s = get<double>(run, "requested_duration_s");
    facts.pm_qos_us = maybe<std::uint32_t>(report, "pm_qos_latency_us");
    if (!facts.pm_qos_us && or_none<bool>(report, "pm_qos")) facts.pm_qos_us = 0;
    // Once for the run from version 13, before that in each CPU's wake-ups.
    const json& setup = report.contains("wakeup_setup") ? report.at("wakeup_setup")
                                                        : run.at("cpus").at(0).at("wakeups");
    facts.wakeups.interval_ns = get<u64>(setup, "interval_ns");
    facts.wakeups.rt = get<bool>(setup, "rt");
    if (facts.wakeups.rt) facts.wakeups.policy = policy_of(or_none<std::string>(setup, "policy"));
    facts.host = host_of(report.at("host"));
    facts.clocks = clocks_of(report);
    facts.stop_signal = get<bool>(run, "interrupted")
                            ? signal_named(or_none<std::string>(run, "interrupted_by"))
                            : 0;
    facts.paused = or_none<unsigned>(run, "paused");
    if (const auto found = run.find("stopped_at"); found != run.end() && !found->is_null()) {
        facts.stopped_at =
            BreakEvent{get<int>(*found, "cpu"), get<std::string>(*found, "phase") == "wakeups",
                       get<u64>(*found, "value_ns"), 0};
    }
    // The trace, or why there was none, is the run's: each CPU gives it.
    const json& causes = run.at("cpus").at(0).at("causes");
    if (const auto trace = causes.find("trace"); trace != causes.end()) {
        facts.trace = trace_of(*trace);
    }
    facts.not_traced = text(causes, "not_traced");
    return facts;
}

u64 stopped_after_ns(const json& run) {
    const auto found = run.find("stopped_at");
    if (found == run.end() || found->is_null()) return 0;
    return nanoseconds(get<double>(*found, "after_s"));
}

std::vector<int> failed_cpus(const json& run) {
    return get<std::vector<int>>(run.at("verdict"), "failed_cpus");
}

FinishedRun run_of(const json& report) {
    if (report.at("cpus").empty()) throw std::invalid_argument("the report holds no CPU");
    FinishedRun run;
    run.facts = facts_of(report, report);
    const json& host = report.at("host");
    run.cpus = cpus_of(report.at("cpus"), host, run.facts);
    // The optional rules' limits, where they were judged; a saved report's
    // limit may be any number, and only a duration is a limit.
    for (const CpuRun& cpu : run.cpus) {
        for (const Rule& rule : cpu.verdict.rules) {
            if (rule.limit < 0.0 || rule.limit >= 1e18) continue;  // JSON has no NaN
            if (rule.id == "max_gap") run.limits.max_gap_ns = static_cast<u64>(rule.limit);
            if (rule.id == "max_wakeup") run.limits.max_wakeup_ns = static_cast<u64>(rule.limit);
        }
    }
    run.settings = settings_of(report.at("settings"));
    const int detail = report.value("detail_cpu", run.cpus.front().measured.cpu);
    const auto shown =
        std::ranges::find(run.cpus, detail, [](const CpuRun& c) { return c.measured.cpu; });
    run.detail = shown == run.cpus.end() ? 0 : static_cast<std::size_t>(shown - run.cpus.begin());
    run.standings = stand(run.cpus);
    run.failed_cpus = failed_cpus(report);
    run.all_met = get<bool>(report.at("verdict"), "ok");
    run.measured_ns = nanoseconds(get<double>(report, "duration_s"));
    run.stopped_after_ns = stopped_after_ns(report);
    run.repeat = report.value("repeat", 1U);
    for (const json& one : report.value("runs", json::array())) {
        RepeatedRun& made = run.runs.emplace_back();
        made.facts = facts_of(report, one);
        made.cpus = cpus_of(one.at("cpus"), host, made.facts);
        made.failed_cpus = failed_cpus(one);
        made.measured_ns = nanoseconds(get<double>(one, "duration_s"));
        made.stopped_after_ns = stopped_after_ns(one);
    }
    return run;
}

// Every number of a report is a count, a duration or a share: no integer
// is negative, and no number is beyond what a count holds, so that no
// reading below can leave its range. The first that is not, with the
// members that lead to it, innermost first; nothing when all are.
const json* out_of_range(const json& value, std::vector<std::string>& where) {
    if ((value.is_number_integer() && value.get<std::int64_t>() < 0) ||
        (value.is_number_float() && !(std::abs(value.get<double>()) < 9.2e18))) {
        return &value;
    }
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (const json* bad = out_of_range(member, where)) {
                where.push_back("." + key);
                return bad;
            }
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (const json* bad = out_of_range(value[i], where)) {
                where.push_back("[" + std::to_string(i) + "]");
                return bad;
            }
        }
    }
    return nullptr;
}

std::expected<void, common::Error> numbers_in_range(const json& report) {
    std::vector<std::string> where;
    const json* bad = out_of_range(report, where);
    if (bad == nullptr) return {};
    std::string path;
    for (const std::string& part : std::ranges::reverse_view(where)) path += part;
    if (path.starts_with('.')) path.erase(0, 1);
    path.append(" is ").append(bad->dump());
    path.append(bad->is_number_integer() ? ", below 0, as no count is"
                                         : ", beyond what a report holds");
    return std::unexpected(path);
}

}  // namespace

std::expected<FinishedRun, common::Error> read_finished_run(const nlohmann::json& report) {
    if (auto ok = numbers_in_range(report); !ok) return std::unexpected(ok.error());
    try {
        return run_of(report);
    } catch (const json::exception& e) {
        return std::unexpected(std::string("not a tickprobe report of this version: ") + e.what());
    } catch (const std::invalid_argument& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace tickprobe
