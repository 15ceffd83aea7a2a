#include "probe/report/json_report.hpp"

#include "probe/settings/checklist.hpp"

#include "common/text.hpp"
#include "common/version.hpp"
#include "probe/base/units.hpp"

#include <nlohmann/json.hpp>

namespace tickprobe {

using nlohmann::json;

namespace {

// Keeps the key in the document when the value is absent: an empty optional becomes null, while
// one that holds 0, false or an empty string keeps that value.
template <typename T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// Absence applies to the flags as a group: without them the whole object is null, so a false
// inside the object is a value and not a sign of missing data.
json tsc_json(const std::optional<TscFlags>& tsc) {
    if (!tsc) return nullptr;
    return {{"constant_tsc", tsc->constant_tsc},
            {"nonstop_tsc", tsc->nonstop_tsc},
            {"tsc_known_freq", tsc->tsc_known_freq},
            {"rdtscp", tsc->rdtscp}};
}

// The driver and the governor can be null independently of each other. states is an array even
// when there are none, because it starts as json::array(); a default json value would serialise as
// null.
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
    // Null stands for no configuration at all. With one, hz and preempt_model can still be null by
    // themselves, while the other options are plain values.
    if (!config) return nullptr;
    return {{"hz", or_null(config->hz)},
            {"no_hz_full", config->no_hz_full},
            {"rcu_nocb_cpu", config->rcu_nocb_cpu},
            {"irq_time_accounting", config->irq_time_accounting},
            {"preempt_dynamic", config->preempt_dynamic},
            {"preempt_model", or_null(config->preempt_model)},
            {"source", config->source}};
}

json stability_json(const std::optional<StabilityEstimate>& e) {
    if (!e) return nullptr;
    // Indexed below by the numeric value of e->decision, so the order here must follow the enum's,
    // and a new enumerator needs its own text: a value of 3 would read past the end of the array.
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

// The host's facts, with those of a CPU among them (as reports of one CPU
// had them).
json host_json(const HostFacts& h, const CpuFacts& c) {
    const BootParameters& b = h.boot;
    return {{"hostname", or_null(h.hostname)},
            {"kernel", or_null(h.kernel)},
            {"cpu_model", or_null(c.model)},
            {"hypervisor", or_null(h.hypervisor)},
            {"logical_cpus", or_null(h.logical_cpus)},
            {"clocksource", or_null(h.clocksource)},
            {"available_clocksources", or_null(h.available_clocksources)},
            {"tsc", tsc_json(c.tsc)},
            {"smt_active", or_null(h.smt_active)},
            {"governor", or_null(c.governor)},
            {"frequency_khz", or_null(c.frequency_khz)},
            {"isolated_cpus", or_null(h.isolated_cpus)},
            {"nohz_full_cpus", or_null(h.nohz_full_cpus)},
            {"kernel_config", kernel_config_json(h.kernel_config)},
            {"preemption",
             h.preemption ? json{{"model", h.preemption->model}, {"source", h.preemption->source}}
                          : json(nullptr)},
            {"smt_siblings", or_null(c.smt_siblings)},
            {"load_average", or_null(h.load_average)},
            {"cpuidle", cpuidle_json(c.cpuidle)},
            {"boot_parameters",
             {{"isolcpus", or_null(b.isolcpus)},
              {"nohz_full", or_null(b.nohz_full)},
              {"rcu_nocbs", or_null(b.rcu_nocbs)},
              {"processor.max_cstate", or_null(b.max_cstate)},
              {"idle", or_null(b.idle)},
              {"mitigations", or_null(b.mitigations)},
              {"preempt", or_null(b.preempt)}}},
            {"timer_slack_ns", or_null(h.timer_slack_ns)},
            {"transparent_hugepages", or_null(h.transparent_hugepages)},
            {"sys_hypervisor", or_null(h.sys_hypervisor)},
            {"cgroup", or_null(h.cgroup)},
            {"cpuset", or_null(h.cpuset)}};
}

// Keeps the order of delta.largest. The total is written beside this list by interference_json and
// is not computed from it, so the two need not add up.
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
            {"steal_ns", or_null(i.steal_ns)},
            {"interrupt_ns", or_null(i.interrupt_ns)},
            {"tick_ns", i.tick_ns},
            {"throttled_periods", i.throttling ? json(i.throttling->periods) : json(nullptr)},
            {"throttled_ns", i.throttling ? json(i.throttling->us * 1000) : json(nullptr)},
            {"smis", or_null(i.smis)}};
}

json cause_table_json(const CauseTable& table) {
    json causes = json::array();
    for (const CauseLine& c : table.causes) {
        causes.push_back({{"name", c.name},
                          {"key", c.key},
                          {"kind", kind_name(c.kind)},
                          {"evidence", evidence_name(c.evidence)},
                          {"ns", or_null(c.ns)},
                          {"share", or_null(c.share)},
                          {"count", or_null(c.count)},
                          {"largest_ns", or_null(c.largest_ns)},
                          {"phase_ns", or_null(c.phase_ns)},
                          {"owned_uncovered_ns", c.owned_uncovered_ns},
                          {"stretch_ns", c.stretch_ns.empty() ? json(nullptr) : json(c.stretch_ns)},
                          {"detail", c.detail}});
    }
    return {{"threshold_ns", table.threshold_ns},
            {"gaps", table.gaps},
            {"lost_ns", table.lost_ns},
            {"outside_share", table.outside_low ? json{{"low", table.outside_low.value_or(0.0)},
                                                       {"high", table.outside_high.value_or(0.0)}}
                                                : json(nullptr)},
            {"causes", causes}};
}

// The events, dropped and dropped_ns figures are copied and not derived from the spans, so
// changing which spans are written here does not adjust them.
json timeline_json(const Timeline& t) {
    json spans = json::array();
    for (const TimelineSpan& s : t.spans) {
        spans.push_back({{"offset_ns", s.offset_ns},
                         {"length_ns", s.length_ns},
                         {"kind", kind_name(s.kind)},
                         {"name", s.name},
                         {"depth", s.depth}});
    }
    return {{"events", t.events},
            {"spans", spans},
            {"dropped", t.dropped},
            {"dropped_ns", t.dropped_ns}};
}

json causes_json(const RunFacts& facts, const Causes& c) {
    json tables = json::array();
    for (const CauseTable& table : c.gaps) tables.push_back(cause_table_json(table));
    json largest = json::array();
    for (const AttributedGap& g : c.largest) {
        largest.push_back({{"start_ns", g.start_ns},
                           {"gap_ns", g.gap_ns},
                           {"cause", g.cause},
                           {"cause_ns", g.cause_ns},
                           {"uncovered_ns", g.uncovered_ns},
                           {"timeline", timeline_json(g.timeline)}});
    }
    json doc = {{"method", evidence_name(c.method)},
                {"not_traced", c.method == Evidence::traced ? json(nullptr) : json(c.not_traced)},
                {"lost_share", or_null(c.lost_share)},
                {"gaps", tables},
                {"largest_gaps", largest},
                {"tick", c.tick ? json{{"name", c.tick->name},
                                       {"gaps", c.tick->gaps},
                                       {"min_ns", c.tick->min_ns},
                                       {"p50_ns", c.tick->p50_ns},
                                       {"max_ns", c.tick->max_ns},
                                       {"uncovered_ns", c.tick->uncovered_ns}}
                                : json(nullptr)}};
    if (c.method == Evidence::traced) {
        json parts = json::array();
        for (const WakeupPart& part : c.wakeup_parts) {
            parts.push_back({{"id", part.id},
                             {"name", part.name},
                             {"ns", part.ns},
                             {"share", part.share},
                             {"detail", part.detail}});
        }
        json latest = json::array();
        for (const AttributedWakeup& w : c.latest) {
            latest.push_back({{"start_ns", w.start_ns},
                              {"latency_ns", w.latency_ns},
                              {"woken_ns", or_null(w.woken_ns)},
                              {"ran_ns", or_null(w.ran_ns)},
                              {"timeline", timeline_json(w.timeline)}});
        }
        doc["late_wakeups"] = {{"count", c.late_wakeups},
                               {"lost_ns", c.late_lost_ns},
                               {"parts", parts},
                               {"latest", latest}};
        const TraceFacts& t = facts.trace;
        doc["trace"] = {{"instance", t.instance},
                        {"buffer_kib_per_cpu", t.buffer_kib},
                        {"buffer_cpus", t.buffer_cpus},
                        {"private_mount", t.private_mount},
                        {"events", t.events},
                        {"lost_events", t.lost_events},
                        {"dropped_windows", t.dropped_windows},
                        {"removed_leftovers", t.removed_leftovers},
                        {"foreign_instances", t.foreign_instances},
                        {"thread_migrations", t.thread_migrations},
                        {"other_instances", t.other_instances},
                        {"top_level_events", t.top_level_events}};
    } else {
        doc["own_timer_expiries"] = c.own_timer_expiries;
    }
    return doc;
}

// A phase's stretches as columns: one array per figure, one entry per stretch.
json stretches_json(const Stretches& s, bool with_windows) {
    json bounds = json::array();
    for (std::size_t k = 0; k < Stretch::kBounds; ++k) {
        bounds.push_back(Stretch::bound_ns(k));
    }
    json count = json::array();
    json above_1us = json::array();
    json above_10us = json::array();
    json max_ns = json::array();
    json windows = json::array();
    json failed = json::array();
    json buckets = json::array();
    for (const Stretch& x : s.stretches) {
        count.push_back(x.count);
        above_1us.push_back(x.above_1us);
        above_10us.push_back(x.above_10us);
        max_ns.push_back(x.max_ns);
        windows.push_back(x.windows);
        failed.push_back(x.windows_failed);
        buckets.push_back(x.buckets);
    }
    json doc = {{"width_ns", s.width_ns}, {"bounds_ns", bounds},      {"count", count},
                {"above_1us", above_1us}, {"above_10us", above_10us}, {"max_ns", max_ns},
                {"buckets", buckets}};
    if (with_windows) {
        doc["windows"] = windows;
        doc["windows_failed"] = failed;
    }
    return doc;
}

// The heatmap's row: the largest value of each stretch, null where none was seen.
json heat_json(const TimeBins& bins) {
    // seen decides between a number and null, so a largest value of 0 stays distinct from a bin
    // that had no values. The array has kBins entries in either case, so a bin is found by its
    // position.
    json max_ns = json::array();
    for (std::size_t b = 0; b < TimeBins::kBins; ++b) {
        max_ns.push_back(bins.seen[b] ? json(bins.max_ns[b]) : json(nullptr));
    }
    return {{"width_ns", bins.width_ns}, {"max_ns", max_ns}};
}

// Becomes too_few_values in a distribution. With nothing to list the result is an empty array and
// not null, so a reader can loop over it without a test.
json thin_json(const std::vector<ThinPercentile>& thin) {
    json out = json::array();
    for (const ThinPercentile& t : thin) {
        out.push_back({{"percentile", t.name}, {"needed", t.needed}, {"duration_s", t.duration_s}});
    }
    return out;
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
    json powers = json::array();
    for (const Histogram::Power& power : h.powers()) {
        powers.push_back({{"exponent", power.exponent}, {"count", power.count}});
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
            {"above_100us", d.above_100us},
            {"above_1ms", d.above_1ms},
            {"below_1us", d.below_1us},
            {"above_1us_ns", d.above_1us_ns},
            {"above_10us_ns", d.above_10us_ns},
            {"sum_ns", h.sum()},
            {"too_few_values", thin_json(s.thin)},
            {"largest", largest},
            {"interference", interference_json(interference)},
            {"histogram",
             {{"exact_below_ns", Histogram::kSubBuckets},
              {"sub_buckets_per_power_of_two", Histogram::kSubBuckets},
              {"highest_ns", Histogram::kHighest},
              {"buckets", buckets},
              {"equal_to_powers_of_two", powers}}}};
}

json warp_json(const WarpResult& w) {
    // A skipped comparison gives an object with the single key skipped and its reason, so a reader
    // tests for that key before using the figures.
    if (w.skipped) {
        return {{"skipped", *w.skipped}};
    }
    // The JSON library reads a list of pairs that begin with a string as an object. The two CPU
    // numbers contain no such pair, so cpus becomes a plain array in the order of w.cpus.
    return {{"cpus", {w.cpus.first, w.cpus.second}},
            {"comparisons", w.comparisons},
            {"warps", w.warps},
            {"max_warp_ns", w.max_warp_ns},
            {"floor_ns", w.floor_ns},
            {"duration_ns", w.duration_ns}};
}

// For plain strings whose emptiness means that there is nothing to say. or_null does not do this:
// it would keep an empty string.
json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// One CPU's figures, causes and rules, with the host facts of that CPU.
json cpu_json(const RunFacts& facts, const CpuRun& run) {
    const CpuMeasurement& results = run.measured;
    const Summary& summary = run.summary;
    json gaps_doc = distribution_json(results.gaps.gaps, summary.gaps, results.gap_interference);
    gaps_doc["stability"] = stability_json(summary.stability);
    gaps_doc["sub_microsecond_share"] = or_null(summary.sub_microsecond_share);
    gaps_doc["stretches"] = stretches_json(results.gaps.stretches, true);
    gaps_doc["heat"] = heat_json(results.gaps.heat);
    const WakeupResult& w = results.wakeups;
    json wakeups_doc = distribution_json(w.latencies, summary.wakeups, results.wakeup_interference);
    wakeups_doc["stretches"] = stretches_json(w.stretches, false);
    wakeups_doc["heat"] = heat_json(w.heat);
    wakeups_doc["missed_periods"] = w.missed_periods;
    wakeups_doc["sleeps_1ms"] = {{"count", w.sleeps_1ms},
                                 {"in_range", w.sleeps_1ms_in_range},
                                 {"min_ns", w.sleeps_1ms == 0 ? 0 : w.sleep_1ms_min_ns},
                                 {"max_ns", w.sleep_1ms_max_ns}};
    json rules = json::array();
    for (const Rule& r : run.verdict.rules) {
        rules.push_back({{"id", r.id},
                         {"ok", r.ok},
                         {"value", r.value},
                         {"limit", r.limit},
                         {"reason", text_or_null(r.reason)},
                         {"hint", text_or_null(r.hint)}});
    }
    const CpuFacts& h = results.facts;
    return {
        {"cpu", results.cpu},
        {"isolated", results.cpu_isolated},
        {"cpu_model", or_null(h.model)},
        {"tsc", tsc_json(h.tsc)},
        {"paused_gaps", results.paused_gaps},
        {"paused_wakeups", results.paused_wakeups},
        {"pause_in_gaps", {{"gaps", results.pause_in_gaps.gaps}, {"ns", results.pause_in_gaps.ns}}},
        {"smt_siblings", or_null(h.smt_siblings)},
        {"governor", or_null(h.governor)},
        {"frequency_khz", or_null(h.frequency_khz)},
        {"cpuidle", cpuidle_json(h.cpuidle)},
        {"runnable_tasks", or_null(results.runnable_tasks)},
        {"duration_s", static_cast<double>(summary.measured_ns) / 1e9},
        {"gaps", gaps_doc},
        {"wakeups", wakeups_doc},
        {"warp", warp_json(results.warp)},
        {"causes", causes_json(facts, summary.causes)},
        {"verdict", {{"ok", run.verdict.ok}, {"rules", rules}}}};
}

json stopped_json(const RunFacts& facts, std::uint64_t after_ns) {
    if (!facts.stopped_at) return nullptr;
    return {{"cpu", facts.stopped_at->cpu},
            {"phase", facts.stopped_at->wakeup ? "wakeups" : "gaps"},
            {"value_ns", facts.stopped_at->value_ns},
            {"after_s", static_cast<double>(after_ns) / 1e9}};
}

json cpus_json(const RunFacts& facts, const std::vector<CpuRun>& cpus) {
    json out = json::array();
    for (const CpuRun& cpu : cpus) out.push_back(cpu_json(facts, cpu));
    return out;
}

// One run of a repeated run on its own, as a run alone has its figures.
json run_json(const RepeatedRun& one) {
    const RunFacts& facts = one.facts;
    return {{"started_at", common::rfc3339_utc(facts.started_at)},
            {"duration_s", static_cast<double>(one.measured_ns) / 1e9},
            {"requested_duration_s", facts.requested_s},
            {"interrupted", facts.stop_signal != 0},
            {"interrupted_by",
             facts.stop_signal != 0 ? json(signal_name(facts.stop_signal)) : json(nullptr)},
            {"paused", facts.paused},
            {"stopped_at", stopped_json(facts, one.stopped_after_ns)},
            {"verdict", {{"ok", one.failed_cpus.empty()}, {"failed_cpus", one.failed_cpus}}},
            {"cpus", cpus_json(facts, one.cpus)}};
}

json runs_json(const FinishedRun& run) {
    json out = json::array();
    for (const RepeatedRun& one : run.runs) out.push_back(run_json(one));
    return out;
}

// Stands for the runs in the document until their text replaces it.
constexpr std::string_view kRunsPlaceholder = "\u0001runs";

}  // namespace

json settings_json(const Settings& settings) {
    json rows = json::array();
    for (const Setting& s : settings.rows) {
        rows.push_back({{"id", s.id},
                        {"current", s.current},
                        {"recommended", s.recommended},
                        {"met", or_null(s.met)},
                        {"why", s.why},
                        {"change", s.change},
                        {"kind", kind_name(s.kind)},
                        {"reboot", s.kind == SettingKind::parameter},
                        {"cannot", text_or_null(s.cannot)},
                        {"cpu", or_null(s.cpu)},
                        {"commands", s.commands}});
    }
    json files = json::array();
    for (const FileChange& f : settings.files) {
        files.push_back(
            {{"file", f.file}, {"text", f.text}, {"before", f.before}, {"after", f.after}});
    }
    const Housekeeping& keep = settings.housekeeping;
    const BootChange& boot = settings.boot;
    const SysctlChange& sysctls = settings.sysctls;
    return {{"rows", rows},
            {"housekeeping",
             {{"cpus", keep.cpus},
              {"kept", keep.kept},
              {"chosen", keep.chosen},
              {"why", text_or_null(keep.why)},
              {"notes", keep.notes}}},
            {"current_cmdline", settings.current_cmdline},
            {"proposed_cmdline", boot.cmdline_after},
            {"parameters", boot.parameters},
            {"merges", settings.merges},
            {"left_off", settings.left_off},
            {"boot",
             {{"file", text_or_null(boot.file)},
              {"text", text_or_null(boot.text)},
              {"before", boot.before},
              {"steps", boot.steps},
              {"notes", boot.notes}}},
            {"sysctl",
             {{"file", text_or_null(sysctls.file)},
              {"text", text_or_null(sysctls.text)},
              {"step", text_or_null(sysctls.step)}}},
            {"files", files},
            {"lasting", settings.lasting},
            {"at_runtime", settings.at_runtime}};
}

// The document without the runs of --repeat.
json head_document(const FinishedRun& run) {
    const RunFacts& facts = run.facts;
    json clocks = json::array();
    for (const ClockCost& c : facts.clocks.clocks) {
        clocks.push_back({{"name", c.name},
                          {"via", c.via},
                          {"p50_ns", c.p50_ns},
                          {"p99_ns", c.p99_ns},
                          {"resolution_ns", or_null(c.resolution_ns)},
                          {"amortised_ns", c.amortised_ns},
                          {"seen_resolution_ns", or_null(c.seen_resolution_ns)}});
    }
    json doc = {
        {"schema_version", kJsonSchemaVersion},
        {"tool_version", common::kVersion},
        {"started_at", common::rfc3339_utc(facts.started_at)},
        {"duration_s", static_cast<double>(run.measured_ns) / 1e9},
        {"requested_duration_s", facts.requested_s},
        {"pm_qos", facts.pm_qos_us.has_value()},
        {"pm_qos_latency_us", facts.pm_qos_us ? nlohmann::json(*facts.pm_qos_us) : nullptr},
        {"wakeup_setup",
         {{"interval_ns", facts.wakeups.interval_ns},
          {"rt", facts.wakeups.rt},
          {"policy", facts.wakeups.rt ? json(policy_text(facts.wakeups.policy)) : json(nullptr)}}},
        {"interrupted", facts.stop_signal != 0},
        {"interrupted_by",
         facts.stop_signal != 0 ? json(signal_name(facts.stop_signal)) : json(nullptr)},
        {"paused", facts.paused},
        {"stopped_at", stopped_json(facts, run.stopped_after_ns)},
        {"repeat", run.repeat},
        // A CPU's facts among the host's are the detail CPU's, its model,
        // governor and TSC flags where every CPU shares them; each CPU has
        // its own in cpus.
        {"host", host_json(facts.host, host_cpu_facts(run.cpus, run.detail))},
        {"clocks", clocks},
        {"clock_reads",
         {{"monotonic_p50_ns", facts.clocks.monotonic_p50_ns},
          {"syscall_p50_ns", facts.clocks.syscall_p50_ns},
          {"tsc_ghz", or_null(facts.clocks.tsc_ghz)}}},
        {"verdict", {{"ok", run.all_met}, {"failed_cpus", run.failed_cpus}}},
        {"settings", settings_json(run.settings)},
        {"detail_cpu", run.cpus.at(run.detail).measured.cpu},
        {"cpus", cpus_json(facts, run.cpus)}};
    return doc;
}

std::string dumped(const json& document) {
    // Host texts may hold any bytes; invalid UTF-8 is replaced, not fatal.
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

json report_document(const FinishedRun& run) {
    json doc = head_document(run);
    if (!run.runs.empty()) doc["runs"] = runs_json(run);
    return doc;
}

std::string render_json_report(const json& document) { return dumped(document) + "\n"; }

std::string render_json_report(const FinishedRun& run) {
    json head = head_document(run);
    if (run.runs.empty()) return dumped(head) + "\n";
    head["runs"] = kRunsPlaceholder;
    const std::string text = dumped(head) + "\n";
    head = json();
    // The member at the top level, on a line of its own: no host text holds
    // a line feed unescaped.
    const std::string placeholder = json(kRunsPlaceholder).dump();
    const std::size_t at = text.find("\n  \"runs\": " + placeholder) + 11;
    std::string out = text.substr(0, at);
    out += "[\n";
    for (std::size_t i = 0; i < run.runs.size(); ++i) {
        // Each run as the whole document's dump indents it, two levels in.
        out += "    ";
        for (const char c : dumped(run_json(run.runs[i]))) {
            out += c;
            if (c == '\n') out += "    ";
        }
        out += i + 1 < run.runs.size() ? ",\n" : "\n";
    }
    out += "  ]";
    out.append(text, at + placeholder.size());
    return out;
}

}  // namespace tickprobe
