#include "probe/report/json_report.hpp"

#include "common/text.hpp"
#include "common/version.hpp"
#include "probe/report/units.hpp"

#include <nlohmann/json.hpp>

namespace tickprobe {

using nlohmann::json;

namespace {

template <typename T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

json tsc_json(const std::optional<TscFlags>& tsc) {
    if (!tsc) return nullptr;
    return {{"constant_tsc", tsc->constant_tsc},
            {"nonstop_tsc", tsc->nonstop_tsc},
            {"tsc_known_freq", tsc->tsc_known_freq},
            {"rdtscp", tsc->rdtscp}};
}

json cpuidle_json(const CpuIdle& idle) {
    json states = json::array();
    for (const IdleState& s : idle.states) {
        states.push_back(
            {{"name", s.name}, {"exit_latency_us", s.exit_latency_us}, {"disabled", s.disabled}});
    }
    return {
        {"driver", or_null(idle.driver)}, {"governor", or_null(idle.governor)}, {"states", states}};
}

json kernel_config_json(const std::optional<KernelConfig>& config) {
    if (!config) return nullptr;
    return {{"hz", or_null(config->hz)},
            {"no_hz_full", config->no_hz_full},
            {"rcu_nocb_cpu", config->rcu_nocb_cpu},
            {"preempt_dynamic", config->preempt_dynamic},
            {"preempt_model", or_null(config->preempt_model)},
            {"source", config->source}};
}

json stability_json(const std::optional<StabilityEstimate>& e) {
    if (!e) return nullptr;
    const char* const decisions[] = {"met", "unmet", "undecided"};
    return {{"windows", e->windows},
            {"passed", e->passed},
            {"share", e->share},
            {"low", e->low},
            {"high", e->high},
            {"correlation", e->correlation},
            {"effective_windows", e->effective_windows},
            {"decision", decisions[static_cast<int>(e->decision)]},
            {"deciding_duration_s", or_null(e->deciding_duration_s)}};
}

json host_json(const HostFacts& h) {
    const BootParameters& b = h.boot;
    return {{"hostname", or_null(h.hostname)},
            {"kernel", or_null(h.kernel)},
            {"cpu_model", or_null(h.cpu_model)},
            {"hypervisor", or_null(h.hypervisor)},
            {"logical_cpus", or_null(h.logical_cpus)},
            {"clocksource", or_null(h.clocksource)},
            {"available_clocksources", or_null(h.available_clocksources)},
            {"tsc", tsc_json(h.tsc)},
            {"smt_active", or_null(h.smt_active)},
            {"governor", or_null(h.governor)},
            {"frequency_khz", or_null(h.frequency_khz)},
            {"isolated_cpus", or_null(h.isolated_cpus)},
            {"nohz_full_cpus", or_null(h.nohz_full_cpus)},
            {"kernel_config", kernel_config_json(h.kernel_config)},
            {"preemption",
             h.preemption ? json{{"model", h.preemption->model}, {"source", h.preemption->source}}
                          : json(nullptr)},
            {"smt_siblings", or_null(h.smt_siblings)},
            {"load_average", or_null(h.load_average)},
            {"cpuidle", cpuidle_json(h.cpuidle)},
            {"boot_parameters",
             {{"isolcpus", or_null(b.isolcpus)},
              {"nohz_full", or_null(b.nohz_full)},
              {"rcu_nocbs", or_null(b.rcu_nocbs)},
              {"processor.max_cstate", or_null(b.max_cstate)},
              {"idle", or_null(b.idle)},
              {"mitigations", or_null(b.mitigations)},
              {"preempt", or_null(b.preempt)}}},
            {"timer_slack_ns", or_null(h.timer_slack_ns)},
            {"transparent_hugepages", or_null(h.transparent_hugepages)}};
}

json sources_json(const IrqDelta& delta) {
    json sources = json::array();
    for (const IrqSource& s : delta.largest) {
        sources.push_back({{"name", s.name}, {"description", s.description}, {"count", s.count}});
    }
    return sources;
}

json interference_json(const Interference& i) {
    return {{"interrupts", or_null(i.interrupts.total)},
            {"interrupt_sources", sources_json(i.interrupts)},
            {"softirqs", or_null(i.softirqs.total)},
            {"softirq_sources", sources_json(i.softirqs)},
            {"voluntary_switches", i.voluntary_switches},
            {"involuntary_switches", i.involuntary_switches},
            {"migrations", i.migrations},
            {"run_queue_wait_ns", or_null(i.run_queue_wait_ns)},
            {"steal_ns", or_null(i.steal_ns)}};
}

json distribution_json(const Distribution& d, const DistributionSummary& s,
                       const Interference& interference) {
    const Histogram& h = d.histogram;
    const Percentiles& p = s.percentiles;
    json largest = json::array();
    for (const LargeValue& v : s.largest) {
        largest.push_back({{"offset_ns", v.offset_ns}, {"gap_ns", v.value_ns}});
    }
    json buckets = json::array();
    for (const Histogram::Bucket& b : h.buckets()) {
        buckets.push_back({{"lower_ns", b.lower_ns}, {"upper_ns", b.upper_ns}, {"count", b.count}});
    }
    return {{"count", s.count},
            {"duration_ns", s.duration_ns},
            {"min_ns", p.min_ns},
            {"p50_ns", p.p50_ns},
            {"p90_ns", p.p90_ns},
            {"p99_ns", p.p99_ns},
            {"p99_9_ns", p.p99_9_ns},
            {"p99_99_ns", p.p99_99_ns},
            {"max_ns", p.max_ns},
            {"above_1us", d.above_1us},
            {"above_10us", d.above_10us},
            {"largest", largest},
            {"interference", interference_json(interference)},
            {"histogram",
             {{"exact_below_ns", Histogram::kSubBuckets},
              {"sub_buckets_per_power_of_two", Histogram::kSubBuckets},
              {"highest_ns", Histogram::kHighest},
              {"buckets", buckets}}}};
}

json warp_json(const WarpResult& w) {
    if (w.skipped) {
        return {{"skipped", *w.skipped}};
    }
    return {{"cpus", {w.cpus.first, w.cpus.second}},
            {"comparisons", w.comparisons},
            {"warps", w.warps},
            {"max_warp_ns", w.max_warp_ns},
            {"floor_ns", w.floor_ns},
            {"duration_ns", w.duration_ns}};
}

json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

std::string render_json_report(const ProbeResults& results, const Summary& summary,
                               const Verdict& verdict) {
    json clocks = json::array();
    for (const ClockCost& c : results.clocks.clocks) {
        clocks.push_back({{"name", c.name},
                          {"via", c.via},
                          {"p50_ns", c.p50_ns},
                          {"p99_ns", c.p99_ns},
                          {"resolution_ns", or_null(c.resolution_ns)},
                          {"amortised_ns", c.amortised_ns},
                          {"seen_resolution_ns", or_null(c.seen_resolution_ns)}});
    }
    json gaps_doc = distribution_json(results.gaps.gaps, summary.gaps, results.gap_interference);
    gaps_doc["stability"] = stability_json(summary.stability);
    gaps_doc["sub_microsecond_share"] = or_null(summary.sub_microsecond_share);
    const WakeupResult& w = results.wakeups;
    json wakeups_doc = distribution_json(w.latencies, summary.wakeups, results.wakeup_interference);
    wakeups_doc["interval_ns"] = w.interval_ns;
    wakeups_doc["rt"] = w.rt;
    wakeups_doc["missed_periods"] = w.missed_periods;
    wakeups_doc["sleeps_1ms"] = {{"count", w.sleeps_1ms},
                                 {"in_range", w.sleeps_1ms_in_range},
                                 {"min_ns", w.sleeps_1ms == 0 ? 0 : w.sleep_1ms_min_ns},
                                 {"max_ns", w.sleep_1ms_max_ns}};
    json rules = json::array();
    for (const Rule& r : verdict.rules) {
        rules.push_back({{"id", r.id},
                         {"ok", r.ok},
                         {"value", r.value},
                         {"limit", r.limit},
                         {"reason", text_or_null(r.reason)},
                         {"hint", text_or_null(r.hint)}});
    }
    const json doc = {
        {"schema_version", kJsonSchemaVersion},
        {"tool_version", common::kVersion},
        {"started_at", common::rfc3339_utc(results.started_at)},
        {"duration_s", static_cast<double>(summary.measured_ns) / 1e9},
        {"requested_duration_s", results.requested_s},
        {"interrupted", results.stop_signal != 0},
        {"interrupted_by",
         results.stop_signal != 0 ? json(signal_name(results.stop_signal)) : json(nullptr)},
        {"cpu", results.cpu},
        {"host", host_json(results.host)},
        {"clocks", clocks},
        {"gaps", gaps_doc},
        {"wakeups", wakeups_doc},
        {"warp", warp_json(results.warp)},
        {"verdict", {{"ok", verdict.ok}, {"rules", rules}}}};
    // Host texts may hold any bytes; invalid UTF-8 is replaced, not fatal.
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tickprobe
