#include "probe/report/heatmap_svg.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/base/units.hpp"
#include "probe/report/svg_elements.hpp"
#include "probe/report/svg_report.hpp"

#include <algorithm>
#include <cmath>

namespace tickprobe {

namespace {

constexpr double kWidth = 900;
constexpr double kLeft = 70;
constexpr double kRight = kWidth - 170;  // the legend on the right
constexpr double kTop = 80;
constexpr double kRowsHeight = 320;  // the rows share it, within the bounds below
constexpr double kThickest = 40;
constexpr double kThinnest = 1.5;
constexpr double kLabelGap = 11;  // the least room between two CPU labels

// The heatmap's texts, each of its size.
std::string text(double x, double y, std::string_view anchor, std::string_view content,
                 std::string_view size = "12") {
    return svg_text(x, y, anchor, content, "font-size=\"" + std::string(size) + "\"");
}

std::string seconds(std::uint64_t ns) {
    return common::numfmt::fixed(static_cast<double>(ns) / 1e9, 2);
}

double row_height(std::size_t rows) {
    return std::clamp(kRowsHeight / static_cast<double>(std::max<std::size_t>(rows, 1)), kThinnest,
                      kThickest);
}

}  // namespace

// Scans the whole table and keeps the last match, so the levels must stay in ascending order with
// the first starting at 0. For example, 41,000 ns passes 0, 1,000 and 10,000 and gives level 2.
std::size_t heat_level(std::uint64_t ns) {
    std::size_t level = 0;
    for (std::size_t i = 0; i < kHeatLevels.size(); ++i) {
        if (ns >= kHeatLevels[i].from_ns) level = i;
    }
    return level;
}

// Rounds up so that labelled rows are at least the label gap apart: 64 rows of 5 give ceil(11 / 5)
// = 3, and 256 rows of 1.5 give 8. The result is at least 1, so it can serve as a divisor.
std::size_t label_every(std::size_t rows) {
    return static_cast<std::size_t>(std::ceil(kLabelGap / row_height(rows)));
}

// Both indexes must be in range, as neither is checked. Times come from the row's own bin width,
// not from the map's phase.
std::string heat_cell_title(const Heatmap& map, std::size_t row, std::size_t bin) {
    const TimeBins& bins = map.rows[row].bins;
    const std::string where = "CPU " + std::to_string(map.rows[row].cpu) + ", " +
                              seconds(bins.width_ns * bin) + " to " +
                              seconds(bins.width_ns * (bin + 1)) + " s: ";
    if (!bins.seen[bin]) return where + std::string(kNoDataLabel);
    // The 1,000 ns limit matches the start of the second heat level, so the wording agrees with
    // the lightest colour.
    return where + map.value + " " +
           (bins.max_ns[bin] < 1'000 ? std::string("under 1 µs")
                                     : format_duration(bins.max_ns[bin]));
}

namespace {

// Above this many rows, each row's neighbouring cells of one colour are one
// rectangle, so that the picture of a big host stays small; its tooltip
// gives the cells' span and their least and largest values.
constexpr std::size_t kMergedAbove = 16;

// The fill of a cell: its level's colour, or the hatching of no data.
std::string_view heat_fill(const TimeBins& bins, std::size_t bin, std::string_view no_data) {
    return bins.seen[bin] ? std::string_view(kHeatLevels[heat_level(bins.max_ns[bin])].colour)
                          : no_data;
}

// The tooltip of the cells `first` to `last` of a row, all of one fill.
std::string heat_span_title(const Heatmap& map, std::size_t row, std::size_t first,
                            std::size_t last) {
    if (first == last) return heat_cell_title(map, row, first);
    const TimeBins& bins = map.rows[row].bins;
    const std::string where = "CPU " + std::to_string(map.rows[row].cpu) + ", " +
                              seconds(bins.width_ns * first) + " to " +
                              seconds(bins.width_ns * (last + 1)) + " s: ";
    if (!bins.seen[first]) return where + std::string(kNoDataLabel);
    const auto [least, most] =
        std::minmax_element(bins.max_ns.begin() + static_cast<std::ptrdiff_t>(first),
                            bins.max_ns.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    const auto shown = [](std::uint64_t ns) {
        return ns < 1'000 ? std::string("under 1 µs") : format_duration(ns);
    };
    if (shown(*least) == shown(*most)) return where + map.value + " " + shown(*most);
    return where + map.value + " " + shown(*least) + " to " + shown(*most);
}

}  // namespace

std::string render_heatmap_svg(const Heatmap& map) {
    const double h = row_height(map.rows.size());
    const double bottom = kTop + h * static_cast<double>(map.rows.size());
    const double legend = 22.0 * static_cast<double>(kHeatLevels.size() + 1);
    const double height = std::max(bottom + 60, kTop + legend + 60);
    const double cell = (kRight - kLeft) / static_cast<double>(TimeBins::kBins);
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width=")" + svg_number(kWidth) +
                      R"(" height=")" + svg_number(height) + R"(" viewBox="0 0 )" +
                      svg_number(kWidth) + " " + svg_number(height) +
                      R"(" font-family="sans-serif">)" + "\n";
    // No data is hatched, told from the lightest colour in print too.
    const std::string no_data = "url(#nodata-" + map.id + ")";
    svg +=
        "<defs><pattern id=\"nodata-" + map.id +
        R"x(" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">)x"
        R"(<rect width="6" height="6" fill="#ffffff"/>)"
        R"(<line x1="0" y1="0" x2="0" y2="6" stroke="#b8b8b8" stroke-width="2"/></pattern></defs>)"
        "\n";
    svg += svg_rect(0, 0, kWidth, height, "white");
    svg += text(kWidth / 2, 28, "middle", map.title, "16");
    svg += text(kWidth / 2, 48, "middle", map.subtitle, "11");
    const std::size_t every = label_every(map.rows.size());
    for (std::size_t r = 0; r < map.rows.size(); ++r) {
        const double y = kTop + h * static_cast<double>(r);
        const TimeBins& bins = map.rows[r].bins;
        for (std::size_t b = 0; b < TimeBins::kBins;) {
            const std::string_view fill = heat_fill(bins, b, no_data);
            std::size_t last = b;
            while (map.rows.size() > kMergedAbove && last + 1 < TimeBins::kBins &&
                   heat_fill(bins, last + 1, no_data) == fill) {
                ++last;
            }
            svg += svg_rect(kLeft + cell * static_cast<double>(b), y,
                            cell * static_cast<double>(last - b + 1), h, fill,
                            heat_span_title(map, r, b, last));
            b = last + 1;
        }
        if (r % every == 0) {
            svg += text(kLeft - 6, y + std::min(h, 12.0) - 1, "end",
                        std::to_string(map.rows[r].cpu), "10");
        }
    }
    svg += text(20, (kTop + bottom) / 2, "middle", "CPU", "12");
    // The time axis: what the cells cover, in fifths (the wake-up phase's
    // cells cover its periodic part alone).
    const std::uint64_t span_ns =
        map.rows.empty() ? map.phase_ns : map.rows.front().bins.width_ns * TimeBins::kBins;
    for (int k = 0; k <= 5; ++k) {
        const double x = kLeft + (kRight - kLeft) * k / 5.0;
        const double at_s = static_cast<double>(span_ns) / 1e9 * k / 5.0;
        svg += "<line x1=\"" + svg_number(x) + "\" y1=\"" + svg_number(bottom) + "\" x2=\"" +
               svg_number(x) + "\" y2=\"" + svg_number(bottom + 5) + "\" stroke=\"#444\"/>\n";
        svg += text(x, bottom + 18, "middle", common::numfmt::fixed(at_s, 2) + " s", "11");
    }
    svg += text((kLeft + kRight) / 2, bottom + 38, "middle",
                "time into the phase, in " + std::to_string(TimeBins::kBins) + " stretches", "12");
    // The legend: each level's colour and range, then no data.
    for (std::size_t i = 0; i <= kHeatLevels.size(); ++i) {
        const double y = kTop + 22.0 * static_cast<double>(i);
        const bool last = i == kHeatLevels.size();
        svg += svg_rect(kRight + 20, y, 16, 16,
                        last ? std::string_view(no_data) : kHeatLevels[i].colour);
        svg += text(kRight + 42, y + 12, "start", last ? kNoDataLabel : kHeatLevels[i].label, "12");
    }
    return svg + "</svg>\n";
}

std::pair<Heatmap, Heatmap> empty_heatmaps(const std::string& host, std::size_t cpus,
                                           const std::string& started, std::uint64_t gap_phase_ns,
                                           std::uint64_t wakeup_phase_ns) {
    const std::string subtitle =
        "host " + host + ", " + std::to_string(cpus) + (cpus == 1 ? " CPU, " : " CPUs, ") + started;
    // The values are positional and follow the member order of Heatmap; the subtitle stays
    // unescaped here because the renderer escapes it.
    return {{"gaps",
             "Largest gap between clock reads, by CPU and time",
             subtitle,
             "largest gap",
             gap_phase_ns,
             {}},
            {"wakeups",
             "Latest wake-up, by CPU and time",
             subtitle,
             "latest wake-up",
             wakeup_phase_ns,
             {}}};
}

std::pair<Heatmap, Heatmap> run_heatmaps(const RunFacts& facts, const std::vector<CpuRun>& cpus) {
    const CpuMeasurement& first = cpus.front().measured;
    std::pair<Heatmap, Heatmap> maps = empty_heatmaps(
        facts.host.hostname.value_or("unknown"), cpus.size(), common::rfc3339_utc(facts.started_at),
        first.gaps.duration_ns, first.wakeups.duration_ns);
    for (const CpuRun& cpu : cpus) {
        maps.first.rows.push_back({cpu.measured.cpu, cpu.measured.gaps.heat});
        maps.second.rows.push_back({cpu.measured.cpu, cpu.measured.wakeups.heat});
    }
    return maps;
}

std::vector<SvgFile> render_heatmap_files(const RunFacts& facts, const std::vector<CpuRun>& cpus) {
    const auto [gaps, wakeups] = run_heatmaps(facts, cpus);
    return {{kSvgFileNames[2], render_heatmap_svg(gaps)},
            {kSvgFileNames[3], render_heatmap_svg(wakeups)}};
}

}  // namespace tickprobe
