#include "probe/report/prometheus_report.hpp"

#include "probe/record/host_totals.hpp"
#include "probe/settings/checklist.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <vector>

namespace tickprobe {

namespace {

// The report's structs hold nanoseconds, while Prometheus metrics use seconds as their base unit:
// 16 ns becomes 0.000000016.
double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// Used for the label values le and above. They are part of a series' key, so another formatting of
// the same number would make a new series.
std::string seconds_text(std::uint64_t ns) { return common::numfmt::plain(seconds(ns)); }

// The most causes of a table given a series of their own; the rest are "other".
constexpr std::size_t kCauseSeries = 10;

// The kinds of cause and the kinds of evidence: fixed sets, each written on
// every run (0 where none was seen), so that no series comes and goes.
constexpr std::array kKinds{CauseKind::task,    CauseKind::interrupt, CauseKind::own,
                            CauseKind::outside, CauseKind::uncovered, CauseKind::unexplained};
constexpr std::array kEvidence{Evidence::traced, Evidence::counted, Evidence::inferred};

// Collects metric families, each its HELP and TYPE lines right before its
// own samples, in the order they first came; a family named again, for
// another CPU, takes more samples. The samples of counters and histograms
// add this run's value to the earlier total of the same series, and every
// earlier total that this run did not write, of any CPU, is carried on
// unchanged, its family's too, so that no counter ever falls.
class Exposition {
public:
    explicit Exposition(const PreviousTotals& previous) : previous_(previous) {}

    // Makes `name` the current family; the samples that follow are its own.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = std::string(kMetricsPrefix) + std::string(name);
        const auto found = std::ranges::find(families_, name_, &Family::name);
        if (found != families_.end()) {
            current_ = static_cast<std::size_t>(found - families_.begin());
            return;
        }
        current_ = families_.size();
        families_.push_back({name_, std::string(type),
                             "# HELP " + name_ + " " + std::string(help) + "\n# TYPE " + name_ +
                                 " " + std::string(type) + "\n"});
    }
    // A sample of the current family, its name followed by `suffix`
    // ("_bucket", "_sum", "_count" or nothing).
    void sample(const Labels& labels, double value, std::string_view suffix = "") {
        Family& f = families_[current_];
        const std::string name = name_ + std::string(suffix);
        std::string line = name;
        if (!labels.empty()) {
            line += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                line += (i == 0 ? "" : ",") + labels[i].first + "=\"" +
                        escape_label_value(labels[i].second) + "\"";
            }
            line += '}';
        }
        if (counts(f.type, suffix)) {
            std::string key = series_key(name, labels);
            if (const auto earlier = previous_.series.find(key);
                earlier != previous_.series.end()) {
                value += earlier->second;
            }
            written_.insert(std::move(key));
        }
        f.text += line + " " + common::numfmt::plain(value) + "\n";
    }
    void sample(const Labels& labels, std::uint64_t value, std::string_view suffix = "") {
        sample(labels, static_cast<double>(value), suffix);
    }
    [[nodiscard]] std::string text() const {
        std::string out;
        for (const Family& f : families_) out += f.text + carried(f.name, f.type);
        for (const EarlierFamily& f : previous_.families) {
            if (std::ranges::find(families_, f.name, &Family::name) != families_.end()) continue;
            if (const std::string samples = carried(f.name, f.type); !samples.empty()) {
                out += f.head + samples;
            }
        }
        return out;
    }

private:
    struct Family {
        std::string name;
        std::string type;
        std::string text;
    };

    // Whether the samples of `suffix` of a family of `type` are totals: all
    // of a counter or a histogram, and a summary's sum and count.
    static bool counts(std::string_view type, std::string_view suffix) {
        return type == "counter" || type == "histogram" ||
               (type == "summary" && (suffix == "_sum" || suffix == "_count"));
    }

    // The earlier totals of the family that this run did not write.
    [[nodiscard]] std::string carried(const std::string& family, std::string_view type) const {
        std::string out;
        for (const auto& [key, value] : previous_.series) {
            const std::string_view name = std::string_view(key).substr(0, key.find('{'));
            if (!name.starts_with(family)) continue;
            const std::string_view suffix = name.substr(family.size());
            if (!suffix.empty() && suffix != "_bucket" && suffix != "_sum" && suffix != "_count") {
                continue;
            }
            if (!counts(type, suffix) || written_.contains(key)) continue;
            out += key + " " + common::numfmt::plain(value) + "\n";
        }
        return out;
    }

    const PreviousTotals& previous_;
    std::vector<Family> families_;
    std::set<std::string> written_;
    // Index in families_ of the family that takes the samples; it means nothing until family() has
    // been called.
    std::size_t current_ = 0;
    // The current family's name with the prefix, the same as families_[current_].name.
    std::string name_;
};

// Takes the labels by value, so a caller's base set stays as it was and can be extended again for
// the next sample. The new label goes last, which fixes its place in the key.
Labels with(Labels labels, std::string name, std::string value) {
    labels.emplace_back(std::move(name), std::move(value));
    return labels;
}

// A latency distribution as a histogram with the same bounds on every host
// and run, powers of two and the rules' thresholds, its counts the totals
// of every run, for fleets.
void histogram(Exposition& out, std::string_view name, std::string_view what, const Labels& labels,
               const DistributionSummary& d) {
    out.family(name, "histogram",
               std::string(what) +
                   ", of every run since the totals began, in buckets bounded by powers of two "
                   "from 16 ns to 2^27 ns and by 1 µs, 10 µs, 100 µs and 1 ms.");
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;  // bound and count at or below
    bounds.reserve(kPowerBounds + kDecimalBounds.size());
    for (std::size_t i = 0; i < kPowerBounds; ++i) {
        bounds.emplace_back(std::uint64_t{1} << (i + kLowestPowerBound), d.at_or_below[i]);
    }
    for (std::size_t i = 0; i < kDecimalBounds.size(); ++i) {
        bounds.emplace_back(kDecimalBounds[i], d.at_or_below_decimal[i]);
    }
    std::ranges::sort(bounds);
    for (const auto& [bound, count] : bounds) {
        out.sample(with(labels, "le", seconds_text(bound)), count, "_bucket");
    }
    out.sample(with(labels, "le", "+Inf"), d.at_or_below[kPowerBounds], "_bucket");
    out.sample(labels, seconds(d.sum_ns), "_sum");
    out.sample(labels, d.count, "_count");
}

// The last run's percentiles of one CPU as gauges, for readers of one
// host: the headline ones (p50, p99, the max, and the p99.99 where the
// rules judge it), or all of them in detail. Gauges take no `quantile`
// label, so theirs is `percentile` (0 the minimum, 100 the maximum).
void percentiles(Exposition& out, std::string_view name, std::string_view what, const Labels& cpu,
                 const Percentiles& p, bool with_p99_99, bool all) {
    out.family(
        name, "gauge",
        std::string(what) + ": the last run's, by percentile (0 the minimum, 100 the maximum).");
    const struct {
        const char* percentile;
        std::uint64_t ns;
        bool headline;
    } values[] = {{"0", p.min_ns, false},      {"50", p.p50_ns, true},
                  {"90", p.p90_ns, false},     {"99", p.p99_ns, true},
                  {"99.9", p.p99_9_ns, false}, {"99.99", p.p99_99_ns, with_p99_99},
                  {"100", p.max_ns, true}};
    for (const auto& v : values) {
        if (all || v.headline) out.sample(with(cpu, "percentile", v.percentile), seconds(v.ns));
    }
}

// A clock's name and the way it is read, each said once: "CLOCK_MONOTONIC
// (syscall)" read by "syscall" is CLOCK_MONOTONIC by syscall, "TSC
// (rdtscp)" by "instruction" is TSC by rdtscp.
std::pair<std::string, std::string> clock_labels(const ClockCost& c) {
    // For "TSC (rdtscp)" open is 3 and the size 12, so the clock is the first 3 characters and the
    // way of reading the 12 - 3 - 3 = 6 characters from position 5, rdtscp. A name without a
    // closing parenthesis at its end is kept whole and paired with c.via.
    const std::size_t open = c.name.find(" (");
    if (open == std::string::npos || !c.name.ends_with(')')) return {c.name, c.via};
    return {c.name.substr(0, open), c.name.substr(open + 2, c.name.size() - open - 3)};
}

// A view of one phase's figures under its label value. It holds references, so it must not outlive
// the results that it was made from.
struct Phase {
    const char* name;
    const Distribution& values;
    const Interference& interference;
};

// The families of the whole run, with `totals_since_s` when the totals
// began.
void run_families(Exposition& out, const FinishedRun& run, double totals_since_s) {
    const RunFacts& facts = run.facts;
    const HostFacts& host = facts.host;
    out.family("info", "gauge", "Constant 1, labelled with the version and the host's kernel.");
    out.sample({{"version", std::string(common::kVersion)},
                {"kernel", host.kernel.value_or("")},
                {"clocksource", host.clocksource.value_or("")},
                {"hypervisor", host.hypervisor.value_or("")}},
               1.0);
    out.family("totals_start_timestamp_seconds", "gauge",
               "When the counters' totals began, in Unix seconds: the first run into this "
               "file, or the first after it was missing, unreadable or of an older tickprobe.");
    out.sample({}, totals_since_s);
    out.family("last_run_timestamp_seconds", "gauge",
               "When the last run started, in Unix seconds.");
    out.sample({}, static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                           facts.started_at.time_since_epoch())
                                           .count()));
    out.family("interrupted", "gauge",
               "1 when a signal stopped the last run before its end, so that its figures are "
               "partial.");
    out.sample({}, facts.stop_signal != 0 || facts.stopped_at ? 1.0 : 0.0);
    out.family("duration_seconds", "gauge",
               "Measured time of the last run: the gap and wake-up phases of its longest CPU "
               "and each turn of the shared cross-CPU phase.");
    out.sample({}, static_cast<double>(run.measured_ns) / 1e9);
    out.family("measured_seconds_total", "counter",
               "Measured time of every run's phases since the totals began.");
    out.sample({}, static_cast<double>(run.measured_ns) / 1e9);
    out.family("runs_total", "counter", "Runs since the totals began.");
    // Each run of --repeat counts, as its figures are in the totals.
    out.sample({}, run.runs.empty() ? 1.0 : static_cast<double>(run.runs.size()));

    for (const auto& [name, p50] :
         {std::pair{"clock_read_p50_seconds", true}, std::pair{"clock_read_p99_seconds", false}}) {
        out.family(name, "gauge",
                   p50 ? "Median cost of one clock read, from back-to-back reads."
                       : "99th percentile cost of one clock read, from back-to-back reads.");
        for (const ClockCost& c : facts.clocks.clocks) {
            const auto [clock, via] = clock_labels(c);
            out.sample({{"clock", clock}, {"via", via}}, seconds(p50 ? c.p50_ns : c.p99_ns));
        }
    }
}

// The host's families: each over every measured CPU, so that their series
// do not grow with the CPUs.
void host_families(Exposition& out, const FinishedRun& run) {
    histogram(out, "gap_seconds", "Gaps between back-to-back clock reads, of every measured CPU",
              {}, summed_phase(run.cpus, &Summary::gaps));
    histogram(out, "wakeup_latency_seconds",
              "Wake-up latencies of the periodic sleeps, of every measured CPU", {},
              summed_phase(run.cpus, &Summary::wakeups));
    out.family("gap_lost_seconds_total", "counter",
               "Time of the gaps at or above the threshold `above` on every measured CPU, in "
               "seconds.");
    for (const std::uint64_t threshold : kCauseThresholds) {
        out.sample({{"above", seconds_text(threshold)}}, seconds(lost_at(run.cpus, threshold)));
    }
    out.family("gap_cause_kind_seconds_total", "counter",
               "Time of the gaps at or above `above` on every measured CPU that went to causes "
               "of `kind` (task, interrupt, tickprobe, outside, uncovered, unexplained), with "
               "the evidence for it: traced, counted or inferred.");
    for (const std::uint64_t threshold : kCauseThresholds) {
        const std::vector<CauseTotal> kinds = summed_causes(tables_at(run.cpus, threshold), false);
        for (const CauseKind kind : kKinds) {
            for (const Evidence evidence : kEvidence) {
                const auto found = std::ranges::find_if(kinds, [&](const CauseTotal& k) {
                    return k.kind == kind_name(kind) && k.evidence == evidence_name(evidence);
                });
                out.sample(Labels{{"above", seconds_text(threshold)},
                                  {"kind", std::string(kind_name(kind))},
                                  {"evidence", std::string(evidence_name(evidence))}},
                           seconds(found == kinds.end() ? 0 : found->ns));
            }
        }
    }
    // By name, the last run's alone: names come and go, so they are no totals.
    out.family("gap_cause_seconds", "gauge",
               "Time of the last run's gaps at or above `above` on every measured CPU that went "
               "to `cause` (a name without ids; the 10 largest of a run, the rest as other), "
               "with its kind and the evidence for it.");
    for (const std::uint64_t threshold : kCauseThresholds) {
        for (const CauseTotal& c : largest_causes(tables_at(run.cpus, threshold), kCauseSeries)) {
            out.sample(Labels{{"above", seconds_text(threshold)},
                              {"cause", c.key},
                              {"kind", c.kind},
                              {"evidence", c.evidence}},
                       seconds(c.ns));
        }
    }
    if (std::ranges::any_of(run.cpus, [](const CpuRun& cpu) {
            return cpu.summary.causes.method == Evidence::traced;
        })) {
        out.family("late_wakeup_seconds_total", "counter",
                   "Latency of the wake-ups later than 10 µs on every measured CPU, split by what "
                   "took it (traced).");
        for (const std::string_view id : kWakeupPartIds) {
            out.sample({{"part", std::string(id)}}, seconds(wakeup_part_ns(run.cpus, id)));
        }
        out.family("trace_lost_events_total", "counter",
                   "Kernel events lost by the trace buffer: attribution is that partial.");
        out.sample({}, run.facts.trace.lost_events);
    }
}

// The counts of each phase of one CPU, in detail: what the kernel's counters saw.
void phase_families(Exposition& out, const Labels& cpu, const CpuMeasurement& results) {
    const Phase phases[] = {{"gaps", results.gaps.gaps, results.gap_interference},
                            {"wakeups", results.wakeups.latencies, results.wakeup_interference}};
    out.family("interrupts_total", "counter",
               "Interrupts delivered to the measured CPU during the phase.");
    for (const Phase& p : phases) {
        if (p.interference.interrupts.total) {
            out.sample(with(cpu, "phase", p.name), *p.interference.interrupts.total);
        }
    }
    out.family("softirqs_total", "counter", "Softirqs run on the measured CPU during the phase.");
    for (const Phase& p : phases) {
        if (p.interference.softirqs.total) {
            out.sample(with(cpu, "phase", p.name), *p.interference.softirqs.total);
        }
    }
    out.family("context_switches_total", "counter",
               "Context switches of the measuring thread during the phase.");
    for (const Phase& p : phases) {
        out.sample(with(with(cpu, "phase", p.name), "kind", "voluntary"),
                   p.interference.voluntary_switches);
        out.sample(with(with(cpu, "phase", p.name), "kind", "involuntary"),
                   p.interference.involuntary_switches);
    }
    out.family("migrations_total", "counter",
               "Changes of CPU of the measuring thread during the phase.");
    for (const Phase& p : phases) {
        out.sample(with(cpu, "phase", p.name), p.interference.migrations);
    }
    out.family("run_queue_wait_seconds_total", "counter",
               "Time the measuring thread waited to run during the phase (schedstat).");
    for (const Phase& p : phases) {
        if (p.interference.run_queue_wait_ns) {
            out.sample(with(cpu, "phase", p.name), seconds(*p.interference.run_queue_wait_ns));
        }
    }
    out.family("steal_seconds_total", "counter",
               "Time the hypervisor took from the measured CPU during the phase (steal), "
               "as /proc/stat counts it: in ticks of USER_HZ.");
    for (const Phase& p : phases) {
        if (p.interference.steal_ns) {
            out.sample(with(cpu, "phase", p.name), seconds(*p.interference.steal_ns));
        }
    }
}

// The values above the thresholds: by default those the rules judge by
// (gaps above 1 µs and 10 µs, wake-ups above 100 µs), in detail all four
// of each phase.
void above_family(Exposition& out, const Labels& cpu, const CpuMeasurement& results,
                  MetricsDetail detail) {
    out.family("above_total", "counter",
               "Gaps or wake-up latencies above the threshold `above`, in seconds.");
    const Distribution& gaps = results.gaps.gaps;
    const Distribution& wakeups = results.wakeups.latencies;
    const struct {
        const char* phase;
        std::uint64_t threshold_ns;
        std::uint64_t count;
        bool headline;
    } counts[] = {
        {"gaps", 1'000, gaps.above_1us, true},
        {"gaps", 10'000, gaps.above_10us, true},
        {"gaps", 100'000, gaps.above_100us, false},
        {"gaps", 1'000'000, gaps.above_1ms, false},
        {"wakeups", 1'000, wakeups.above_1us, false},
        {"wakeups", 10'000, wakeups.above_10us, false},
        {"wakeups", 100'000, wakeups.above_100us, true},
        {"wakeups", 1'000'000, wakeups.above_1ms, false},
    };
    for (const auto& c : counts) {
        if (!c.headline && detail != MetricsDetail::cpu) continue;
        out.sample(with(with(cpu, "phase", c.phase), "above", seconds_text(c.threshold_ns)),
                   c.count);
    }
}

// One CPU's time lost by cause: by kind, at 10 µs, all evidence together,
// the fixed set; in detail by name too, its 10 largest and the rest.
void cpu_cause_families(Exposition& out, const Labels& cpu, const Causes& causes,
                        MetricsDetail detail) {
    std::vector<const CauseTable*> at_10us;
    for (const CauseTable& table : causes.gaps) {
        if (table.threshold_ns == kCauseThresholds.back()) at_10us.push_back(&table);
    }
    out.family("cpu_gap_cause_kind_seconds_total", "counter",
               "Time of the CPU's gaps at or above 10 µs that went to causes of `kind` (task, "
               "interrupt, tickprobe, outside, uncovered, unexplained), whatever the evidence.");
    const std::vector<CauseTotal> kinds = summed_causes(at_10us, false);
    for (const CauseKind kind : kKinds) {
        std::uint64_t ns = 0;
        for (const CauseTotal& k : kinds) {
            if (k.kind == kind_name(kind)) ns += k.ns;
        }
        out.sample(with(cpu, "kind", std::string(kind_name(kind))), seconds(ns));
    }
    if (detail != MetricsDetail::cpu) return;
    out.family("cpu_gap_cause_seconds", "gauge",
               "Time of the CPU's last run's gaps at or above `above` that went to `cause` (the "
               "10 largest, the rest as other), with its kind and the evidence for it.");
    for (const CauseTable& table : causes.gaps) {
        for (const CauseTotal& c : largest_causes({&table}, kCauseSeries)) {
            out.sample(Labels{cpu.front(),
                              {"above", seconds_text(table.threshold_ns)},
                              {"cause", c.key},
                              {"kind", c.kind},
                              {"evidence", c.evidence}},
                       seconds(c.ns));
        }
    }
}

// The rest of one CPU's counts and shares, in detail.
void cpu_detail_families(Exposition& out, const Labels& cpu, const CpuRun& run) {
    const CpuMeasurement& results = run.measured;
    const Summary& summary = run.summary;
    histogram(out, "cpu_gap_seconds", "Gaps between back-to-back clock reads on the CPU", cpu,
              summary.gaps);
    histogram(out, "cpu_wakeup_latency_seconds",
              "Wake-up latencies of the periodic sleeps on the CPU", cpu, summary.wakeups);
    phase_families(out, cpu, results);
    if (const auto& e = summary.stability) {
        out.family("stability_windows_total", "counter",
                   "Windows of 10000 gaps, each a replay of the 10000-call stability check.");
        out.sample(with(cpu, "result", "passed"), e->passed);
        out.sample(with(cpu, "result", "failed"), e->windows - e->passed);
        out.family("stability_pass_ratio_low", "gauge",
                   "Lower bound of the share's 95% interval, widened for correlated windows.");
        out.sample(cpu, e->low);
        out.family("stability_pass_ratio_high", "gauge",
                   "Upper bound of the share's 95% interval, widened for correlated windows.");
        out.sample(cpu, e->high);
    }
    if (const auto& share = summary.sub_microsecond_share) {
        out.family("sub_microsecond_ratio", "gauge",
                   "Share of the last run's clock reads under 1000 ns.");
        out.sample(cpu, *share);
    }
    const WakeupResult& w = results.wakeups;
    out.family("sleeps_1ms_total", "counter", "Plain 1 ms sleeps, by their outcome.");
    out.sample(with(cpu, "result", "in_range"), w.sleeps_1ms_in_range);
    out.sample(with(cpu, "result", "out_of_range"), summary.sleeps_1ms_out_of_range);
    out.family("missed_periods_total", "counter",
               "Wake-up periods skipped because a wake-up came after their deadline.");
    out.sample(cpu, w.missed_periods);
    if (!results.warp.skipped) {
        const Labels pair = with(cpu, "partner", std::to_string(results.warp.cpus.second));
        out.family("warp_comparisons_total", "counter", "Cross-CPU clock comparisons.");
        out.sample(pair, results.warp.comparisons);
        out.family("warps_total", "counter", "Cross-CPU readings that went backwards.");
        out.sample(pair, results.warp.warps);
        out.family("max_warp_seconds", "gauge", "Largest cross-CPU warp of the last run.");
        out.sample(pair, seconds(results.warp.max_warp_ns));
    }
}

// One CPU's families: by default at most 24 series (its rules, its
// headline figures, its counts above the rules' thresholds and its lost
// time by kind); in detail every figure of it.
void cpu_families(Exposition& out, const CpuRun& run, MetricsDetail detail) {
    const Summary& summary = run.summary;
    const Labels cpu{{"cpu", std::to_string(run.measured.cpu)}};
    const bool all = detail == MetricsDetail::cpu;
    out.family("rule_ok", "gauge", "1 when the verdict's rule was met in the last run, else 0.");
    for (const Rule& r : run.verdict.rules) {
        out.sample(with(cpu, "rule", r.id), r.ok ? 1.0 : 0.0);
    }
    percentiles(out, "gap_percentile_seconds", "Gaps between back-to-back clock reads", cpu,
                summary.gaps.percentiles, true, all);
    percentiles(out, "wakeup_latency_percentile_seconds",
                "Wake-up latencies of the periodic sleeps", cpu, summary.wakeups.percentiles, false,
                all);
    if (const auto& e = summary.stability) {
        out.family("stability_pass_ratio", "gauge",
                   "Share of the last run's windows in which no gap was above 10 µs.");
        out.sample(cpu, e->share);
    }
    above_family(out, cpu, run.measured, detail);
    cpu_cause_families(out, cpu, summary.causes, detail);
    if (all) cpu_detail_families(out, cpu, run);
}

// Whether a setting is as every measured CPU wants it: a setting of one CPU
// met on each CPU it was judged on; unknown where none was.
std::map<std::string, bool> settings_met(const Settings& settings, MetricsDetail detail,
                                         std::vector<std::pair<Labels, bool>>& per_cpu) {
    std::map<std::string, bool> host;
    for (const Setting& setting : settings.rows) {
        if (!setting.met) continue;
        if (setting.cpu && detail == MetricsDetail::cpu) {
            per_cpu.emplace_back(
                Labels{{"cpu", std::to_string(*setting.cpu)}, {"setting", setting.id}},
                *setting.met);
        }
        const auto [at, fresh] = host.emplace(setting.id, *setting.met);
        if (!fresh) at->second = at->second && *setting.met;
    }
    return host;
}

}  // namespace

std::string render_prometheus(const FinishedRun& run, const PreviousTotals& previous,
                              MetricsDetail detail) {
    Exposition out(previous);
    const double since_s =
        previous.afresh.empty() && previous.started_s
            ? *previous.started_s
            : static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                      run.facts.started_at.time_since_epoch())
                                      .count());
    run_families(out, run, since_s);
    host_families(out, run);
    for (const CpuRun& cpu : run.cpus) cpu_families(out, cpu, detail);
    std::vector<std::pair<Labels, bool>> per_cpu;
    const std::map<std::string, bool> host = settings_met(run.settings, detail, per_cpu);
    out.family("setting_ok", "gauge",
               "1 when the setting is as the measured CPUs want it (a setting of each CPU on "
               "every one of them), else 0; unknown ones are left out. In detail, a setting of "
               "each CPU has a sample for each CPU too.");
    for (const auto& [id, met] : host) out.sample({{"setting", id}}, met ? 1.0 : 0.0);
    for (const auto& [labels, met] : per_cpu) out.sample(labels, met ? 1.0 : 0.0);
    out.family("verdict_ok", "gauge",
               "1 when every rule of the last run was met on every CPU, else 0.");
    out.sample({}, run.all_met ? 1.0 : 0.0);
    return out.text();
}

}  // namespace tickprobe
