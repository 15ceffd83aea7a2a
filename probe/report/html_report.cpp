#include "probe/report/html_report.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/cpu_ranking.hpp"
#include "probe/measure/histogram.hpp"
#include "probe/measure/time_bins.hpp"
#include "probe/report/heatmap_svg.hpp"
#include "probe/report/json_report.hpp"
#include "probe/report/rule_text.hpp"
#include "probe/report/svg_report.hpp"
#include "probe/report/timeline_svg.hpp"
#include "probe/summary.hpp"
#include "probe/units.hpp"

#include <cmath>
#include <cstdint>
#include <ranges>
#include <sstream>
#include <string>
#include <vector>

namespace tickprobe {

using nlohmann::json;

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

std::string text_or(const json& j, std::string_view otherwise = "unknown") {
    if (j.is_string()) return j.get<std::string>();
    if (j.is_null()) return std::string(otherwise);
    return j.dump();
}

std::uint64_t u64(const json& j) { return j.get<std::uint64_t>(); }

std::string duration(const json& j) { return j.is_null() ? "-" : format_duration(u64(j)); }

std::string per_million(std::uint64_t n, std::uint64_t count) {
    if (count == 0) return "-";
    return common::numfmt::fixed(static_cast<double>(n) * 1e6 / static_cast<double>(count), 1);
}

std::string ok_mark(bool ok) {
    return ok ? "<span class=\"ok\">met</span>" : "<span class=\"fail\">not met</span>";
}

std::string cpu_anchor(int cpu) { return "cpu-" + std::to_string(cpu); }

// A span's kind as the report names it; an unknown name is drawn as an interrupt's.
CauseKind cause_kind(std::string_view name) {
    return kind_named(name).value_or(CauseKind::interrupt);
}

Percentiles percentiles_of(const json& d) {
    return {u64(d.at("min_ns")),   u64(d.at("p50_ns")),    u64(d.at("p90_ns")), u64(d.at("p99_ns")),
            u64(d.at("p99_9_ns")), u64(d.at("p99_99_ns")), u64(d.at("max_ns"))};
}

std::vector<Histogram::Bucket> buckets_of(const json& d) {
    std::vector<Histogram::Bucket> out;
    for (const json& b : d.at("histogram").at("buckets")) {
        out.push_back({u64(b.at("lower_ns")), u64(b.at("upper_ns")), u64(b.at("count"))});
    }
    return out;
}

TimeBins bins_of(const json& heat) {
    TimeBins bins;
    bins.width_ns = std::max<std::uint64_t>(1, u64(heat.at("width_ns")));
    const json& max_ns = heat.at("max_ns");
    for (std::size_t b = 0; b < TimeBins::kBins && b < max_ns.size(); ++b) {
        if (max_ns[b].is_null()) continue;
        bins.max_ns[b] = u64(max_ns[b]);
        bins.seen.set(b);
    }
    return bins;
}

std::optional<std::uint64_t> rule_limit(const json& cpu, std::string_view id) {
    for (const json& r : cpu.at("verdict").at("rules")) {
        if (r.at("id").get<std::string>() == id) {
            // A saved report's limit may be any number: only a duration is drawn.
            const double limit = r.at("limit").get<double>();
            if (limit < 0.0 || limit >= 1e18) return std::nullopt;  // JSON has no NaN
            return static_cast<std::uint64_t>(limit);
        }
    }
    return std::nullopt;
}

Rule rule_of(const json& r) {
    return {r.at("id").get<std::string>(), r.at("ok").get<bool>(),      r.at("value").get<double>(),
            r.at("limit").get<double>(),   text_or(r.at("reason"), ""), text_or(r.at("hint"), "")};
}

std::vector<CpuStanding> standings_of(const json& cpus) {
    std::vector<CpuStanding> out;
    for (const json& c : cpus) {
        const json& g = c.at("gaps");
        const std::uint64_t count = u64(g.at("count"));
        out.push_back(
            {c.at("cpu").get<int>(), u64(g.at("p99_99_ns")),
             count == 0
                 ? 0.0
                 : static_cast<double>(u64(g.at("above_10us"))) * 1e6 / static_cast<double>(count),
             u64(g.at("max_ns")), c.at("verdict").at("ok").get<bool>(),
             c.at("smt_siblings").is_null() ? std::vector<int>{}
                                            : c.at("smt_siblings").get<std::vector<int>>()});
    }
    return out;
}

// What a window without any event was on this host: as the console says,
// any hypervisor, one of an unknown kind too, makes it the guest's.
std::string outside_words(const json& host) {
    return text_or(host.at("hypervisor"), "none") == "none" ? "outside the kernel"
                                                            : "outside the guest kernel";
}

std::string main_cause(const json& cpu) {
    const json& tables = cpu.at("causes").at("gaps");
    if (tables.size() < 2 || tables[1].at("causes").empty()) return "-";
    const json& top = tables[1].at("causes")[0];
    if (top.at("share").is_null() || top.at("ns").is_null() || u64(top.at("ns")) == 0) return "-";
    return top.at("name").get<std::string>() + " (" + top.at("evidence").get<std::string>() + ")";
}

std::string stability_text(const json& e) {
    if (e.is_null()) return "unknown";
    return format_share_interval(e.at("share").get<double>(), e.at("low").get<double>(),
                                 e.at("high").get<double>());
}

void write_head(std::ostream& out, const json& report) {
    const json& host = report.at("host");
    const bool ok = report.at("verdict").at("ok").get<bool>();
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>tickprobe: " << esc(text_or(host.at("hostname"))) << ", "
        << esc(report.at("started_at").get<std::string>()) << ", " << (ok ? "met" : "not met")
        << "</title>\n<style>" << kStyle << "</style>\n</head>\n<body>\n";
    out << "<header>\n<h1>tickprobe report: " << esc(text_or(host.at("hostname"))) << "</h1>\n"
        << "<p class=\"muted\">" << esc(report.at("started_at").get<std::string>()) << ", "
        << format_seconds(report.at("duration_s").get<double>()) << " measured of "
        << format_seconds(report.at("requested_duration_s").get<double>()) << " asked, "
        << report.at("cpus").size() << (report.at("cpus").size() == 1 ? " CPU" : " CPUs")
        << "; kernel " << esc(text_or(host.at("kernel"))) << ", "
        << esc(text_or(host.at("cpu_model"))) << "; tickprobe "
        << esc(report.at("tool_version").get<std::string>()) << "</p>\n</header>\n";
}

// Up to this many CPUs, the verdict has a row for each rule each CPU failed;
// with more, a row for each rule, so that the CPU table follows at once.
constexpr std::size_t kRowsOfEachCpu = 4;

// How far a failed rule's value lies from its limit, relative to the limit:
// the CPU that fails it worst is the one a grouped row shows.
double distance_from_limit(const Rule& rule) {
    return std::abs(rule.value - rule.limit) / std::max(std::abs(rule.limit), 1e-12);
}

// A row for each rule that failed on any CPU: the CPUs that failed it, how
// many, and the reason and hint of the worst of them.
void write_rules_by_id(std::ostream& out, const json& cpus) {
    std::vector<std::string> ids;
    for (const json& cpu : cpus) {
        for (const json& r : cpu.at("verdict").at("rules")) {
            const std::string id = r.at("id").get<std::string>();
            if (!r.at("ok").get<bool>() && std::ranges::find(ids, id) == ids.end()) {
                ids.push_back(id);
            }
        }
    }
    for (const std::string& id : ids) {
        std::vector<int> failed;
        const json* worst = nullptr;
        int worst_cpu = 0;
        for (const json& cpu : cpus) {
            for (const json& r : cpu.at("verdict").at("rules")) {
                if (r.at("ok").get<bool>() || r.at("id") != id) continue;
                failed.push_back(cpu.at("cpu").get<int>());
                if (worst == nullptr ||
                    distance_from_limit(rule_of(r)) > distance_from_limit(rule_of(*worst))) {
                    worst = &r;
                    worst_cpu = cpu.at("cpu").get<int>();
                }
            }
        }
        if (worst == nullptr) continue;
        out << "<tr><td>" << esc(common::cpu_list_text(failed)) << " (" << failed.size() << " of "
            << cpus.size() << ")</td><td><code>" << esc(id) << "</code></td><td>"
            << esc(describe_rule_value(rule_of(*worst))) << " on <a href=\"#"
            << cpu_anchor(worst_cpu) << "\">CPU " << worst_cpu << "</a>, the worst</td><td>"
            << esc(text_or(worst->at("reason"), "")) << "</td><td>"
            << esc(text_or(worst->at("hint"), "")) << "</td></tr>\n";
    }
}

// 1. The verdict, and each rule that failed with its reason and hint.
void write_verdict(std::ostream& out, const json& report) {
    const json& verdict = report.at("verdict");
    out << "<section id=\"verdict\">\n<h2>Verdict</h2>\n";
    if (verdict.at("ok").get<bool>()) {
        out << "<p class=\"ok\">Every rule met on every CPU.</p>\n";
    } else {
        out << "<p class=\"fail\">Not met on CPU "
            << esc(common::cpu_list_text(verdict.at("failed_cpus").get<std::vector<int>>()))
            << ".</p>\n";
    }
    if (const json& stopped = report.value("stopped_at", json()); stopped.is_object()) {
        out << "<p class=\"fail\">The run stopped at a "
            << esc(format_duration(stopped.at("value_ns").get<std::uint64_t>()))
            << (stopped.at("phase") == "wakeups" ? " wake-up latency" : " gap") << " on CPU "
            << stopped.at("cpu").get<int>() << ", beyond --break-on: these are its figures so "
            << "far.</p>\n";
    }
    if (report.at("interrupted").get<bool>()) {
        out << "<p class=\"fail\">The run was interrupted by "
            << esc(text_or(report.at("interrupted_by"))) << ": these are its figures so far.</p>\n";
    }
    if (const unsigned paused = report.value("paused", 0U); paused > 0) {
        out << "<p class=\"fail\">The run was paused " << paused
            << (paused == 1 ? " time" : " times")
            << " (stopped, then continued by SIGCONT): its figures hold the pauses, which are no "
               "cause on the host.</p>\n";
    }
    out << "<table>\n<tr><th>CPU</th><th>rule</th><th>value</th><th>reason</th><th>what to "
           "do</th></tr>\n";
    const json& cpus = report.at("cpus");
    if (cpus.size() > kRowsOfEachCpu) {
        write_rules_by_id(out, cpus);
    } else {
        for (const json& cpu : cpus) {
            for (const json& r : cpu.at("verdict").at("rules")) {
                if (r.at("ok").get<bool>()) continue;
                out << "<tr><td><a href=\"#" << cpu_anchor(cpu.at("cpu").get<int>()) << "\">"
                    << cpu.at("cpu").get<int>() << "</a></td><td><code>"
                    << esc(r.at("id").get<std::string>()) << "</code></td><td>"
                    << esc(describe_rule_value(rule_of(r))) << "</td><td>"
                    << esc(text_or(r.at("reason"), "")) << "</td><td>"
                    << esc(text_or(r.at("hint"), "")) << "</td></tr>\n";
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
void write_figures(std::ostream& out, const json& cpu, const std::string& number) {
    const json& g = cpu.at("gaps");
    const json& w = cpu.at("wakeups");
    out << "<td>" << number << "</td><td class=\"n\">" << duration(g.at("p50_ns"))
        << "</td><td class=\"n\">" << duration(g.at("p99_ns")) << "</td><td class=\"n\">"
        << duration(g.at("p99_99_ns")) << "</td><td class=\"n\">" << duration(g.at("max_ns"))
        << "</td><td class=\"n\">" << per_million(u64(g.at("above_10us")), u64(g.at("count")))
        << "</td><td class=\"n\">" << duration(w.at("p99_ns")) << "</td><td class=\"n\">"
        << duration(w.at("max_ns")) << "</td><td>" << esc(main_cause(cpu)) << "</td><td>"
        << esc(stability_text(g.at("stability"))) << "</td><td>"
        << ok_mark(cpu.at("verdict").at("ok").get<bool>()) << "</td></tr>\n";
}

// The runs of --repeat, each on its own: the page's figures pool them.
void write_runs(std::ostream& out, const json& report) {
    if (!report.contains("runs")) return;
    const json& runs = report.at("runs");
    out << "<section id=\"runs\">\n<h2>Runs</h2>\n<p>" << runs.size() << " of "
        << u64(report.at("repeat")) << " runs of "
        << common::numfmt::plain(runs.at(0).at("requested_duration_s").get<double>())
        << " s made back to back; the figures on this page pool them (histograms and counts "
           "merged), and the verdict judges the pool.</p>\n<table>\n"
        << figure_headings("<th>run</th>");
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const json& run = runs[r];
        for (const json& cpu : run.at("cpus")) {
            out << "<tr><td>" << r + 1 << (run.at("interrupted").get<bool>() ? " (cut short)" : "")
                << "</td>";
            write_figures(out, cpu, std::to_string(cpu.at("cpu").get<int>()));
        }
    }
    out << "</table>\n</section>\n";
}

void write_cpu_table(std::ostream& out, const json& report) {
    const json& cpus = report.at("cpus");
    out << "<section id=\"cpus\">\n<h2>CPUs</h2>\n<table>\n" << figure_headings("");
    for (const json& cpu : cpus) {
        const int number = cpu.at("cpu").get<int>();
        out << "<tr>";
        write_figures(out, cpu,
                      "<a href=\"#" + cpu_anchor(number) + "\">" + std::to_string(number) + "</a>");
    }
    out << "</table>\n";
    const std::vector<CpuStanding> standing = standings_of(cpus);
    if (const std::string quietest = quietest_text(standing); !quietest.empty()) {
        out << "<p>" << esc(quietest) << "</p>\n";
    }
    for (const auto& [cpu, sibling] : failing_beside_passing_sibling(standing)) {
        out << "<p>CPU " << cpu << " fails while its SMT sibling " << sibling << " passes.</p>\n";
    }
    out << "</section>\n";
}

void write_distribution(std::ostream& out, const json& d, std::string_view what,
                        const SvgChart& chart) {
    out << "<p>" << u64(d.at("count")) << " " << what << ": p50 " << duration(d.at("p50_ns"))
        << ", p99 " << duration(d.at("p99_ns")) << ", p99.9 " << duration(d.at("p99_9_ns"))
        << ", p99.99 " << duration(d.at("p99_99_ns")) << ", max " << duration(d.at("max_ns"))
        << "; above 1 µs " << u64(d.at("above_1us")) << ", above 10 µs " << u64(d.at("above_10us"))
        << ", above 100 µs " << u64(d.at("above_100us")) << ", above 1 ms "
        << u64(d.at("above_1ms")) << ".</p>\n<figure>"
        << render_histogram_svg(buckets_of(d), percentiles_of(d), chart) << "</figure>\n";
}

void write_cause_table(std::ostream& out, const json& table) {
    out << "<h4>Gaps of " << duration(table.at("threshold_ns"))
        << " or more: " << u64(table.at("gaps")) << ", " << duration(table.at("lost_ns"))
        << " in all</h4>\n";
    out << "<table>\n<tr><th>cause</th><th>kind</th><th>evidence</th><th class=\"n\">share</th>"
           "<th></th><th class=\"n\">time</th><th class=\"n\">largest</th><th>detail</th></tr>\n";
    for (const json& c : table.at("causes")) {
        const json& share = c.at("share");
        const double value = share.is_null() ? 0.0 : share.get<double>();
        const bool rough = c.at("evidence").get<std::string>() != "traced";
        std::string shown = "-";
        if (!share.is_null()) shown = rough ? format_rough_percent(value) : format_percent(value);
        out << "<tr><td>" << esc(c.at("name").get<std::string>()) << "</td><td>"
            << esc(c.at("kind").get<std::string>()) << "</td><td>"
            << esc(c.at("evidence").get<std::string>()) << "</td><td class=\"n\">" << shown
            << R"(</td><td><span class="bar" style="width:)"
            << common::numfmt::fixed(std::clamp(value, 0.0, 1.0) * 160.0, 0) << "px\"></span></td>"
            << "<td class=\"n\">" << (c.at("ns").is_null() ? "time unknown" : duration(c.at("ns")))
            << "</td><td class=\"n\">" << duration(c.at("largest_ns")) << "</td><td>"
            << esc(c.at("detail").get<std::string>()) << "</td></tr>\n";
    }
    out << "</table>\n";
    if (const json& outside = table.at("outside_share"); !outside.is_null()) {
        out << "<p class=\"muted\">Outside the kernel: "
            << format_percent(outside.at("low").get<double>()) << " to "
            << format_percent(outside.at("high").get<double>()) << " of this time.</p>\n";
    }
}

std::vector<TimelineSpan> spans_of(const json& timeline) {
    std::vector<TimelineSpan> out;
    for (const json& s : timeline.at("spans")) {
        out.push_back({u64(s.at("offset_ns")), u64(s.at("length_ns")),
                       cause_kind(s.at("kind").get<std::string>()), s.at("name").get<std::string>(),
                       s.at("depth").get<int>()});
    }
    return out;
}

// Of each folded CPU, the windows drawn: the rest are in the JSON report.
constexpr std::size_t kFoldedTimelines = 3;
// A timeline's list names each span up to this many, else each cause once.
constexpr std::size_t kListedSpans = 16;

// A kept window: its picture, and the same as a list for readers without it.
void write_timeline(std::ostream& out, const TimelineFigure& figure, const json& timeline) {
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
    if (const std::uint64_t dropped = u64(timeline.at("dropped")); dropped > 0) {
        out << "<p class=\"muted\">" << dropped << " shorter spans, "
            << format_duration(u64(timeline.at("dropped_ns"))) << " in all, are not drawn.</p>\n";
    }
    out << "</figure>\n";
}

void write_timelines(std::ostream& out, const json& cpu, const json& report, bool detail) {
    const json& causes = cpu.at("causes");
    const int number = cpu.at("cpu").get<int>();
    const std::string outside = outside_words(report.at("host"));
    const std::size_t most = detail ? kKeptWindows : kFoldedTimelines;
    const auto more = [&](const json& kept, std::string_view what) {
        if (kept.size() > most) {
            out << "<p class=\"muted\">The other " << kept.size() - most << " " << what
                << " kept are in the JSON report, and in this page with --detail " << number
                << ".</p>\n";
        }
    };
    const json& largest = causes.at("largest_gaps");
    out << "<h3>The largest gaps, as the kernel's events showed them</h3>\n";
    if (!largest.empty() || !causes.at("late_wakeups").at("latest").empty()) {
        out << render_timeline_legend_svg("cpu" + std::to_string(number) + "-legend", outside);
    }
    if (largest.empty()) out << "<p>No gap of 1 µs or more.</p>\n";
    for (std::size_t k = 0; k < largest.size() && k < most; ++k) {
        const json& g = largest[k];
        const json& timeline = g.at("timeline");
        const TimelineFigure figure{"cpu" + std::to_string(number) + "-gap" + std::to_string(k + 1),
                                    "Largest gap no. " + std::to_string(k + 1) + ", " +
                                        format_duration(u64(g.at("gap_ns"))) + ": main cause " +
                                        g.at("cause").get<std::string>() + ", " +
                                        format_duration(u64(g.at("cause_ns"))) + "; " +
                                        std::to_string(u64(timeline.at("events"))) + " events",
                                    u64(g.at("gap_ns")),
                                    spans_of(timeline),
                                    {},
                                    outside};
        write_timeline(out, figure, timeline);
    }
    more(largest, "gaps");
    const json& latest = causes.at("late_wakeups").at("latest");
    out << "<h3>The most late wake-ups, from their intended time</h3>\n";
    if (latest.empty()) out << "<p>No wake-up later than 10 µs.</p>\n";
    for (std::size_t k = 0; k < latest.size() && k < most; ++k) {
        const json& w = latest[k];
        const json& timeline = w.at("timeline");
        TimelineFigure figure{"cpu" + std::to_string(number) + "-wakeup" + std::to_string(k + 1),
                              "Most late wake-up no. " + std::to_string(k + 1) + ", " +
                                  format_duration(u64(w.at("latency_ns"))) + " late; " +
                                  std::to_string(u64(timeline.at("events"))) + " events",
                              u64(w.at("latency_ns")),
                              spans_of(timeline),
                              {},
                              outside};
        if (!w.at("woken_ns").is_null()) figure.marks.emplace_back("woken", u64(w.at("woken_ns")));
        if (!w.at("ran_ns").is_null()) figure.marks.emplace_back("ran", u64(w.at("ran_ns")));
        write_timeline(out, figure, timeline);
    }
    more(latest, "wake-ups");
}

// The late wake-ups' latency split in order, as one stacked bar.
void write_wakeup_split(std::ostream& out, const json& late) {
    static constexpr const char* kColours[] = {"#6baed6", "#756bb1", "#9e9ac8", "#3182bd",
                                               "#e6550d", "#74c476", "#525252"};
    out << "<h3>Late wake-ups: " << u64(late.at("count")) << " later than 10 µs, "
        << duration(late.at("lost_ns")) << " in all</h3>\n";
    const json& parts = late.at("parts");
    if (parts.empty()) return;
    constexpr double kWidth = 840;
    std::string svg =
        R"(<svg xmlns="http://www.w3.org/2000/svg" role="img" width="860" height="34" viewBox="0 0 860 34" aria-label="the late wake-ups' latency split">)"
        "\n";
    double x = 10;
    std::size_t i = 0;
    std::string legend = "<ol>\n";
    for (const json& p : parts) {
        const double share = std::clamp(p.at("share").get<double>(), 0.0, 1.0);
        const char* colour = kColours[i++ % std::size(kColours)];
        const std::string words = p.at("name").get<std::string>() + ": " +
                                  format_duration(u64(p.at("ns"))) + ", " + format_percent(share);
        svg += "<rect x=\"" + common::numfmt::fixed(x, 1) + R"(" y="6" width=")" +
               common::numfmt::fixed(share * kWidth, 1) + R"(" height="22" fill=")" + colour +
               "\"><title>" + esc(words) + "</title></rect>\n";
        x += share * kWidth;
        legend += R"(<li><span class="bar" style="width:1.2em;background:)" + std::string(colour) +
                  "\"></span> " + esc(words) + " <span class=\"muted\">" +
                  esc(p.at("detail").get<std::string>()) + "</span></li>\n";
    }
    out << "<figure>" << svg << "</svg>\n" << legend << "</ol>\n</figure>\n";
}

void write_rules(std::ostream& out, const json& cpu) {
    out << "<h3>Rules</h3>\n<table>\n<tr><th>rule</th><th>value</th><th></th></tr>\n";
    for (const json& r : cpu.at("verdict").at("rules")) {
        out << "<tr><td><code>" << esc(r.at("id").get<std::string>()) << "</code></td><td>"
            << esc(describe_rule_value(rule_of(r))) << "</td><td>"
            << ok_mark(r.at("ok").get<bool>()) << "</td></tr>\n";
    }
    out << "</table>\n";
}

std::pair<Heatmap, Heatmap> heatmaps_of(const json& report) {
    const json& first = report.at("cpus").at(0);
    std::pair<Heatmap, Heatmap> maps = empty_heatmaps(
        text_or(report.at("host").at("hostname")), report.at("cpus").size(),
        report.at("started_at").get<std::string>(), u64(first.at("gaps").at("duration_ns")),
        u64(first.at("wakeups").at("duration_ns")));
    for (const json& cpu : report.at("cpus")) {
        maps.first.rows.push_back({cpu.at("cpu").get<int>(), bins_of(cpu.at("gaps").at("heat"))});
        maps.second.rows.push_back(
            {cpu.at("cpu").get<int>(), bins_of(cpu.at("wakeups").at("heat"))});
    }
    return maps;
}

// 3. One CPU: its pictures, causes, timelines and rules.
void write_cpu(std::ostream& out, const json& cpu, const json& report, bool detail) {
    const int number = cpu.at("cpu").get<int>();
    const json& host = report.at("host");
    const bool ok = cpu.at("verdict").at("ok").get<bool>();
    if (detail) {
        out << R"(<section class="cpu" id=")" << cpu_anchor(number) << "\">\n<h2>CPU " << number
            << " in detail: " << ok_mark(ok) << "</h2>\n";
    } else {
        out << R"(<details class="cpu" id=")" << cpu_anchor(number) << "\">\n<summary>CPU "
            << number << ": " << ok_mark(ok) << "</summary>\n";
    }
    const auto subtitle = [&](const json& phase) {
        return chart_subtitle(
            text_or(host.at("hostname")), number, text_or(host.at("cpu_model"), "unknown model"),
            report.at("started_at").get<std::string>(), u64(phase.at("duration_ns")));
    };
    const json& gaps = cpu.at("gaps");
    const json& wakeups = cpu.at("wakeups");
    out << "<h3>Gaps between clock reads</h3>\n";
    write_distribution(out, gaps, "gaps", gaps_chart(subtitle(gaps), rule_limit(cpu, "max_gap")));
    out << "<h3>Wake-ups</h3>\n";
    const std::string policy =
        wakeups.at("rt").get<bool>() ? ", " + text_or(wakeups.at("policy")) : "";
    write_distribution(out, wakeups, "wake-ups",
                       wakeups_chart(u64(wakeups.at("interval_ns")), subtitle(wakeups) + policy,
                                     rule_limit(cpu, "max_wakeup"), u64(wakeups.at("p99_ns"))));
    if (detail) {
        const auto [gap_map, wakeup_map] = heatmaps_of(report);
        out << "<h3>By CPU and time</h3>\n<figure>" << render_heatmap_svg(gap_map)
            << "</figure>\n<figure>" << render_heatmap_svg(wakeup_map) << "</figure>\n";
    }
    const json& causes = cpu.at("causes");
    out << "<h3>Causes</h3>\n";
    const bool traced = causes.at("method").get<std::string>() == "traced";
    if (!traced) {
        out << "<p>Counted, not traced: " << esc(text_or(causes.at("not_traced"), "")) << ".</p>\n";
    }
    for (const json& table : causes.at("gaps")) write_cause_table(out, table);
    if (traced) {
        write_timelines(out, cpu, report, detail);
        write_wakeup_split(out, causes.at("late_wakeups"));
    }
    write_rules(out, cpu);
    out << (detail ? "</section>\n" : "</details>\n");
}

void write_pre(std::ostream& out, std::string_view caption, const json& text) {
    if (text.is_null()) return;
    out << "<p>" << esc(caption) << ":</p>\n<pre>" << esc(text.get<std::string>()) << "</pre>\n";
}

// The strings of `key` in `object`; none where an older report lacks it.
std::vector<std::string> strings_of(const json& object, const char* key) {
    return object.value(key, std::vector<std::string>{});
}

// Lines in one block, to paste as they stand.
void write_lines(std::ostream& out, std::string_view caption,
                 const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    out << "<p>" << esc(caption) << ":</p>\n<pre>";
    for (const std::string& line : lines) out << esc(line) << '\n';
    out << "</pre>\n";
}

// 4. The settings: met or not, why, and what to write where, as the
// console has them.
void write_settings(std::ostream& out, const json& settings) {
    out << "<section id=\"settings\">\n<h2>Settings</h2>\n<table "
           "class=\"settings\">\n<tr><th>setting</th><th>now</th>"
           "<th>proposed</th><th></th><th>why</th><th>change</th></tr>\n";
    for (const json& s : settings.at("rows")) {
        const json& met = s.at("met");
        const json cpu = s.value("cpu", json());
        const bool cannot = !s.at("cannot").is_null();
        std::string mark = met.is_null() ? std::string("unknown") : ok_mark(met.get<bool>());
        if (cannot && met != true) mark = "cannot work here";
        out << "<tr><td><code>" << esc(s.at("id").get<std::string>()) << "</code>"
            << (cpu.is_number_integer() ? " (CPU " + std::to_string(cpu.get<int>()) + ")" : "")
            << "</td><td>" << cell(s.at("current").get<std::string>()) << "</td><td>"
            << cell(s.at("recommended").get<std::string>()) << "</td><td>" << mark << "</td><td>"
            << cell(s.at("why").get<std::string>());
        if (cannot) {
            out << " <em>Cannot work here: " << cell(s.at("cannot").get<std::string>()) << "</em>";
        }
        out << "</td><td><code>" << cell(s.at("change").get<std::string>())
            << "</code></td></tr>\n";
    }
    out << "</table>\n";
    const json& keep = settings.at("housekeeping");
    std::vector<std::string> plan{
        "Housekeeping: CPU " +
        (keep.at("cpus").empty() ? std::string("-")
                                 : common::cpu_list_text(keep.at("cpus").get<std::vector<int>>())) +
        " left for the kernel's own work"};
    if (!keep.at("why").is_null()) plan.push_back(keep.at("why").get<std::string>());
    for (const std::string& note : strings_of(keep, "notes")) plan.push_back(note);
    for (const std::string& line : strings_of(settings, "merges"))
        plan.push_back("Merged: " + line);
    for (const std::string& line : strings_of(settings, "left_off")) {
        plan.push_back("Left off, as it cannot work here: " + line);
    }
    write_lines(out, "The plan", plan);
    write_lines(out, "Kernel command line now",
                {settings.at("current_cmdline").get<std::string>()});
    write_lines(out, "Kernel command line after the change",
                {settings.at("proposed_cmdline").get<std::string>()});
    const std::vector<std::string> parameters = strings_of(settings, "parameters");
    if (parameters.empty()) {
        out << "<p>No kernel parameter to add or change.</p>\n";
    } else {
        write_lines(out, "Kernel parameters to add or change", {common::join(parameters, " ")});
    }
    const json& boot = settings.at("boot");
    write_lines(out, "First", strings_of(boot, "before"));
    if (!boot.at("file").is_null()) {
        write_pre(out, "Boot parameters, in " + boot.at("file").get<std::string>(),
                  boot.at("text"));
    }
    for (const std::string& note : strings_of(boot, "notes")) {
        out << "<p>Also: " << esc(note) << "</p>\n";
    }
    write_lines(out, "Then", strings_of(boot, "steps"));
    const json& sysctl = settings.at("sysctl");
    if (!sysctl.at("file").is_null()) {
        write_pre(out, "Kernel settings, in " + sysctl.at("file").get<std::string>(),
                  sysctl.at("text"));
        if (!sysctl.at("step").is_null()) {
            write_lines(out, "Then", {sysctl.at("step").get<std::string>()});
        }
    }
    for (const json& file : settings.value("files", json::array())) {
        write_lines(out, "First", strings_of(file, "before"));
        write_pre(out, "To make it last, in " + file.at("file").get<std::string>(),
                  file.at("text"));
        write_lines(out, "Then", strings_of(file, "after"));
    }
    write_lines(out, "In files, as root (kept across boots)", strings_of(settings, "lasting"));
    write_lines(out, "At run time, as root (until the next boot)",
                strings_of(settings, "at_runtime"));
    out << "<p>tickprobe changed none of these.</p>\n</section>\n";
}

void fact(std::ostream& out, std::string_view name, const std::string& value) {
    out << "<tr><th>" << esc(name) << "</th><td>" << cell(value) << "</td></tr>\n";
}

std::string list_or(const json& j, std::string_view none) {
    if (j.is_null()) return "unknown";
    if (j.is_array()) {
        if (j.empty()) return std::string(none);
        std::string out;
        for (const json& item : j) out += (out.empty() ? "" : ", ") + text_or(item);
        return out;
    }
    return text_or(j);
}

// A member of `j`, or null where an older report has none.
const json& member(const json& j, const char* key) {
    static const json kNone;
    const auto found = j.find(key);
    return found == j.end() ? kNone : *found;
}

// The texts of an array, a space between each two.
std::string words_of(const json& texts) {
    std::vector<std::string> words;
    for (const json& t : texts) words.push_back(text_or(t));
    return common::join(words, " ");
}

bool is_true(const json& j) { return j.is_boolean() && j.get<bool>(); }

std::string yes_no(const json& j) { return is_true(j) ? "yes" : "no"; }

// The host's facts as the console words them.
std::string tsc_text(const json& tsc) {
    if (!tsc.is_object()) return "unknown";
    return "constant_tsc " + yes_no(member(tsc, "constant_tsc")) + ", nonstop_tsc " +
           yes_no(member(tsc, "nonstop_tsc")) + ", tsc_known_freq " +
           yes_no(member(tsc, "tsc_known_freq")) + ", rdtscp " + yes_no(member(tsc, "rdtscp"));
}

std::string kernel_config_text(const json& config) {
    if (!config.is_object()) return "unknown (no /proc/config.gz or /boot/config-*)";
    const auto built = [&](const char* key) {
        return member(config, key).is_boolean() && member(config, key).get<bool>() ? "built"
                                                                                   : "not built";
    };
    return "CONFIG_HZ=" + text_or(member(config, "hz")) + ", NO_HZ_FULL " + built("no_hz_full") +
           ", RCU_NOCB_CPU " + built("rcu_nocb_cpu") + " (" + text_or(member(config, "source")) +
           ")";
}

std::string idle_text(const json& idle) {
    if (!idle.is_object()) return "unknown";
    std::string text = "driver " + text_or(member(idle, "driver")) + ", governor " +
                       text_or(member(idle, "governor"));
    const json& states = member(idle, "states");
    if (!states.is_array() || states.empty()) return text + ": no states";
    std::vector<std::string> named;
    for (const json& state : states) {
        named.push_back(text_or(member(state, "name")) + " " +
                        format_duration(u64(member(state, "exit_latency_us")) * 1000) +
                        (is_true(member(state, "disabled")) ? " (disabled)" : ""));
    }
    return text + ": " + common::join(named, ", ");
}

std::string boot_text(const json& boot) {
    std::vector<std::string> parts;
    for (const char* key :
         {"isolcpus", "nohz_full", "rcu_nocbs", "processor.max_cstate", "idle", "mitigations"}) {
        const json& value = member(boot, key);
        if (!value.is_string()) {
            parts.push_back(std::string(key) + " unset");
        } else {
            const std::string v = value.get<std::string>();
            parts.push_back(v.empty() ? std::string(key) : std::string(key) + "=" + v);
        }
    }
    return common::join(parts, ", ");
}

// 5. The host's facts, as the console words them.
void write_host(std::ostream& out, const json& report) {
    const json& h = report.at("host");
    out << "<section id=\"host\">\n<h2>Host</h2>\n<table>\n";
    fact(out, "host name", text_or(h.at("hostname")));
    fact(out, "kernel", text_or(h.at("kernel")));
    fact(out, "CPU model", text_or(h.at("cpu_model")));
    const json& sys_hypervisor = member(h, "sys_hypervisor");
    fact(out, "hypervisor",
         text_or(h.at("hypervisor")) + (sys_hypervisor.is_string()
                                            ? " (/sys/hypervisor: " + text_or(sys_hypervisor) + ")"
                                            : ""));
    fact(out, "logical CPUs", text_or(h.at("logical_cpus")));
    const json& available = member(h, "available_clocksources");
    fact(out, "clock source",
         text_or(h.at("clocksource")) +
             (available.is_array() ? " (available: " + words_of(available) + ")" : ""));
    fact(out, "TSC flags", tsc_text(member(h, "tsc")));
    const json& smt = member(h, "smt_active");
    std::string smt_text = "unknown";
    if (smt.is_boolean()) smt_text = smt.get<bool>() ? "active" : "inactive";
    fact(out, "SMT", smt_text);
    fact(out, "governor", text_or(h.at("governor")));
    const json& khz = member(h, "frequency_khz");
    fact(out, "frequency",
         khz.is_number_unsigned()
             ? common::numfmt::fixed(static_cast<double>(u64(khz)) / 1e6, 2) + " GHz"
             : "unknown");
    fact(out, "isolated CPUs", list_or(h.at("isolated_cpus"), "none"));
    fact(out, "nohz_full CPUs", list_or(h.at("nohz_full_cpus"), "none"));
    fact(out, "kernel built with", kernel_config_text(member(h, "kernel_config")));
    const json& preemption = h.at("preemption");
    fact(out, "preemption",
         preemption.is_null() ? "unknown"
                              : text_or(preemption.at("model")) + " (" +
                                    text_or(member(preemption, "source")) + ")");
    fact(out, "idle states", idle_text(member(h, "cpuidle")));
    const json& load = h.at("load_average");
    std::vector<std::string> averages;
    for (const json& a : load.is_array() ? load : json::array()) {
        averages.push_back(common::numfmt::fixed(a.get<double>(), 2));
    }
    fact(out, "load average",
         load.is_array() ? common::join(averages, " ") + " at the start" : "unknown");
    const json& cpuset = member(h, "cpuset");
    fact(out, "cgroup",
         text_or(member(h, "cgroup")) +
             (cpuset.is_array() ? ", cpuset " + list_or(cpuset, "none") : ""));
    fact(out, "boot parameters", boot_text(member(h, "boot_parameters")));
    fact(out, "timer slack", duration(member(h, "timer_slack_ns")));
    fact(out, "transparent huge pages", text_or(member(h, "transparent_hugepages")));
    out << "</table>\n</section>\n";
}

// The clocks' costs, and the run's own facts with its shared trace once.
void write_clocks_and_run(std::ostream& out, const json& report) {
    out << "<section id=\"clocks\">\n<h2>Clocks</h2>\n<table>\n<tr><th>clock"
           "</th><th>via</th><th class=\"n\">p50</th><th class=\"n\">p99</th><th "
           "class=\"n\">resolution</th></tr>\n";
    for (const json& c : report.at("clocks")) {
        out << "<tr><td>" << esc(c.at("name").get<std::string>()) << "</td><td>"
            << esc(c.at("via").get<std::string>()) << "</td><td class=\"n\">"
            << duration(c.at("p50_ns")) << "</td><td class=\"n\">" << duration(c.at("p99_ns"))
            << "</td><td class=\"n\">" << duration(c.at("resolution_ns")) << "</td></tr>\n";
    }
    out << "</table>\n</section>\n<section id=\"run\">\n<h2>This run</h2>\n<table>\n";
    fact(out, "started", report.at("started_at").get<std::string>());
    fact(out, "measured",
         format_seconds(report.at("duration_s").get<double>()) + " of " +
             format_seconds(report.at("requested_duration_s").get<double>()) + " asked");
    fact(out, "interrupted",
         report.at("interrupted").get<bool>() ? "yes, by " + text_or(report.at("interrupted_by"))
                                              : "no");
    fact(out, "paused", std::to_string(report.value("paused", 0U)));
    const nlohmann::json& latency = report.value("pm_qos_latency_us", nlohmann::json());
    std::string held = "no";
    if (report.at("pm_qos").get<bool>()) {
        held = "at " +
               std::to_string(latency.is_number_unsigned() ? latency.get<std::uint64_t>() : 0) +
               " µs";
    }
    fact(out, "CPU latency held (PM QoS)", held);
    // The run's trace is one for every CPU: its totals once.
    const json& first = report.at("cpus").at(0).at("causes");
    if (!first.contains("trace")) {
        fact(out, "kernel events", "not traced: " + text_or(first.at("not_traced"), ""));
    } else {
        const json& t = first.at("trace");
        fact(out, "kernel events",
             std::to_string(u64(t.at("events"))) + " read on the measured CPUs, " +
                 std::to_string(u64(t.at("lost_events"))) + " lost; trace buffer " +
                 std::to_string(u64(t.at("buffer_kib_per_cpu"))) + " KiB per CPU; instance " +
                 t.at("instance").get<std::string>());
    }
    out << "</table>\n</section>\n";
}

}  // namespace

std::expected<std::string, std::string> render_html_report(const json& report) {
    try {
        std::ostringstream out;
        write_head(out, report);
        write_verdict(out, report);
        write_cpu_table(out, report);
        write_runs(out, report);
        const int detail = report.at("detail_cpu").get<int>();
        const json& cpus = report.at("cpus");
        for (const json& cpu : cpus) {
            if (cpu.at("cpu").get<int>() == detail) write_cpu(out, cpu, report, true);
        }
        for (const json& cpu : cpus) {
            if (cpu.at("cpu").get<int>() != detail) write_cpu(out, cpu, report, false);
        }
        write_settings(out, report.at("settings"));
        write_host(out, report);
        write_clocks_and_run(out, report);
        out << "</body>\n</html>\n";
        return out.str();
    } catch (const json::exception& error) {
        return std::unexpected(std::string("not a tickprobe report of this version: ") +
                               error.what());
    }
}

std::expected<std::string, std::string> render_html_page(const FinishedRun& run) {
    return render_html_report(report_document(run));
}

}  // namespace tickprobe
