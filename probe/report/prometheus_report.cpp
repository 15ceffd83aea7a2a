#include "probe/report/prometheus_report.hpp"

#include "common/numfmt.hpp"
#include "common/version.hpp"

#include <chrono>
#include <vector>

namespace tickprobe {

namespace {

constexpr std::string_view kPrefix = "kestrel_tickprobe_";

using Labels = std::vector<std::pair<std::string, std::string>>;

// One metric family: its HELP and TYPE lines, then its samples.
class Family {
public:
    Family(std::string& out, std::string_view name, std::string_view type, std::string_view help)
        : out_(out), name_(std::string(kPrefix) + std::string(name)) {
        out_ += "# HELP " + name_ + " " + std::string(help) + "\n";
        out_ += "# TYPE " + name_ + " " + std::string(type) + "\n";
    }
    void sample(const Labels& labels, const std::string& value) {
        out_ += name_;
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
    void seconds(const Labels& labels, std::uint64_t ns) {
        sample(labels, common::numfmt::plain(static_cast<double>(ns) / 1e9));
    }

private:
    std::string& out_;
    std::string name_;
};

struct Phase {
    const char* name;
    const Distribution& values;
    const DistributionSummary& summary;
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

std::string render_prometheus(const ProbeResults& results, const Summary& summary,
                              const Verdict& verdict) {
    std::string out;
    const HostFacts& host = results.host;
    Family(out, "info", "gauge", "Constant 1, labelled with the run's host and settings.")
        .sample({{"tool_version", std::string(common::kVersion)},
                 {"host", host.hostname.value_or("")},
                 {"kernel", host.kernel.value_or("")},
                 {"clocksource", host.clocksource.value_or("")},
                 {"cpu", std::to_string(results.cpu)},
                 {"rt", results.wakeups.rt ? "true" : "false"}},
                "1");
    Family(out, "last_run_timestamp_seconds", "gauge", "When the run started, in Unix seconds.")
        .sample({}, std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       results.started_at.time_since_epoch())
                                       .count()));
    Family(out, "interrupted", "gauge",
           "1 when a signal stopped the run before its end, so that its figures are partial.")
        .sample({}, results.stop_signal != 0 ? "1" : "0");
    Family(out, "duration_seconds", "gauge", "Measured time of the gap, wake-up and warp phases.")
        .sample({}, common::numfmt::plain(static_cast<double>(summary.measured_ns) / 1e9));

    Family clock(out, "clock_read_seconds", "gauge",
                 "Cost of one clock read, from back-to-back reads, by quantile.");
    for (const ClockCost& c : results.clocks.clocks) {
        clock.seconds({{"clock", c.name}, {"via", c.via}, {"quantile", "0.5"}}, c.p50_ns);
        clock.seconds({{"clock", c.name}, {"via", c.via}, {"quantile", "0.99"}}, c.p99_ns);
    }

    const Phase phases[] = {
        {"gaps", results.gaps.gaps, summary.gaps, results.gap_interference},
        {"wakeups", results.wakeups.latencies, summary.wakeups, results.wakeup_interference}};
    Family latency(out, "latency_seconds", "gauge",
                   "Gaps between clock reads and wake-up latencies, by quantile.");
    for (const Phase& p : phases) {
        const Percentiles& q = p.summary.percentiles;
        for (const auto& [label, ns] :
             {std::pair{"0", q.min_ns}, std::pair{"0.5", q.p50_ns}, std::pair{"0.9", q.p90_ns},
              std::pair{"0.99", q.p99_ns}, std::pair{"0.999", q.p99_9_ns},
              std::pair{"0.9999", q.p99_99_ns}, std::pair{"1", q.max_ns}}) {
            latency.seconds({{"phase", p.name}, {"quantile", label}}, ns);
        }
    }
    Family samples(out, "samples_total", "counter", "Gaps or wake-ups measured.");
    Family above_1us(out, "above_1us_total", "counter", "Gaps or wake-up latencies above 1 µs.");
    Family above_10us(out, "above_10us_total", "counter", "Gaps or wake-up latencies above 10 µs.");
    for (const Phase& p : phases) {
        samples.sample({{"phase", p.name}}, p.summary.count);
        above_1us.sample({{"phase", p.name}}, p.values.above_1us);
        above_10us.sample({{"phase", p.name}}, p.values.above_10us);
    }
    Family interrupts(out, "interrupts_total", "counter",
                      "Interrupts delivered to the measured CPU during the phase.");
    Family softirqs(out, "softirqs_total", "counter",
                    "Softirqs run on the measured CPU during the phase.");
    Family switches(out, "context_switches_total", "counter",
                    "Context switches of the measuring thread during the phase.");
    Family migrations(out, "migrations_total", "counter",
                      "Times the measuring thread was seen off its CPU.");
    for (const Phase& p : phases) {
        if (p.interference.interrupts.total) {
            interrupts.sample({{"phase", p.name}}, *p.interference.interrupts.total);
        }
        if (p.interference.softirqs.total) {
            softirqs.sample({{"phase", p.name}}, *p.interference.softirqs.total);
        }
        switches.sample({{"phase", p.name}, {"kind", "voluntary"}},
                        p.interference.voluntary_switches);
        switches.sample({{"phase", p.name}, {"kind", "involuntary"}},
                        p.interference.involuntary_switches);
        migrations.sample({{"phase", p.name}}, p.interference.migrations);
    }

    if (const auto& chance = summary.stability_pass_chance) {
        Family(out, "stability_pass_ratio", "gauge",
               "Chance that 10000 timed calls all stay within 10 µs.")
            .sample({}, common::numfmt::plain(*chance));
    }
    if (const auto& share = summary.sub_microsecond_share) {
        Family(out, "sub_microsecond_ratio", "gauge", "Share of clock reads under 1000 ns.")
            .sample({}, common::numfmt::plain(*share));
    }
    const WakeupResult& w = results.wakeups;
    Family sleeps(out, "sleeps_1ms_total", "counter", "Plain 1 ms sleeps, by their outcome.");
    sleeps.sample({{"result", "in_range"}}, w.sleeps_1ms_in_range);
    sleeps.sample({{"result", "out_of_range"}}, summary.sleeps_1ms_out_of_range);
    Family(out, "missed_periods", "gauge",
           "Wake-up periods skipped because a wake-up came after their deadline.")
        .sample({}, w.missed_periods);

    if (!results.warp.skipped) {
        Family(out, "warp_comparisons_total", "counter", "Cross-CPU clock comparisons.")
            .sample({}, results.warp.comparisons);
        Family(out, "warps_total", "counter", "Cross-CPU readings that went backwards.")
            .sample({}, results.warp.warps);
        Family(out, "max_warp_seconds", "gauge", "Largest cross-CPU warp.")
            .seconds({}, results.warp.max_warp_ns);
    }

    Family rule_ok(out, "rule_ok", "gauge", "1 when the verdict's rule is met, else 0.");
    for (const Rule& r : verdict.rules) {
        rule_ok.sample({{"rule", r.id}}, r.ok ? "1" : "0");
    }
    Family(out, "verdict_ok", "gauge", "1 when every rule of the verdict is met, else 0.")
        .sample({}, verdict.ok ? "1" : "0");
    return out;
}

}  // namespace tickprobe
