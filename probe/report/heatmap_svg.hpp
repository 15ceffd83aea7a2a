// The heatmaps of a run on several CPUs (--svg): a row per CPU, a column
// per stretch of the phase, each cell coloured by the largest gap or the
// latest wake-up in it, on a scale of decades, hatched where the stretch
// saw no value at all, with its figure as a tooltip. Readable from 1 to 256
// CPUs: rows get thinner, and the CPU labels fewer.
#pragma once

#include "probe/judge/cpu_run.hpp"
#include "probe/measure/time_bins.hpp"
#include "probe/report/svg_report.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickprobe {

// The colour scale: a level for each decade from 1 µs, and one below it.
struct HeatLevel {
    std::uint64_t from_ns;
    std::string_view colour;
    std::string_view label;
};
inline constexpr std::array<HeatLevel, 6> kHeatLevels{{
    {0, "#f2f2f2", "< 1 µs"},
    {1'000, "#fee391", "1 to 10 µs"},
    {10'000, "#fe9929", "10 to 100 µs"},
    {100'000, "#d95f0e", "0.1 to 1 ms"},
    {1'000'000, "#993404", "1 to 10 ms"},
    {10'000'000, "#3b0f04", "≥ 10 ms"},
}};

// The level of a value: the last whose start it reaches.
std::size_t heat_level(std::uint64_t ns);

struct HeatRow {
    int cpu = 0;
    TimeBins bins;
};

inline constexpr std::string_view kNoDataLabel = "no data";

struct Heatmap {
    std::string id;        // "gaps": unique among the pictures of one page
    std::string title;     // "Largest gap between clock reads, by CPU and time"
    std::string subtitle;  // host and date; from the host, so escaped
    std::string value;     // "largest gap", in each cell's tooltip
    std::uint64_t phase_ns = 0;
    std::vector<HeatRow> rows;
};

// The tooltip of a cell: "CPU 3, 0.30 to 0.38 s: largest gap 41 µs".
std::string heat_cell_title(const Heatmap& map, std::size_t row, std::size_t bin);

// Every how many rows a CPU label is written, so that labels stay apart.
std::size_t label_every(std::size_t rows);

std::string render_heatmap_svg(const Heatmap& map);

// The two heatmaps of a run, of gaps and of wake-ups, titled, without rows:
// `host` and the start time `started` in the subtitle, with the CPUs' count.
std::pair<Heatmap, Heatmap> empty_heatmaps(const std::string& host, std::size_t cpus,
                                           const std::string& started, std::uint64_t gap_phase_ns,
                                           std::uint64_t wakeup_phase_ns);

// The two heatmaps of a run, of gaps and of wake-ups, a row for each CPU.
std::pair<Heatmap, Heatmap> run_heatmaps(const RunFacts& facts, const std::vector<CpuRun>& cpus);

// gaps-heatmap.svg and wakeups-heatmap.svg of a run.
std::vector<SvgFile> render_heatmap_files(const RunFacts& facts, const std::vector<CpuRun>& cpus);

}  // namespace tickprobe
