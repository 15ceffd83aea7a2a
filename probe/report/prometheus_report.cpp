#include "probe/report/prometheus_report.hpp"

#include "probe/settings.hpp"

#include "common/numfmt.hpp"
#include "common/version.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace tickprobe {

namespace {

constexpr std::string_view kPrefix = "kestrel_tickprobe_";

using Labels = std::vector<std::pair<std::string, std::string>>;

std::string seconds(std::uint64_t ns) {
    return common::numfmt::plain(static_cast<double>(ns) / 1e9);
}

// Collects metric families, each its HELP and TYPE lines right before its
// own samples, in the order they first came; a family named again, for
// another CPU, takes more samples.
class Exposition {
public:
    // Makes `name` the current family; the samples that follow are its own.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = std::string(kPrefix) + std::string(name);
        const auto found = std::ranges::find(families_, name_, &Family::name);
        if (found != families_.end()) {
            current_ = static_cast<std::size_t>(found - families_.begin());
            return;
        }
        current_ = families_.size();
        families_.push_back({name_, "# HELP " + name_ + " " + std::string(help) + "\n# TYPE " +
                                        name_ + " " + std::string(type) + "\n"});
    }
    // A sample of the current family, its name followed by `suffix`
    // ("_bucket", "_sum", "_count" or nothing).
    void sample(const Labels& labels, const std::string& value, std::string_view suffix = "") {
        std::string& out_ = families_[current_].text;
        out_ += name_;
        out_ += suffix;
        if (!labels.empty()) {
            out_ += '{';
            for (std::size_t i = 0; i < labels.size(); ++i) {
                out_ += (i == 0 ? "" : ",") + labels[i].first + "=\"" +
                        escape_label_value(labels[i].second) + "\"";
            }
            out_ += '}';
        }
        out_ += " " + value + "\n";
    }
    void sample(const Labels& labels, std::uint64_t value) {
        sample(labels, std::to_string(value));
    }
    [[nodiscard]] std::string text() const {
        std::string out;
        for (const Family& f : families_) out += f.text;
        return out;
    }

private:
    struct Family {
        std::string name;
        std::string text;
    };
    std::vector<Family> families_;
    std::size_t current_ = 0;
    std::string name_;
};

Labels with(Labels labels, std::string name, std::string value) {
    labels.emplace_back(std::move(name), std::move(value));
    return labels;
}

// A latency distribution as a histogram with the same power-of-two bounds
// on every host and run, for fleets, and as a summary with its
// percentiles, for readers of one host.
void distribution(Exposition& out, std::string_view name, std::string_view what,
                  const Labels& labels, const DistributionSummary& d) {
    const std::string histogram(name);
    out.family(histogram, "histogram",
               std::string(what) + ", in buckets bounded by powers of two from 16 ns to 2^27 ns.");
    for (std::size_t i = 0; i < kPowerBounds; ++i) {
        out.sample(with(labels, "le", seconds(std::uint64_t{1} << (i + kLowestPowerBound))),
                   std::to_string(d.at_or_below[i]), "_bucket");
    }
    out.sample(with(labels, "le", "+Inf"), std::to_string(d.at_or_below[kPowerBounds]), "_bucket");
    out.sample(labels, seconds(d.sum_ns), "_sum");
    out.sample(labels, std::to_string(d.count), "_count");

    out.family(std::string(name.substr(0, name.size() - 8)) + "_quantile_seconds", "summary",
               std::string(what) + ", by quantile of this run (0 the minimum, 1 the maximum).");
    const Percentiles& p = d.percentiles;
    for (const auto& [quantile, ns] :
         {std::pair{"0", p.min_ns}, std::pair{"0.5", p.p50_ns}, std::pair{"0.9", p.p90_ns},
          std::pair{"0.99", p.p99_ns}, std::pair{"0.999", p.p99_9_ns},
          std::pair{"0.9999", p.p99_99_ns}, std::pair{"1", p.max_ns}}) {
        out.sample(with(labels, "quantile", quantile), seconds(ns));
    }
    out.sample(labels, seconds(d.sum_ns), "_sum");
    out.sample(labels, std::to_string(d.count), "_count");
}

struct Phase {
    const char* name;
    const Distribution& values;
    const Interference& interference;
};

}  // namespace

std::string escape_label_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

namespace {

// The families of one CPU's run; those of the whole run only with `first`.
void cpu_families(Exposition& out, const CpuRun& run, bool first) {
    const ProbeResults& results = run.results;
    const Summary& summary = run.summary;
    const Verdict& verdict = run.verdict;
    const HostFacts& host = results.host;
    const Labels cpu{{"cpu", std::to_string(results.cpu)}};
    if (first) {
        out.family("info", "gauge", "Constant 1, labelled with the version and the host's kernel.");
        out.sample({{"version", std::string(common::kVersion)},
                    {"kernel", host.kernel.value_or("")},
                    {"clocksource", host.clocksource.value_or("")},
                    {"hypervisor", host.hypervisor.value_or("")}},
                   "1");
        out.family("last_run_timestamp_seconds", "gauge", "When the run started, in Unix seconds.");
        out.sample({}, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                          results.started_at.time_since_epoch())
                                          .count()));
        out.family(
            "interrupted", "gauge",
            "1 when a signal stopped the run before its end, so that its figures are partial.");
        out.sample({}, results.stop_signal != 0 ? "1" : "0");
        out.family("duration_seconds", "gauge",
                   "Measured time of the gap, wake-up and warp phases.");
        out.sample({}, common::numfmt::plain(static_cast<double>(summary.measured_ns) / 1e9));

        for (const auto& [name, p50] : {std::pair{"clock_read_p50_seconds", true},
                                        std::pair{"clock_read_p99_seconds", false}}) {
            out.family(name, "gauge",
                       p50 ? "Median cost of one clock read, from back-to-back reads."
                           : "99th percentile cost of one clock read, from back-to-back reads.");
            for (const ClockCost& c : results.clocks.clocks) {
                out.sample({{"clock", c.name}, {"via", c.via}}, seconds(p50 ? c.p50_ns : c.p99_ns));
            }
        }
    }

    distribution(out, "gap_seconds", "Gaps between back-to-back clock reads", cpu, summary.gaps);
    distribution(out, "wakeup_latency_seconds", "Wake-up latencies of the periodic sleeps", cpu,
                 summary.wakeups);

    const Phase phases[] = {{"gaps", results.gaps.gaps, results.gap_interference},
                            {"wakeups", results.wakeups.latencies, results.wakeup_interference}};
    out.family("above_1us", "gauge", "Gaps or wake-up latencies of this run above 1 µs.");
    for (const Phase& p : phases) out.sample(with(cpu, "phase", p.name), p.values.above_1us);
    out.family("above_10us", "gauge", "Gaps or wake-up latencies of this run above 10 µs.");
    for (const Phase& p : phases) out.sample(with(cpu, "phase", p.name), p.values.above_10us);
    out.family("interrupts", "gauge", "Interrupts delivered to the measured CPU during the phase.");
    for (const Phase& p : phases) {
        if (p.interference.interrupts.total) {
            out.sample(with(cpu, "phase", p.name), *p.interference.interrupts.total);
        }
    }
    out.family("softirqs", "gauge", "Softirqs run on the measured CPU during the phase.");
    for (const Phase& p : phases) {
        if (p.interference.softirqs.total) {
            out.sample(with(cpu, "phase", p.name), *p.interference.softirqs.total);
        }
    }
    out.family("context_switches", "gauge",
               "Context switches of the measuring thread during the phase.");
    for (const Phase& p : phases) {
        out.sample(with(with(cpu, "phase", p.name), "kind", "voluntary"),
                   p.interference.voluntary_switches);
        out.sample(with(with(cpu, "phase", p.name), "kind", "involuntary"),
                   p.interference.involuntary_switches);
    }
    out.family("migrations", "gauge", "Changes of CPU of the measuring thread during the phase.");
    for (const Phase& p : phases) {
        out.sample(with(cpu, "phase", p.name), p.interference.migrations);
    }
    out.family("run_queue_wait_seconds", "gauge",
               "Time the measuring thread waited to run during the phase (schedstat).");
    for (const Phase& p : phases) {
        if (p.interference.run_queue_wait_ns) {
            out.sample(with(cpu, "phase", p.name), seconds(*p.interference.run_queue_wait_ns));
        }
    }
    out.family("steal_seconds", "gauge",
               "Time the hypervisor took from the measured CPU during the phase (steal).");
    for (const Phase& p : phases) {
        if (p.interference.steal_ns) {
            out.sample(with(cpu, "phase", p.name), seconds(*p.interference.steal_ns));
        }
    }

    if (const auto& e = summary.stability) {
        out.family("stability_windows", "gauge",
                   "Windows of 10000 gaps, each a replay of the 10000-call stability check.");
        out.sample(cpu, e->windows);
        out.family("stability_pass_ratio", "gauge",
                   "Share of those windows in which no gap was above 10 µs.");
        out.sample(cpu, common::numfmt::plain(e->share));
        out.family("stability_pass_ratio_low", "gauge",
                   "Lower bound of the share's 95% interval, widened for correlated windows.");
        out.sample(cpu, common::numfmt::plain(e->low));
        out.family("stability_pass_ratio_high", "gauge",
                   "Upper bound of the share's 95% interval, widened for correlated windows.");
        out.sample(cpu, common::numfmt::plain(e->high));
    }
    if (const auto& share = summary.sub_microsecond_share) {
        out.family("sub_microsecond_ratio", "gauge", "Share of clock reads under 1000 ns.");
        out.sample(cpu, common::numfmt::plain(*share));
    }
    const WakeupResult& w = results.wakeups;
    out.family("sleeps_1ms", "gauge", "Plain 1 ms sleeps of this run, by their outcome.");
    out.sample(with(cpu, "result", "in_range"), w.sleeps_1ms_in_range);
    out.sample(with(cpu, "result", "out_of_range"), summary.sleeps_1ms_out_of_range);
    out.family("missed_periods", "gauge",
               "Wake-up periods skipped because a wake-up came after their deadline.");
    out.sample(cpu, w.missed_periods);

    if (!results.warp.skipped) {
        const Labels pair = with(cpu, "partner", std::to_string(results.warp.cpus.second));
        out.family("warp_comparisons", "gauge", "Cross-CPU clock comparisons of this run.");
        out.sample(pair, results.warp.comparisons);
        out.family("warps", "gauge", "Cross-CPU readings of this run that went backwards.");
        out.sample(pair, results.warp.warps);
        out.family("max_warp_seconds", "gauge", "Largest cross-CPU warp.");
        out.sample(pair, seconds(results.warp.max_warp_ns));
    }

    // Lost time by cause: the gaps of 1 µs or more and of 10 µs or more.
    const Causes& causes = summary.causes;
    out.family("gap_lost_seconds", "gauge",
               "Time of the gaps at or above the threshold `above`, in seconds.");
    for (const CauseTable& table : causes.gaps) {
        out.sample(with(cpu, "above", seconds(table.threshold_ns)), seconds(table.lost_ns));
    }
    out.family("gap_cause_seconds", "gauge",
               "Time of the gaps at or above `above` that went to `cause` (a name without ids), "
               "with the evidence for it: traced, counted or inferred.");
    for (const CauseTable& table : causes.gaps) {
        // Keyed without ids, so that two tasks of one name are one series.
        std::vector<const CauseLine*> merged;
        std::vector<std::uint64_t> ns;
        for (const CauseLine& c : table.causes) {
            if (!c.ns) continue;  // time unknown: no sample rather than a false 0
            const auto same = std::ranges::find_if(merged, [&](const CauseLine* m) {
                return m->key == c.key && m->kind == c.kind && m->evidence == c.evidence;
            });
            if (same == merged.end()) {
                merged.push_back(&c);
                ns.push_back(*c.ns);
            } else {
                ns[static_cast<std::size_t>(same - merged.begin())] += *c.ns;
            }
        }
        for (std::size_t k = 0; k < merged.size(); ++k) {
            const CauseLine& c = *merged[k];
            out.sample(Labels{cpu.front(),
                              {"above", seconds(table.threshold_ns)},
                              {"cause", c.key},
                              {"kind", std::string(kind_name(c.kind))},
                              {"evidence", std::string(evidence_name(c.evidence))}},
                       seconds(ns[k]));
        }
    }
    if (causes.method == Evidence::traced) {
        out.family("late_wakeup_seconds", "gauge",
                   "Latency of the wake-ups later than 10 µs, split by what took it (traced).");
        for (const WakeupPart& part : causes.wakeup_parts) {
            out.sample(with(cpu, "part", std::string(part.id)), seconds(part.ns));
        }
        out.family("trace_lost_events", "gauge",
                   "Kernel events lost by the trace buffer: attribution is that partial.");
        out.sample(cpu, results.trace.lost_events);
    }

    out.family("rule_ok", "gauge", "1 when the verdict's rule is met, else 0.");
    for (const Rule& r : verdict.rules) {
        out.sample(with(cpu, "rule", r.id), r.ok ? "1" : "0");
    }
}

}  // namespace

std::string render_prometheus(const std::vector<CpuRun>& runs, const Settings& settings) {
    Exposition out;
    for (std::size_t i = 0; i < runs.size(); ++i) cpu_families(out, runs[i], i == 0);
    out.family(
        "setting_ok", "gauge",
        "1 when the setting is as the measured CPUs want it, else 0; unknown ones are left out.");
    for (const Setting& setting : settings.rows) {
        if (setting.met) out.sample({{"setting", setting.id}}, *setting.met ? "1" : "0");
    }
    out.family("verdict_ok", "gauge",
               "1 when every rule of the verdict is met on every CPU, else 0.");
    out.sample({}, all_met(runs) ? "1" : "0");
    return out.text();
}

}  // namespace tickprobe
