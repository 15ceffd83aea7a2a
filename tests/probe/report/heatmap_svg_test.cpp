// The heatmaps' scale, binning and layout, on synthetic data.
#include "probe/report/heatmap_svg.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tickprobe {
namespace {

// Checks how the heatmap code grades a duration, sorts values into stretches of time, spaces the
// CPU labels and lays out the picture. The drawing tests fill a Heatmap by hand, add rows made of
// a CPU number and its TimeBins, render it and search the SVG text. They size the bins with the
// map's own phase_ns, so the cells and the time axis cover the same span.
TEST(Heatmap, ColoursEachDecadeFromOneMicrosecond) {
    // A bound belongs to the level it opens: 999 ns is still level 0 and 1,000 ns is level 1. The
    // last level has no upper end, so 10 ms and the largest 64-bit value share it.
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 0},       {999, 0},     {1'000, 1},     {9'999, 1},      {10'000, 2},
        {100'000, 3}, {999'999, 3}, {1'000'000, 4}, {10'000'000, 5}, {UINT64_MAX, 5},
    };
    for (const auto& [ns, level] : cases) EXPECT_EQ(heat_level(ns), level) << ns;
}

TEST(Heatmap, BinsKeepTheLargestValueOfEachStretch) {
    // At 1,000 ns a bin, the times 0 and 999 fall into bin 0, where 7 replaces 5, while 1,000
    // opens bin 1.
    TimeBins bins = TimeBins::over(60'000);  // 1 µs a bin
    EXPECT_EQ(bins.width_ns, 1'000U);
    bins.record(0, 5);
    bins.record(999, 7);
    bins.record(1'000, 3);
    bins.record(10'000'000, 9);  // past the end: the last bin
    EXPECT_EQ(bins.max_ns[0], 7U);
    EXPECT_EQ(bins.max_ns[1], 3U);
    EXPECT_EQ(bins.max_ns[TimeBins::kBins - 1], 9U);
    // A phase of length zero still gets a width of 1 ns, as a width of 0 could not divide times
    // into bins.
    EXPECT_EQ(TimeBins::over(0).width_ns, 1U);
}

TEST(Heatmap, AStretchWithoutAnyValueIsNoDataNotTheLowestLevel) {
    Heatmap map{"wakeups", "Latest wake-up", "", "latest wake-up", 60'000'000'000, {}};
    TimeBins bins = TimeBins::over(map.phase_ns);  // 1 s a bin
    bins.record(500'000'000, 400);                 // under 1 µs, in the first second
    bins.record(1'500'000'000, 52'000);
    map.rows.push_back({7, bins});
    const std::string svg = render_heatmap_svg(map);
    const auto cell = [&](std::string_view title) {
        // The title follows the attributes of its cell, so the nearest fill before it is the
        // cell's own. The 6 skips the attribute's name, equals sign and opening quote. A title
        // that is not found gives a word of its own, which makes the failure readable.
        const std::size_t at = svg.find(std::string("<title>") + std::string(title) + "</title>");
        if (at == std::string::npos) return std::string("missing");
        const std::size_t fill = svg.rfind("fill=\"", at) + 6;
        return svg.substr(fill, svg.find('"', fill) - fill);
    };
    // The recorded 400 ns is below 1 µs and so level 0. The 52,000 ns of the next second lie
    // between 10 and 100 µs, which is level 2.
    EXPECT_EQ(cell("CPU 7, 0.00 to 1.00 s: latest wake-up under 1 µs"), kHeatLevels[0].colour);
    EXPECT_EQ(cell("CPU 7, 1.00 to 2.00 s: latest wake-up 52 µs"), kHeatLevels[2].colour);
    EXPECT_EQ(cell("CPU 7, 2.00 to 3.00 s: no data"), "url(#nodata-wakeups)");
    EXPECT_NE(svg.find("<pattern id=\"nodata-wakeups\""), std::string::npos);
    EXPECT_NE(svg.find(">no data</text>"), std::string::npos);
    // Covered stretches had values though none was recorded: the gaps under 1 µs.
    TimeBins gaps = TimeBins::over(60'000'000'000);
    // Covering up to 2.5 s marks the first three bins of 1 s, the third although it is covered
    // just halfway, and leaves the fourth without data.
    gaps.cover(2'500'000'000);
    EXPECT_TRUE(gaps.seen[0] && gaps.seen[2]);
    EXPECT_FALSE(gaps.seen[3]);
}

// The axis gives what the cells cover: the wake-ups' periodic part, not
// their whole phase with its 1 ms sleeps.
TEST(Heatmap, TheTimeAxisSpansTheCells) {
    Heatmap map{"wakeups", "Latest wake-up", "", "latest wake-up", 60'000'000'000, {}};
    map.rows.push_back({0, TimeBins::over(30'000'000'000)});
    const std::string svg = render_heatmap_svg(map);
    EXPECT_NE(svg.find(">30.00 s</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">60.00 s</text>"), std::string::npos);
}

TEST(Heatmap, OneCpuGetsARowThatFillsThePicture) {
    Heatmap map{"gaps", "Largest gap", "", "largest gap", 1'000'000'000, {}};
    map.rows.push_back({0, TimeBins::over(map.phase_ns)});
    const std::string svg = render_heatmap_svg(map);
    const std::size_t at = svg.find("<title>CPU 0, 0.00");
    ASSERT_NE(at, std::string::npos);
    // As with the fill above, the nearest height before the title is that of the cell, and stod
    // stops reading at the closing quote.
    const std::size_t h = svg.rfind("height=\"", at) + 8;
    EXPECT_GE(std::stod(svg.substr(h)), 40.0);
}

TEST(Heatmap, LabelsStayApartFromTwoTo256Cpus) {
    EXPECT_EQ(label_every(2), 1U);
    EXPECT_EQ(label_every(16), 1U);
    EXPECT_GT(label_every(64), 1U);
    EXPECT_GE(label_every(256) * 1.5, 11.0);  // rows of 1.5 px: a label every 8 or more
}

TEST(Heatmap, RendersEveryCellAndTheLegendAt256Cpus) {
    Heatmap map{"gaps", "Largest gap", "host <lab>", "largest gap", 4'500'000'000, {}};
    for (int cpu = 0; cpu < 256; ++cpu) {
        TimeBins bins = TimeBins::over(map.phase_ns);
        bins.record(static_cast<std::uint64_t>(cpu) * 10'000'000, 20'000);
        map.rows.push_back({cpu, bins});
    }
    const std::string svg = render_heatmap_svg(map);
    std::size_t cells = 0;
    for (std::size_t at = svg.find("<rect"); at != std::string::npos;
         at = svg.find("<rect", at + 1)) {
        ++cells;
    }
    // Above 16 rows a row's neighbouring cells of one colour are one
    // rectangle: each row here is its one cell with data between the spans
    // without, one of them empty at the ends.
    std::size_t spans = 0;
    for (const HeatRow& row : map.rows) {
        std::size_t seen = 0;
        while (!row.bins.seen[seen]) ++seen;
        spans += 1 + (seen > 0 ? 1 : 0) + (seen + 1 < TimeBins::kBins ? 1 : 0);
    }
    // The hatch, the background, the cells, the legend with no data.
    EXPECT_EQ(cells, 1 + 1 + spans + kHeatLevels.size() + 1);
    // The one cell's tooltip is its own; a span's gives its times.
    const std::string cell = heat_cell_title(map, 0, 0);
    EXPECT_TRUE(cell.ends_with("s: largest gap 20 µs")) << cell;
    EXPECT_NE(svg.find("<title>" + cell + "</title>"), std::string::npos);
    EXPECT_NE(svg.find(" to 4.50 s: no data</title>"), std::string::npos);
    EXPECT_NE(svg.find("host &lt;lab&gt;"), std::string::npos);
    EXPECT_NE(svg.find(">≥ 10 ms<"), std::string::npos);
    EXPECT_NE(svg.find(">4.50 s<"), std::string::npos);
    // Rendered by the tool that users view it with, where it is installed.
    if (std::system("command -v rsvg-convert >/dev/null") != 0) GTEST_SKIP();
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::filesystem::path file = dir / ("heatmap-" + std::to_string(::getpid()) + ".svg");
    std::ofstream(file) << svg;
    const std::string command = "rsvg-convert -o " + file.string() + ".png " + file.string();
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::filesystem::remove(file);
    std::filesystem::remove(file.string() + ".png");
}

}  // namespace
}  // namespace tickprobe
