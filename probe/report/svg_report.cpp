#include "probe/report/svg_report.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/base/units.hpp"
#include "probe/report/svg_elements.hpp"
#include "probe/run/run.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tickprobe {

namespace {

// The plot area inside the picture.
constexpr double kLeft = 80;
constexpr double kRight = kSvgWidth - 30;
constexpr double kTop = 134;
constexpr double kBottom = kSvgHeight - 60;

// Maps a log10 value linearly to pixels. The count axis runs from kBottom to kTop, because SVG's y
// grows downwards. high_log must be greater than low_log, or at() divides by zero.
struct Axis {
    double low_log;   // log10 of the smallest value shown
    double high_log;  // log10 of the largest
    double from;
    double to;
    [[nodiscard]] double at(double log_value) const {
        return from + (log_value - low_log) / (high_log - low_log) * (to - from);
    }
};

// The picture's frame and heading: the title, the subtitle, and what the
// bars count.
std::string heading(const SvgChart& chart, std::uint64_t values) {
    const std::string width = std::to_string(kSvgWidth);
    const std::string height = std::to_string(kSvgHeight);
    return R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + width + R"(" height=")" + height +
           R"(" viewBox="0 0 )" + width + " " + height +
           R"(" font-family="DejaVu Sans, Verdana, sans-serif" font-size="12">)"
           "\n"
           "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n" +
           svg_text(kLeft, 30, "start", chart.title, R"(font-size="18" font-weight="bold")") +
           svg_text(kLeft, 52, "start", chart.subtitle, "fill=\"#444444\"") +
           svg_text(kLeft, 72, "start",
                    std::to_string(values) + " " + chart.count_name + "; red bars from " +
                        format_duration(chart.tail_from_ns) + " on are the tail",
                    "fill=\"#444444\"");
}

// Grid and axes: a line per decade of time and of count.
std::string grid(const Axis& x, const Axis& y, const SvgChart& chart) {
    std::string svg;
    for (auto decade = static_cast<int>(x.low_log); decade <= static_cast<int>(x.high_log);
         ++decade) {
        const auto p = static_cast<double>(decade);
        svg += svg_line(x.at(p), kTop, x.at(p), kBottom, "stroke=\"#e4e4e4\"");
        svg += svg_text(x.at(p), kBottom + 18, "middle", format_duration(std::pow(10.0, p)));
    }
    for (int decade = 0; decade <= static_cast<int>(y.high_log); ++decade) {
        const auto p = static_cast<double>(decade);
        svg += svg_line(kLeft, y.at(p), kRight, y.at(p), "stroke=\"#e4e4e4\"");
        svg += svg_text(kLeft - 8, y.at(p) + 4, "end", count_label(decade));
    }
    svg += svg_line(kLeft, kBottom, kRight, kBottom, "stroke=\"#333333\"");
    svg += svg_line(kLeft, kTop, kLeft, kBottom, "stroke=\"#333333\"");
    svg += svg_text((kLeft + kRight) / 2, kSvgHeight - 18, "middle",
                    chart.value_name + ", logarithmic (ns, µs, ms)");
    svg += "<text transform=\"translate(22," + svg_number((kTop + kBottom) / 2) +
           ") rotate(-90)\" text-anchor=\"middle\">" + escape_xml(chart.count_name) +
           " in each bar, logarithmic</text>\n";
    return svg;
}

// The bars; those of the tail in a colour of their own.
std::string bars(const std::vector<std::uint64_t>& bins, const Axis& x, const Axis& y,
                 const SvgChart& chart) {
    const double tail_log =
        std::log10(static_cast<double>(std::max<std::uint64_t>(chart.tail_from_ns, 1)));
    std::string svg;
    for (std::size_t i = 0; i < bins.size(); ++i) {
        if (bins[i] == 0) continue;
        const double left_log = x.low_log + static_cast<double>(i) / kBinsPerDecade;
        const double right_log = left_log + 1.0 / kBinsPerDecade;
        const double x1 = x.at(left_log);
        const double top = y.at(std::log10(static_cast<double>(bins[i])));
        svg += svg_rect(x1, top, std::max(1.0, x.at(right_log) - x1 - 1.0), kBottom - top,
                        left_log >= tail_log - 1e-9 ? "#d62728" : "#1f77b4",
                        std::to_string(bins[i]) + " " + chart.count_name + " from " +
                            format_duration(std::pow(10.0, left_log)) + " to " +
                            format_duration(std::pow(10.0, right_log)));
    }
    return svg;
}

// Markers for the percentiles and the max, each label on a row of its own,
// so that none overlaps another however close their values; and the limit.
std::string markers(const Percentiles& percentiles, const Axis& x, const SvgChart& chart) {
    const std::pair<const char*, std::uint64_t> marked[] = {{"p50", percentiles.p50_ns},
                                                            {"p99", percentiles.p99_ns},
                                                            {"p99.9", percentiles.p99_9_ns},
                                                            {"p99.99", percentiles.p99_99_ns},
                                                            {"max", percentiles.max_ns}};
    std::string svg;
    int row = 0;
    for (const auto& [name, ns] : marked) {
        const double mx = x.at(std::log10(std::max(1.0, static_cast<double>(ns))));
        const std::string label = std::string(name) + " " + format_duration(ns);
        svg += svg_line(mx, kTop - 4, mx, kBottom, R"(stroke="#2ca02c" stroke-dasharray="4 3")",
                        std::string(name) + ": " + format_duration(ns));
        const bool near_right = mx > kRight - 0.15 * (kRight - kLeft);
        svg += svg_text(near_right ? mx - 3 : mx + 3, kTop - 6 - 12.0 * row,
                        near_right ? "end" : "start", label, "fill=\"#2ca02c\"");
        ++row;
    }
    if (chart.limit_ns) {
        const double lx = x.at(std::log10(static_cast<double>(*chart.limit_ns)));
        svg += svg_line(lx, kTop, lx, kBottom, R"(stroke="#ff7f0e" stroke-width="2")",
                        chart.limit_label);
        svg += svg_text(lx - 4, kTop + 14, "end", chart.limit_label, "fill=\"#ff7f0e\"");
    }
    return svg;
}

}  // namespace

// A power of 4 gives 4 % 3 = 1 zero and unit 4 / 3 = 1, so "10k". The clamp at 20 keeps the index
// within the units, and a 64-bit count needs no more, being below 10^20.
std::string count_label(int power_of_ten) {
    static constexpr const char* kUnits[] = {"", "k", "M", "G", "T", "P", "E"};
    const int power = std::clamp(power_of_ten, 0, 20);
    std::string digits = "1" + std::string(static_cast<std::size_t>(power % 3), '0');
    return digits + kUnits[power / 3];
}

// Rounds the range outwards to whole decades, at least one wide. For 300 to 4,000 ns, low is 2 and
// high is 4; a limit of 10,000 ns raises high to 5, as log10(15,000) is 4.18.
std::pair<double, double> time_axis_decades(std::uint64_t min_ns, std::uint64_t max_ns,
                                            std::optional<std::uint64_t> limit_ns) {
    const double lowest = static_cast<double>(std::max<std::uint64_t>(min_ns, 1));
    const double highest = std::max(static_cast<double>(max_ns), lowest * 10.0);
    const double low = std::floor(std::log10(lowest));
    double high = std::ceil(std::log10(highest));
    if (limit_ns) {
        // The factor 1.5 keeps the limit's line off the right edge even when the limit is an exact
        // power of ten.
        high = std::max(high, std::ceil(std::log10(static_cast<double>(*limit_ns) * 1.5)));
    }
    return {low, high};
}

std::vector<std::uint64_t> display_bins(std::span<const Histogram::Bucket> buckets, double low_log,
                                        double high_log) {
    const auto count = static_cast<std::size_t>((high_log - low_log) * kBinsPerDecade);
    std::vector<std::uint64_t> bins(count, 0);
    if (count == 0) return bins;
    for (const Histogram::Bucket& b : buckets) {
        const double middle = std::max(1.0, static_cast<double>(b.lower_ns + b.upper_ns) / 2.0);
        const auto bin = static_cast<std::size_t>(std::clamp(
            (std::log10(middle) - low_log) * kBinsPerDecade, 0.0, static_cast<double>(count - 1)));
        bins[bin] += b.count;
    }
    return bins;
}

std::string render_histogram_svg(std::span<const Histogram::Bucket> buckets,
                                 const Percentiles& percentiles, const SvgChart& chart) {
    std::uint64_t values = 0;
    for (const Histogram::Bucket& b : buckets) values += b.count;
    const auto [low_log, high_log] =
        time_axis_decades(percentiles.min_ns, percentiles.max_ns, chart.limit_ns);
    const std::vector<std::uint64_t> bins = display_bins(buckets, low_log, high_log);
    const std::uint64_t tallest = std::max<std::uint64_t>(1, *std::ranges::max_element(bins));
    const Axis x{low_log, high_log, kLeft, kRight};
    // Counts from 0.5, so that a bin holding one value still has a height.
    const Axis y{std::log10(0.5),
                 std::max(1.0, std::ceil(std::log10(static_cast<double>(tallest)))), kBottom, kTop};
    return heading(chart, values) + grid(x, y, chart) + bars(bins, x, y, chart) +
           markers(percentiles, x, chart) + "</svg>\n";
}

std::string chart_subtitle(const std::string& host, int cpu, const std::string& model,
                           const std::string& started, std::uint64_t duration_ns) {
    return "host " + host + ", CPU " + std::to_string(cpu) + " (" + model + "), " + started + ", " +
           common::numfmt::fixed(static_cast<double>(duration_ns) / 1e9, 2) + " s";
}

// The values are positional, so they must keep SvgChart's field order. Without max_gap_ns the
// chart still has a limit, 10,000 ns, which must agree with the 10 µs in the label.
SvgChart gaps_chart(std::string subtitle, std::optional<std::uint64_t> max_gap_ns) {
    return {"Gaps between back-to-back CLOCK_MONOTONIC reads",
            std::move(subtitle),
            "gap",
            "gaps",
            max_gap_ns.value_or(10'000),
            max_gap_ns ? "--max-gap " + format_duration(*max_gap_ns) : "stability limit 10 µs"};
}

// Without max_wakeup_ns no limit line is drawn, and the tail starts at the 99th percentile instead
// of at the limit.
SvgChart wakeups_chart(std::uint64_t interval_ns, std::string subtitle,
                       std::optional<std::uint64_t> max_wakeup_ns, std::uint64_t p99_ns) {
    return {"Wake-up latency of clock_nanosleep every " + format_duration(interval_ns),
            std::move(subtitle),
            "wake-up latency",
            "wake-ups",
            max_wakeup_ns,
            max_wakeup_ns ? "--max-wakeup " + format_duration(*max_wakeup_ns) : "",
            max_wakeup_ns.value_or(p99_ns)};
}

std::vector<SvgFile> render_svg_files(const RunFacts& facts, const CpuMeasurement& measured,
                                      const Summary& summary, const RuleLimits& limits) {
    const auto subtitle = [&](std::uint64_t duration_ns) {
        return chart_subtitle(facts.host.hostname.value_or("unknown"), measured.cpu,
                              measured.facts.model.value_or("unknown model"),
                              common::rfc3339_utc(facts.started_at), duration_ns);
    };
    const SvgChart gaps = gaps_chart(subtitle(summary.gaps.duration_ns), limits.max_gap_ns);
    const SvgChart wakeups =
        wakeups_chart(facts.wakeups.interval_ns,
                      subtitle(summary.wakeups.duration_ns) +
                          (facts.wakeups.rt ? ", " + policy_text(facts.wakeups.policy) : ""),
                      limits.max_wakeup_ns, summary.wakeups.percentiles.p99_ns);
    return {
        {kSvgFileNames[0],
         std::string(kXmlDeclaration) + render_histogram_svg(measured.gaps.gaps.histogram.buckets(),
                                                             summary.gaps.percentiles, gaps)},
        {kSvgFileNames[1], std::string(kXmlDeclaration) +
                               render_histogram_svg(measured.wakeups.latencies.histogram.buckets(),
                                                    summary.wakeups.percentiles, wakeups)}};
}

}  // namespace tickprobe
