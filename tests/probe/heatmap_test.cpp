// The heatmaps' scale, binning and layout, on synthetic data.
#include "probe/report/heatmap_svg.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tickprobe {
namespace {

// Follows a value from its recording to a coloured cell. TimeBins cuts a phase into kBins
// stretches and keeps the maximum of each, heat_level turns a time into a colour step, and
// render_heatmap_svg draws one row of bins per CPU, with label_every thinning the row labels.
TEST(Heatmap, ColoursEachDecadeFromOneMicrosecond) {
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 0},       {999, 0},     {1'000, 1},     {9'999, 1},      {10'000, 2},
        {100'000, 3}, {999'999, 3}, {1'000'000, 4}, {10'000'000, 5}, {UINT64_MAX, 5},
    };
    for (const auto& [ns, level] : cases) EXPECT_EQ(heat_level(ns), level) << ns;
}

TEST(Heatmap, BinsKeepTheLargestValueOfEachStretch) {
    // 60,000 ns at 1,000 ns a bin makes 60 bins, so 999 falls in bin 0 and 1,000 in bin 1.
    TimeBins bins = TimeBins::over(60'000);  // 1 µs a bin
    EXPECT_EQ(bins.width_ns, 1'000U);
    bins.record(0, 5);
    bins.record(999, 7);
    bins.record(1'000, 3);
    bins.record(10'000'000, 9);  // past the end: the last bin
    EXPECT_EQ(bins.max_ns[0], 7U);
    EXPECT_EQ(bins.max_ns[1], 3U);
    EXPECT_EQ(bins.max_ns[TimeBins::kBins - 1], 9U);
    // A phase of no length still gets a width of 1, as a width of 0 could not divide a time into
    // bins.
    EXPECT_EQ(TimeBins::over(0).width_ns, 1U);
}

TEST(Heatmap, LabelsStayApartFromTwoTo256Cpus) {
    EXPECT_EQ(label_every(2), 1U);
    EXPECT_EQ(label_every(16), 1U);
    EXPECT_GT(label_every(64), 1U);
    EXPECT_GE(label_every(256) * 1.5, 11.0);  // rows of 1.5 px: a label every 8 or more
}

TEST(Heatmap, RendersEveryCellAndTheLegendAt256Cpus) {
    Heatmap map{"Largest gap", "host <lab>", 4'500'000'000, {}};
    for (int cpu = 0; cpu < 256; ++cpu) {
        TimeBins bins = TimeBins::over(map.phase_ns);
        // CPU 255 records at 2.55 s, inside the 4.5 s phase.
        bins.record(static_cast<std::uint64_t>(cpu) * 10'000'000, 20'000);
        map.rows.push_back({cpu, bins});
    }
    const std::string svg = render_heatmap_svg(map);
    std::size_t cells = 0;
    for (std::size_t at = svg.find("<rect"); at != std::string::npos;
         at = svg.find("<rect", at + 1)) {
        ++cells;
    }
    // Each row recorded a single value, yet all its bins are drawn, empty ones too.
    EXPECT_EQ(cells, 1 + 256 * TimeBins::kBins + kHeatLevels.size());  // background, cells, legend
    EXPECT_NE(svg.find("host &lt;lab&gt;"), std::string::npos);
    EXPECT_NE(svg.find(">≥ 10 ms<"), std::string::npos);
    EXPECT_NE(svg.find(">4.50 s<"), std::string::npos);
    // Rendered by the tool that users view it with, where it is installed.
    if (std::system("command -v rsvg-convert >/dev/null") != 0) GTEST_SKIP();
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::filesystem::path file = dir / ("heatmap-" + std::to_string(::getpid()) + ".svg");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // converter reads it.
    std::ofstream(file) << svg;
    const std::string command = "rsvg-convert -o " + file.string() + ".png " + file.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".png");
}

}  // namespace
}  // namespace tickprobe
