#include "probe/report/html_report.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/causes.hpp"
#include "probe/judge/cpu_ranking.hpp"
#include "probe/report/heatmap_svg.hpp"
#include "probe/report/host_text.hpp"
#include "probe/report/rule_text.hpp"
#include "probe/report/svg_report.hpp"
#include "probe/report/timeline_svg.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tickprobe {

namespace {

constexpr std::string_view kStyle = R"(
:root{color-scheme:light dark;--fg:#1b1b1b;--bg:#ffffff;--muted:#5a5a5a;--line:#d8d8d8;--card:#f4f6f8;--ok:#17753a;--fail:#b3261e;--bar:#e6550d}
@media (prefers-color-scheme:dark){:root{--fg:#e8e8e8;--bg:#16181b;--muted:#a8a8a8;--line:#3a3d42;--card:#22252a;--ok:#5cc47f;--fail:#ff7b72;--bar:#f08a4b}}
body{font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif;color:var(--fg);background:var(--bg);max-width:1120px;margin:0 auto;padding:1em 1.2em}
h1{font-size:1.5em;margin:.2em 0}h2{font-size:1.25em;margin-top:1.6em;border-bottom:1px solid var(--line)}h3{font-size:1.05em;margin-top:1.2em}
.muted{color:var(--muted)}.ok{color:var(--ok);font-weight:600}.fail{color:var(--fail);font-weight:600}
table{border-collapse:collapse;margin:.4em 0}th,td{border-bottom:1px solid var(--line);padding:.2em .6em;text-align:left;vertical-align:top}
td{overflow-wrap:break-word}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
table.settings td:nth-child(5){min-width:18em}
.bar{display:inline-block;height:.75em;background:var(--bar);vertical-align:middle;min-width:1px}
figure{margin:.8em 0}figcaption{color:var(--muted);margin:.2em 0}
svg{max-width:100%;height:auto;background:#ffffff;border-radius:3px}
pre{background:var(--card);padding:.6em .8em;overflow-x:auto;white-space:pre-wrap;word-break:break-all}
details{border:1px solid var(--line);border-radius:4px;padding:.3em .8em;margin:.6em 0}summary{cursor:pointer;font-weight:600}
ol.spans{columns:2;font-size:.92em;margin:.2em 0}
@media print{:root{--fg:#000;--bg:#fff;--muted:#333;--line:#999;--card:#f2f2f2}body{max-width:none;font-size:10pt;padding:0}
h2{break-after:avoid}figure,table,pre{break-inside:avoid}details{border:none;padding:0}ol.spans{columns:1}}
@page{margin:1.4cm}
)";

// Text for the page: markup characters escaped, controls dropped.
std::string esc(std::string_view text) { return escape_xml(text); }

// Text for a table cell: escaped, with a place to break the line after
// each '/', ',' and '=', so that a path, a list or a setting wraps at its
// parts, not mid-word, and the column keeps its words whole.
std::string cell(std::string_view text) {
    std::string out;
    for (const char c : esc(text)) {
        out += c;
        if (c == '/' || c == ',' || c == '=') out += "<wbr>";
    }
    return out;
}

std::string duration(std::optional<std::uint64_t> ns) { return ns ? format_duration(*ns) : "-"; }

std::string per_million(std::optional<double> rate) {
    return rate ? common::numfmt::fixed(*rate, 1) : "-";
}

// Returns markup, not text: passing it through esc would show the tags on the page.
std::string ok_mark(bool ok) {
    return ok ? "<span class=\"ok\">met</span>" : "<span class=\"fail\">not met</span>";
}

// The one source of a CPU's element id: write_cpu sets it, and the links in the verdict and CPU
// tables point to it. CPU 3 gives "cpu-3".
std::string cpu_anchor(int cpu) { return "cpu-" + std::to_string(cpu); }

std::string seconds(std::uint64_t ns) { return format_seconds(static_cast<double>(ns) / 1e9); }

std::string started(const RunFacts& facts) { return common::rfc3339_utc(facts.started_at); }

// What a window without any event was on this host: as the console says,
// any hypervisor, one of an unknown kind too, makes it the guest's.
std::string outside_words(const HostFacts& host) {
    return on_virtual_machine(host) ? "outside the guest kernel" : "outside the kernel";
}

std::string stability_text(const std::optional<StabilityEstimate>& e) {
    if (!e) return "unknown";
    return format_share_interval(e->share, e->low, e->high);
}

// The facts the host gives through its first CPU, as the report has them.
// The facts of a CPU shown as the host's: the detail CPU's, as the console
// and the report show them.
const CpuFacts& shown_facts(const FinishedRun& run) {
    return run.cpus.at(run.detail).measured.facts;
}

void write_head(std::ostream& out, const FinishedRun& run) {
    const RunFacts& facts = run.facts;
    const std::string host = or_unknown(facts.host.hostname);
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>tickprobe: " << esc(host) << ", " << esc(started(facts)) << ", "
        << (run.all_met ? "met" : "not met") << "</title>\n<style>" << kStyle
        << "</style>\n</head>\n<body>\n";
    out << "<header>\n<h1>tickprobe report: " << esc(host) << "</h1>\n"
        << "<p class=\"muted\">" << esc(started(facts)) << ", " << seconds(run.measured_ns)
        << " measured of " << format_seconds(facts.requested_s) << " asked, " << run.cpus.size()
        << (run.cpus.size() == 1 ? " CPU" : " CPUs") << "; kernel "
        << esc(or_unknown(facts.host.kernel)) << ", "
        << esc(cpu_fact_text(run.cpus, [](const CpuFacts& c) { return or_unknown(c.model); }))
        << "; tickprobe " << esc(common::kVersion) << "</p>\n</header>\n";
}

// Up to this many CPUs, the verdict has a row for each rule each CPU failed;
// with more, a row for each rule, so that the CPU table follows at once.
constexpr std::size_t kRowsOfEachCpu = 4;

// How far a failed rule's value lies from its limit, relative to the limit:
// the CPU that fails it worst is the one a grouped row shows.
// A row for each rule that failed on any CPU: the CPUs that failed it, how
// many, and the reason and hint of the worst of them.
void write_rules_by_id(std::ostream& out, const FinishedRun& run) {
    const std::vector<CpuRun>& cpus = run.cpus;
    for (const FailedRule& failed : run.standings.failed_rules) {
        const CpuRun& worst_run = cpus[failed.worst];
        const int worst_cpu = worst_run.measured.cpu;
        const auto worst = std::ranges::find(worst_run.verdict.rules, failed.id, &Rule::id);
        out << "<tr><td>" << esc(common::cpu_list_text(failed.cpus)) << " (" << failed.cpus.size()
            << " of " << cpus.size() << ")</td><td><code>" << esc(failed.id) << "</code></td><td>"
            << esc(describe_rule_value(*worst)) << " on <a href=\"#" << cpu_anchor(worst_cpu)
            << "\">CPU " << worst_cpu << "</a>, the worst</td><td>" << esc(worst->reason)
            << "</td><td>" << esc(worst->hint) << "</td></tr>\n";
    }
}

// 1. The verdict, and each rule that failed with its reason and hint.
void write_verdict(std::ostream& out, const FinishedRun& run) {
    const RunFacts& facts = run.facts;
    out << "<section id=\"verdict\">\n<h2>Verdict</h2>\n";
    if (run.all_met) {
        out << "<p class=\"ok\">Every rule met on every CPU.</p>\n";
    } else {
        out << "<p class=\"fail\">Not met on CPU " << esc(common::cpu_list_text(run.failed_cpus))
            << ".</p>\n";
    }
    if (const std::optional<BreakEvent>& stopped = facts.stopped_at) {
        out << "<p class=\"fail\">The run stopped at a " << esc(format_duration(stopped->value_ns))
            << (stopped->wakeup ? " wake-up latency" : " gap") << " on CPU " << stopped->cpu
            << ", beyond --break-on: these are its figures so far.</p>\n";
    }
    if (facts.stop_signal != 0) {
        out << "<p class=\"fail\">The run was interrupted by "
            << esc(signal_name(facts.stop_signal)) << ": these are its figures so far.</p>\n";
    }
    if (const unsigned paused = facts.paused; paused > 0) {
        out << "<p class=\"fail\">The run was paused " << paused
            << (paused == 1 ? " time" : " times")
            << " (stopped, then continued by SIGCONT): its figures hold the pauses, which are no "
               "cause on the host.</p>\n";
    }
    out << "<table>\n<tr><th>CPU</th><th>rule</th><th>value</th><th>reason</th><th>what to "
           "do</th></tr>\n";
    if (run.cpus.size() > kRowsOfEachCpu) {
        write_rules_by_id(out, run);
    } else {
        for (const CpuRun& cpu : run.cpus) {
            const int number = cpu.measured.cpu;
            for (const Rule& r : cpu.verdict.rules) {
                if (r.ok) continue;
                out << "<tr><td><a href=\"#" << cpu_anchor(number) << "\">" << number
                    << "</a></td><td><code>" << esc(r.id) << "</code></td><td>"
                    << esc(describe_rule_value(r)) << "</td><td>" << esc(r.reason) << "</td><td>"
                    << esc(r.hint) << "</td></tr>\n";
            }
        }
    }
    out << "</table>\n</section>\n";
}

// 2. A row per CPU, and the quietest named.
// The headings of a CPU's headline figures, after `first`'s.
std::string figure_headings(std::string_view first) {
    return "<tr>" + std::string(first) +
           "<th>CPU</th><th class=\"n\">gap p50</th><th class=\"n\">p99</th><th "
           "class=\"n\">p99.99</th><th class=\"n\">max</th><th class=\"n\">&gt;10 µs per "
           "million</th><th class=\"n\">wake-up p99</th><th class=\"n\">wake-up max</th><th>main "
           "cause</th><th>stability</th><th>rules</th></tr>\n";
}

// A CPU's headline figures, after its number (`number`, which may link).
void write_figures(std::ostream& out, const CpuRun& cpu, const std::string& number) {
    const Summary& s = cpu.summary;
    const Percentiles& g = s.gaps.percentiles;
    const Percentiles& w = s.wakeups.percentiles;
    out << "<td>" << number << "</td><td class=\"n\">" << format_duration(g.p50_ns)
        << "</td><td class=\"n\">" << format_duration(g.p99_ns) << "</td><td class=\"n\">"
        << format_duration(g.p99_99_ns) << "</td><td class=\"n\">" << format_duration(g.max_ns)
        << "</td><td class=\"n\">" << per_million(s.gaps.above_10us_per_million)
        << "</td><td class=\"n\">" << format_duration(w.p99_ns) << "</td><td class=\"n\">"
        << format_duration(w.max_ns) << "</td><td>" << esc(s.main_gap_name) << "</td><td>"
        << esc(stability_text(s.stability)) << "</td><td>" << ok_mark(cpu.verdict.ok)
        << "</td></tr>\n";
}

// The runs of --repeat, each on its own: the page's figures pool them.
void write_runs(std::ostream& out, const FinishedRun& run) {
    if (run.runs.empty()) return;
    out << "<section id=\"runs\">\n<h2>Runs</h2>\n<p>" << run.runs.size() << " of " << run.repeat
        << " runs of " << common::numfmt::plain(run.runs.front().facts.requested_s)
        << " s made back to back; the figures on this page pool them (histograms and counts "
           "merged), and the verdict judges the pool.</p>\n<table>\n"
        << figure_headings("<th>run</th>");
    for (std::size_t r = 0; r < run.runs.size(); ++r) {
        const RepeatedRun& made = run.runs[r];
        for (const CpuRun& cpu : made.cpus) {
            out << "<tr><td>" << r + 1 << (made.facts.stop_signal != 0 ? " (cut short)" : "")
                << "</td>";
            write_figures(out, cpu, std::to_string(cpu.measured.cpu));
        }
    }
    out << "</table>\n</section>\n";
}

void write_cpu_table(std::ostream& out, const FinishedRun& run) {
    out << "<section id=\"cpus\">\n<h2>CPUs</h2>\n<table>\n" << figure_headings("");
    for (const CpuRun& cpu : run.cpus) {
        const int number = cpu.measured.cpu;
        out << "<tr>";
        write_figures(out, cpu,
                      "<a href=\"#" + cpu_anchor(number) + "\">" + std::to_string(number) + "</a>");
    }
    out << "</table>\n";
    if (!run.standings.quietest.empty()) {
        out << "<p>" << esc(run.standings.quietest) << "</p>\n";
    }
    for (const auto& [cpu, sibling] : run.standings.failing_beside_sibling) {
        out << "<p>CPU " << cpu << " fails while its SMT sibling " << sibling << " passes.</p>\n";
    }
    out << "</section>\n";
}

void write_distribution(std::ostream& out, const Distribution& values, const DistributionSummary& s,
                        std::string_view what, const SvgChart& chart) {
    const Percentiles& p = s.percentiles;
    out << "<p>" << s.count << " " << what << ": p50 " << format_duration(p.p50_ns) << ", p99 "
        << format_duration(p.p99_ns) << ", p99.9 " << format_duration(p.p99_9_ns) << ", p99.99 "
        << format_duration(p.p99_99_ns) << ", max " << format_duration(p.max_ns) << "; above 1 µs "
        << values.above_1us << ", above 10 µs " << values.above_10us << ", above 100 µs "
        << values.above_100us << ", above 1 ms " << values.above_1ms << ".</p>\n<figure>"
        << render_histogram_svg(values.histogram.buckets(), p, chart) << "</figure>\n";
}

void write_cause_table(std::ostream& out, const CauseTable& table) {
    out << "<h4>Gaps of " << format_duration(table.threshold_ns) << " or more: " << table.gaps
        << ", " << format_duration(table.lost_ns) << " in all</h4>\n";
    out << "<table>\n<tr><th>cause</th><th>kind</th><th>evidence</th><th class=\"n\">share</th>"
           "<th></th><th class=\"n\">time</th><th class=\"n\">largest</th><th>detail</th></tr>\n";
    for (const CauseLine& c : table.causes) {
        const double value = c.share.value_or(0.0);
        const bool rough = c.evidence != Evidence::traced;
        std::string shown = "-";
        if (c.share) shown = rough ? format_rough_percent(value) : format_percent(value);
        out << "<tr><td>" << esc(c.name) << "</td><td>" << esc(kind_name(c.kind)) << "</td><td>"
            << esc(evidence_name(c.evidence)) << "</td><td class=\"n\">" << shown
            << R"(</td><td><span class="bar" style="width:)"
            << common::numfmt::fixed(std::clamp(value, 0.0, 1.0) * 160.0, 0) << "px\"></span></td>"
            << "<td class=\"n\">" << row_time(c) << "</td><td class=\"n\">"
            << duration(c.largest_ns) << "</td><td>" << esc(row_detail(c, table)) << "</td></tr>\n";
    }
    out << "</table>\n";
    if (table.outside_low) {
        out << "<p class=\"muted\">Outside the kernel: " << format_percent(*table.outside_low)
            << " to " << format_percent(table.outside_high.value_or(0.0)) << " of this time.</p>\n";
    }
}

// Of each folded CPU, the windows drawn: the rest are in the JSON report.
constexpr std::size_t kFoldedTimelines = 3;
// A timeline's list names each span up to this many, else each cause once.
constexpr std::size_t kListedSpans = 16;

// A kept window: its picture, and the same as a list for readers without it.
void write_timeline(std::ostream& out, const TimelineFigure& figure, const Timeline& timeline) {
    out << R"(<figure class="timeline" id=")" << figure.id << "\">\n<figcaption>"
        << esc(figure.label) << "</figcaption>\n"
        << render_timeline_svg(figure) << "<ol class=\"spans\">\n";
    if (figure.spans.size() <= kListedSpans) {
        for (const TimelineSpan& span : figure.spans) {
            out << "<li>" << esc(span_title(span, figure.outside)) << "</li>\n";
        }
    } else {
        // Each cause once, in the order it first came, with its spans and time.
        struct Sum {
            const TimelineSpan* first;
            std::uint64_t spans = 0;
            std::uint64_t ns = 0;
        };
        std::vector<Sum> sums;
        for (const TimelineSpan& span : figure.spans) {
            const auto found = std::ranges::find_if(sums, [&](const Sum& sum) {
                return sum.first->name == span.name && sum.first->kind == span.kind;
            });
            Sum& sum = found != sums.end() ? *found : sums.emplace_back(Sum{&span});
            ++sum.spans;
            sum.ns += span.length_ns;
        }
        for (const Sum& sum : sums) {
            out << "<li>" << esc(box_text(*sum.first, figure.outside)) << ": " << sum.spans
                << (sum.spans == 1 ? " span, " : " spans, ") << format_duration(sum.ns)
                << " in all, the first from +" << format_duration(sum.first->offset_ns)
                << "</li>\n";
        }
    }
    out << "</ol>\n";
    if (timeline.dropped > 0) {
        out << "<p class=\"muted\">" << timeline.dropped << " shorter spans, "
            << format_duration(timeline.dropped_ns) << " in all, are not drawn.</p>\n";
    }
    out << "</figure>\n";
}

void write_timelines(std::ostream& out, const CpuRun& cpu, const HostFacts& host, bool detail) {
    const Causes& causes = cpu.summary.causes;
    const int number = cpu.measured.cpu;
    const std::string outside = outside_words(host);
    const std::size_t most = detail ? kKeptWindows : kFoldedTimelines;
    const auto more = [&](std::size_t kept, std::string_view what) {
        if (kept > most) {
            out << "<p class=\"muted\">The other " << kept - most << " " << what
                << " kept are in the JSON report, and in this page with --detail " << number
                << ".</p>\n";
        }
    };
    const std::string id = "cpu" + std::to_string(number);
    out << "<h3>The largest gaps, as the kernel's events showed them</h3>\n";
    if (!causes.largest.empty() || !causes.latest.empty()) {
        out << render_timeline_legend_svg(id + "-legend", outside);
    }
    if (causes.largest.empty()) out << "<p>No gap of 1 µs or more.</p>\n";
    for (std::size_t k = 0; k < causes.largest.size() && k < most; ++k) {
        const AttributedGap& g = causes.largest[k];
        const TimelineFigure figure{id + "-gap" + std::to_string(k + 1),
                                    "Largest gap no. " + std::to_string(k + 1) + ", " +
                                        format_duration(g.gap_ns) + ": main cause " + g.cause +
                                        ", " + format_duration(g.cause_ns) + "; " +
                                        std::to_string(g.timeline.events) + " events",
                                    g.gap_ns,
                                    g.timeline.spans,
                                    {},
                                    outside};
        write_timeline(out, figure, g.timeline);
    }
    more(causes.largest.size(), "gaps");
    out << "<h3>The most late wake-ups, from their intended time</h3>\n";
    if (causes.latest.empty()) out << "<p>No wake-up later than 10 µs.</p>\n";
    for (std::size_t k = 0; k < causes.latest.size() && k < most; ++k) {
        const AttributedWakeup& w = causes.latest[k];
        TimelineFigure figure{id + "-wakeup" + std::to_string(k + 1),
                              "Most late wake-up no. " + std::to_string(k + 1) + ", " +
                                  format_duration(w.latency_ns) + " late; " +
                                  std::to_string(w.timeline.events) + " events",
                              w.latency_ns,
                              w.timeline.spans,
                              {},
                              outside};
        if (w.woken_ns) figure.marks.emplace_back("woken", *w.woken_ns);
        if (w.ran_ns) figure.marks.emplace_back("ran", *w.ran_ns);
        write_timeline(out, figure, w.timeline);
    }
    more(causes.latest.size(), "wake-ups");
}

// The late wake-ups' latency split in order, as one stacked bar.
void write_wakeup_split(std::ostream& out, const Causes& causes) {
    static constexpr const char* kColours[] = {"#6baed6", "#756bb1", "#9e9ac8", "#3182bd",
                                               "#e6550d", "#74c476", "#525252"};
    out << "<h3>Late wake-ups: " << causes.late_wakeups << " later than 10 µs, "
        << format_duration(causes.late_lost_ns) << " in all</h3>\n";
    if (causes.wakeup_parts.empty()) return;
    constexpr double kWidth = 840;
    std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" role="img" width="860" height="34" viewBox="0 0 860 34" aria-label="the late wake-ups' latency split">)"
        "\n";
    double x = 10;
    std::size_t i = 0;
    std::string legend = "<ol>\n";
    for (const WakeupPart& p : causes.wakeup_parts) {
        const double share = std::clamp(p.share, 0.0, 1.0);
        const char* colour = kColours[i++ % std::size(kColours)];
        const std::string words =
            p.name + ": " + format_duration(p.ns) + ", " + format_percent(share);
        svg += "<rect x=\"" + common::numfmt::fixed(x, 1) + R"(" y="6" width=")" +
               common::numfmt::fixed(share * kWidth, 1) + R"(" height="22" fill=")" + colour +
               "\"><title>" + esc(words) + "</title></rect>\n";
        x += share * kWidth;
        legend += R"(<li><span class="bar" style="width:1.2em;background:)" + std::string(colour) +
                  "\"></span> " + esc(words) + " <span class=\"muted\">" + esc(p.detail) +
                  "</span></li>\n";
    }
    out << "<figure>" << svg << "</svg>\n" << legend << "</ol>\n</figure>\n";
}

void write_rules(std::ostream& out, const CpuRun& cpu) {
    out << "<h3>Rules</h3>\n<table>\n<tr><th>rule</th><th>value</th><th></th></tr>\n";
    for (const Rule& r : cpu.verdict.rules) {
        out << "<tr><td><code>" << esc(r.id) << "</code></td><td>" << esc(describe_rule_value(r))
            << "</td><td>" << ok_mark(r.ok) << "</td></tr>\n";
    }
    out << "</table>\n";
}

// 3. One CPU: its pictures, causes, timelines and rules.
void write_cpu(std::ostream& out, const CpuRun& cpu, const FinishedRun& run, bool detail) {
    const int number = cpu.measured.cpu;
    const RunFacts& facts = run.facts;
    if (detail) {
        out << R"(<section class="cpu" id=")" << cpu_anchor(number) << "\">\n<h2>CPU " << number
            << " in detail: " << ok_mark(cpu.verdict.ok) << "</h2>\n";
    } else {
        out << R"(<details class="cpu" id=")" << cpu_anchor(number) << "\">\n<summary>CPU "
            << number << ": " << ok_mark(cpu.verdict.ok) << "</summary>\n";
    }
    const auto subtitle = [&](std::uint64_t duration_ns) {
        return chart_subtitle(or_unknown(facts.host.hostname), number,
                              cpu.measured.facts.model.value_or("unknown model"), started(facts),
                              duration_ns);
    };
    const Summary& s = cpu.summary;
    const WakeupResult& wakeups = cpu.measured.wakeups;
    out << "<h3>Gaps between clock reads</h3>\n";
    write_distribution(out, cpu.measured.gaps.gaps, s.gaps, "gaps",
                       gaps_chart(subtitle(s.gaps.duration_ns), run.limits.max_gap_ns));
    out << "<h3>Wake-ups</h3>\n";
    const WakeupSetup& setup = facts.wakeups;
    const std::string policy = setup.rt ? ", " + policy_text(setup.policy) : "";
    write_distribution(out, wakeups.latencies, s.wakeups, "wake-ups",
                       wakeups_chart(setup.interval_ns, subtitle(s.wakeups.duration_ns) + policy,
                                     run.limits.max_wakeup_ns, s.wakeups.percentiles.p99_ns));
    if (detail) {
        const auto [gap_map, wakeup_map] = run_heatmaps(facts, run.cpus);
        out << "<h3>By CPU and time</h3>\n<figure>" << render_heatmap_svg(gap_map)
            << "</figure>\n<figure>" << render_heatmap_svg(wakeup_map) << "</figure>\n";
    }
    const Causes& causes = s.causes;
    out << "<h3>Causes</h3>\n";
    const bool traced = causes.method == Evidence::traced;
    if (!traced) out << "<p>Counted, not traced: " << esc(causes.not_traced) << ".</p>\n";
    for (const CauseTable& table : causes.gaps) write_cause_table(out, table);
    if (traced) {
        write_timelines(out, cpu, facts.host, detail);
        write_wakeup_split(out, causes);
    }
    write_rules(out, cpu);
    out << (detail ? "</section>\n" : "</details>\n");
}

// The other CPUs folded, each drawn once: every one of a small host; of a
// big one the worst of each failed rule and the best and worst, the rest
// being their rows of the CPUs' table.
void write_other_cpus(std::ostream& out, const FinishedRun& run) {
    std::vector<std::size_t> named{run.detail};
    for (const FailedRule& failed : run.standings.failed_rules) named.push_back(failed.worst);
    const std::vector<std::size_t> drawn = detailed_cpus(run.standings.cpus, named);
    for (const std::size_t i : drawn) {
        if (i != run.detail) write_cpu(out, run.cpus[i], run, false);
    }
    if (drawn.size() == run.cpus.size()) return;
    std::vector<int> left;
    for (std::size_t i = 0; i < run.cpus.size(); ++i) {
        if (!std::ranges::binary_search(drawn, i)) left.push_back(run.cpus[i].measured.cpu);
    }
    out << "<p>The details of CPU " << esc(common::cpu_list_text(left)) << " (" << left.size()
        << " of " << run.cpus.size()
        << ") are left out, so that the page of a big host stays small: each is its row of the "
           "CPUs' table and of the heatmaps, and the JSON report holds all of its figures.</p>\n";
}

void write_pre(std::ostream& out, std::string_view caption, const std::string& text) {
    if (text.empty()) return;
    out << "<p>" << esc(caption) << ":</p>\n<pre>" << esc(text) << "</pre>\n";
}

// Lines in one block, to paste as they stand.
void write_lines(std::ostream& out, std::string_view caption,
                 const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    out << "<p>" << esc(caption) << ":</p>\n<pre>";
    for (const std::string& line : lines) out << esc(line) << '\n';
    out << "</pre>\n";
}

void write_setting_rows(std::ostream& out, const Settings& settings) {
    out << "<table class=\"settings\">\n<tr><th>setting</th><th>now</th>"
           "<th>proposed</th><th></th><th>why</th><th>change</th></tr>\n";
    for (const Setting& s : settings.rows) {
        const bool cannot = !s.cannot.empty();
        std::string mark = s.met ? ok_mark(*s.met) : std::string("unknown");
        if (cannot && s.met != true) mark = "cannot work here";
        out << "<tr><td><code>" << esc(s.id) << "</code>"
            << (s.cpu ? " (CPU " + std::to_string(*s.cpu) + ")" : "") << "</td><td>"
            << cell(s.current) << "</td><td>" << cell(s.recommended) << "</td><td>" << mark
            << "</td><td>" << cell(s.why);
        if (cannot) out << " <em>Cannot work here: " << cell(s.cannot) << "</em>";
        out << "</td><td><code>" << cell(s.change) << "</code></td></tr>\n";
    }
    out << "</table>\n";
}

// 4. The settings: met or not, why, and what to write where, as the
// console has them.
void write_settings(std::ostream& out, const Settings& settings) {
    out << "<section id=\"settings\">\n<h2>Settings</h2>\n";
    write_setting_rows(out, settings);
    const Housekeeping& keep = settings.housekeeping;
    std::vector<std::string> plan{
        "Housekeeping: CPU " +
        (keep.cpus.empty() ? std::string("-") : common::cpu_list_text(keep.cpus)) +
        " left for the kernel's own work"};
    if (!keep.why.empty()) plan.push_back(keep.why);
    for (const std::string& note : keep.notes) plan.push_back(note);
    for (const std::string& line : settings.merges) plan.push_back("Merged: " + line);
    for (const std::string& line : settings.left_off) {
        plan.push_back("Left off, as it cannot work here: " + line);
    }
    write_lines(out, "The plan", plan);
    const BootChange& boot = settings.boot;
    write_lines(out, "Kernel command line now", {settings.current_cmdline});
    write_lines(out, "Kernel command line after the change", {boot.cmdline_after});
    if (boot.parameters.empty()) {
        out << "<p>No kernel parameter to add or change.</p>\n";
    } else {
        write_lines(out, "Kernel parameters to add or change",
                    {common::join(boot.parameters, " ")});
    }
    write_lines(out, "First", boot.before);
    if (!boot.file.empty()) write_pre(out, "Boot parameters, in " + boot.file, boot.text);
    for (const std::string& note : boot.notes) out << "<p>Also: " << esc(note) << "</p>\n";
    write_lines(out, "Then", boot.steps);
    const SysctlChange& sysctl = settings.sysctls;
    if (!sysctl.file.empty()) {
        write_pre(out, "Kernel settings, in " + sysctl.file, sysctl.text);
        if (!sysctl.step.empty()) write_lines(out, "Then", {sysctl.step});
    }
    for (const FileChange& file : settings.files) {
        write_lines(out, "First", file.before);
        write_pre(out, "To make it last, in " + file.file, file.text);
        write_lines(out, "Then", file.after);
    }
    write_lines(out, "In files, as root (kept across boots)", settings.lasting);
    write_lines(out, "At run time, as root (until the next boot)", settings.at_runtime);
    out << "<p>tickprobe changed none of these.</p>\n</section>\n";
}

void fact(std::ostream& out, std::string_view name, const std::string& value) {
    out << "<tr><th>" << esc(name) << "</th><td>" << cell(value) << "</td></tr>\n";
}

std::string boot_text(const BootParameters& boot) {
    return common::join(
        {parameter_text("isolcpus", boot.isolcpus), parameter_text("nohz_full", boot.nohz_full),
         parameter_text("rcu_nocbs", boot.rcu_nocbs),
         parameter_text("processor.max_cstate", boot.max_cstate), parameter_text("idle", boot.idle),
         parameter_text("mitigations", boot.mitigations)},
        ", ");
}

// 5. The host's facts, as the console words them: those of a CPU are the
// detail CPU's.
void write_host(std::ostream& out, const FinishedRun& run) {
    const HostFacts& h = run.facts.host;
    const CpuFacts& c = shown_facts(run);
    out << "<section id=\"host\">\n<h2>Host</h2>\n<table>\n";
    fact(out, "host name", or_unknown(h.hostname));
    fact(out, "kernel", or_unknown(h.kernel));
    fact(out, "CPU model",
         cpu_fact_text(run.cpus, [](const CpuFacts& cpu) { return or_unknown(cpu.model); }));
    fact(out, "hypervisor",
         or_unknown(h.hypervisor) +
             (h.sys_hypervisor ? " (/sys/hypervisor: " + *h.sys_hypervisor + ")" : ""));
    fact(out, "logical CPUs",
         h.logical_cpus ? std::to_string(*h.logical_cpus) : std::string("unknown"));
    fact(out, "clock source",
         or_unknown(h.clocksource) +
             (h.available_clocksources
                  ? " (available: " + common::join(*h.available_clocksources, " ") + ")"
                  : ""));
    fact(out, "TSC flags",
         cpu_fact_text(run.cpus, [](const CpuFacts& cpu) { return tsc_text(cpu.tsc); }));
    fact(out, "SMT", smt_text(h.smt_active));
    fact(out, "governor",
         cpu_fact_text(run.cpus, [](const CpuFacts& cpu) { return or_unknown(cpu.governor); }));
    fact(out, "frequency",
         c.frequency_khz
             ? common::numfmt::fixed(static_cast<double>(*c.frequency_khz) / 1e6, 2) + " GHz"
             : "unknown");
    fact(out, "isolated CPUs", cpus_text(h.isolated_cpus));
    fact(out, "nohz_full CPUs", cpus_text(h.nohz_full_cpus));
    fact(out, "kernel built with", kernel_config_text(h.kernel_config));
    fact(out, "preemption",
         h.preemption ? h.preemption->model + " (" + h.preemption->source + ")" : "unknown");
    fact(out, "idle states", idle_text(c.cpuidle));
    fact(out, "load average",
         h.load_average ? load_text(*h.load_average) + " at the start" : "unknown");
    fact(out, "cgroup", or_unknown(h.cgroup) + (h.cpuset ? ", cpuset " + cpus_text(h.cpuset) : ""));
    fact(out, "boot parameters", boot_text(h.boot));
    fact(out, "timer slack", duration(h.timer_slack_ns));
    fact(out, "transparent huge pages", or_unknown(h.transparent_hugepages));
    out << "</table>\n</section>\n";
}

// The clocks' costs, and the run's own facts with its shared trace once.
void write_clocks_and_run(std::ostream& out, const FinishedRun& run) {
    const RunFacts& facts = run.facts;
    out << "<section id=\"clocks\">\n<h2>Clocks</h2>\n<table>\n<tr><th>clock"
           "</th><th>via</th><th class=\"n\">p50</th><th class=\"n\">p99</th><th "
           "class=\"n\">resolution</th></tr>\n";
    for (const ClockCost& c : facts.clocks.clocks) {
        out << "<tr><td>" << esc(c.name) << "</td><td>" << esc(c.via) << "</td><td class=\"n\">"
            << format_duration(c.p50_ns) << "</td><td class=\"n\">" << format_duration(c.p99_ns)
            << "</td><td class=\"n\">" << duration(c.resolution_ns) << "</td></tr>\n";
    }
    out << "</table>\n</section>\n<section id=\"run\">\n<h2>This run</h2>\n<table>\n";
    fact(out, "started", started(facts));
    fact(out, "measured",
         seconds(run.measured_ns) + " of " + format_seconds(facts.requested_s) + " asked");
    fact(out, "interrupted",
         facts.stop_signal != 0 ? "yes, by " + signal_name(facts.stop_signal) : "no");
    fact(out, "paused", std::to_string(facts.paused));
    fact(out, "CPU latency held (PM QoS)",
         facts.pm_qos_us ? "at " + std::to_string(*facts.pm_qos_us) + " µs" : "no");
    // The run's trace is one for every CPU: its totals once.
    const Causes& first = run.cpus.front().summary.causes;
    if (first.method != Evidence::traced) {
        fact(out, "kernel events", "not traced: " + first.not_traced);
    } else {
        const TraceFacts& t = facts.trace;
        fact(out, "kernel events",
             std::to_string(t.events) + " read on the measured CPUs, " +
                 std::to_string(t.lost_events) + " lost; trace buffer " +
                 std::to_string(t.buffer_kib) + " KiB per CPU; instance " + t.instance);
    }
    out << "</table>\n</section>\n";
}

}  // namespace

std::string render_html_page(const FinishedRun& run) {
    std::ostringstream out;
    write_head(out, run);
    write_verdict(out, run);
    write_cpu_table(out, run);
    write_runs(out, run);
    write_cpu(out, run.cpus.at(run.detail), run, true);
    write_other_cpus(out, run);
    write_settings(out, run.settings);
    write_host(out, run);
    write_clocks_and_run(out, run);
    out << "</body>\n</html>\n";
    return out.str();
}

}  // namespace tickprobe
