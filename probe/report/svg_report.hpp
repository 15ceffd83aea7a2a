// tickprobe's pictures (--svg DIR): one self-contained SVG per distribution,
// a histogram on a logarithmic time axis with a logarithmic count axis, so
// that a rare tail shows beside the body, with markers for p50, p99, p99.9,
// p99.99 and max and the verdict's limit where one applies, and each bar's
// and marker's figure as a tooltip.
#pragma once

#include "probe/judge/summary.hpp"
#include "probe/judge/verdict.hpp"
#include "probe/measure/histogram.hpp"
#include "probe/report/svg_elements.hpp"
#include "probe/run/run.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickprobe {

struct SvgChart {
    std::string title;       // "Gaps between CLOCK_MONOTONIC reads"
    std::string subtitle;    // host, CPU, date and duration; from the host, so escaped
    std::string value_name;  // "gap", "wake-up latency"
    std::string count_name;  // "gaps", "wake-ups"
    std::optional<std::uint64_t> limit_ns;
    std::string limit_label;              // "stability limit 10 µs"
    std::uint64_t tail_from_ns = 10'000;  // bars from here on are drawn as the tail
};

inline constexpr int kSvgWidth = 900;
inline constexpr int kSvgHeight = 480;

// The decades that the time axis spans, as powers of ten (1 for 10 ns): from
// the one that holds the smallest value to the first at or above the largest,
// at least one decade, and far enough to show a limit with room beside it.
std::pair<double, double> time_axis_decades(std::uint64_t min_ns, std::uint64_t max_ns,
                                            std::optional<std::uint64_t> limit_ns);

// A count on the logarithmic count axis: "1", "100", "10k", "1M", "10G".
std::string count_label(int power_of_ten);

// The histogram's display bins: of equal width on the log time axis from
// 10^low_log to 10^high_log ns, kBinsPerDecade to a decade, each summing the
// buckets whose middle falls in it (those outside the axis in the bin at its
// end).
inline constexpr int kBinsPerDecade = 20;  // wide enough to see one value
std::vector<std::uint64_t> display_bins(std::span<const Histogram::Bucket> buckets, double low_log,
                                        double high_log);

// The picture of one histogram, from its buckets in increasing order, with
// the markers at its percentiles: an <svg> element, to stand in a file or
// inside a page.
std::string render_histogram_svg(std::span<const Histogram::Bucket> buckets,
                                 const Percentiles& percentiles, const SvgChart& chart);

// A chart's subtitle: "host lab-7, CPU 3 (Xeon …), 2026-12-22T18:41:51Z, 4.50 s".
std::string chart_subtitle(const std::string& host, int cpu, const std::string& model,
                           const std::string& started, std::uint64_t duration_ns);

// The charts of a CPU's gaps and wake-ups: their titles, the limits of
// their rules where given (0 for none), the tail from the wake-up rule's
// limit or the p99.
SvgChart gaps_chart(std::string subtitle, std::optional<std::uint64_t> max_gap_ns);
SvgChart wakeups_chart(std::uint64_t interval_ns, std::string subtitle,
                       std::optional<std::uint64_t> max_wakeup_ns, std::uint64_t p99_ns);

// The heading every picture file starts with.
inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The files that --svg DIR gets, in the order render_svg_files gives them.
inline constexpr const char* kSvgFileNames[] = {"gaps.svg", "wakeups.svg", "gaps-heatmap.svg",
                                                "wakeups-heatmap.svg"};

struct SvgFile {
    std::string name;  // one of kSvgFileNames
    std::string content;
};

// The pictures of a run: the gaps with the stability check's 10 µs (or the
// max_gap rule's limit), the wake-ups with the max_wakeup rule's limit.
std::vector<SvgFile> render_svg_files(const RunFacts& facts, const CpuMeasurement& measured,
                                      const Summary& summary, const RuleLimits& limits);

}  // namespace tickprobe
