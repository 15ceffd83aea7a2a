// What the pictures do with text from the host, and the picture of a
// hand-made distribution.
#include "probe/report/svg_report.hpp"
#include "probe/judge/summary.hpp"
#include "probe/measure/distribution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace tickprobe {
namespace {

TEST(Escaping, XmlDropsWhatItCannotHoldAndEscapesTheRest) {
    const std::pair<std::string, std::string> xml[] = {
        {"plain host", "plain host"},
        {"<b>a&b</b>", "&lt;b&gt;a&amp;b&lt;/b&gt;"},
        {"it's \"x\"", "it&apos;s &quot;x&quot;"},
        {std::string("bell\a and tab\t"), "bell and tab\t"},          // XML cannot hold a bell
        {std::string("\x1b]0;title\x07 \x1f\x7f"), "]0;title \x7f"},  // nor ESC or US
        {"µs", "µs"},
    };
    for (const auto& [raw, escaped] : xml) {
        EXPECT_EQ(escape_xml(raw), escaped) << raw;
    }
}

// Each bucket goes to the display bin of its middle, twenty to a decade,
// those outside the axis to the bin at its end.
TEST(HistogramSvg, EachBucketGoesToTheBinOfItsMiddle) {
    const struct {
        Histogram::Bucket bucket;
        std::size_t bin;
    } cases[] = {
        {{10, 11, 3}, 0},     // 10.5 ns: the first bin of the decade from 10 ns
        {{99, 100, 3}, 19},   // 99.5 ns: the last of it
        {{100, 101, 3}, 20},  // 100.5 ns: the first of the next
        {{0, 1, 3}, 0},       // below the axis, even at 0 ns
        {{1, 2, 3}, 0},      {{5'000, 5'001, 3}, 39},  // above it
    };
    for (const auto& c : cases) {
        const std::vector<std::uint64_t> bins = display_bins({&c.bucket, 1}, 1.0, 3.0);
        ASSERT_EQ(bins.size(), 40U);
        std::vector<std::uint64_t> expected(40, 0);
        expected[c.bin] = 3;
        EXPECT_EQ(bins, expected) << c.bucket.lower_ns;
    }
    // Buckets in one bin add up.
    const Histogram::Bucket two[] = {{20, 21, 2}, {21, 22, 5}};
    EXPECT_EQ(display_bins(two, 1.0, 3.0)[6], 7U);
}

TEST(HistogramSvg, TheTimeAxisSpansWholeDecades) {
    const struct {
        std::uint64_t min;
        std::uint64_t max;
        std::optional<std::uint64_t> limit;
        double low;
        double high;
    } cases[] = {
        {30, 41'000, std::nullopt, 1, 5},
        {10, 100, std::nullopt, 1, 2},  // exact powers of ten are their own decades
        {10, 101, std::nullopt, 1, 3},
        {9, 10, std::nullopt, 0, 2},  // at least one decade above the smallest
        {100, 100, std::nullopt, 2, 3},
        {0, 0, std::nullopt, 0, 1},  // an empty histogram starts at 1 ns
        {30, 41'000, 10'000, 1, 5},  // 15 µs beside the limit fits below 100 µs
        {30, 900, 10'000, 1, 5},
        {30, 900, 6'666, 1, 4},  // 9999 ns
        {30, 900, 6'667, 1, 5},  // 10000.5 ns
    };
    for (const auto& c : cases) {
        const auto [low, high] = time_axis_decades(c.min, c.max, c.limit);
        EXPECT_EQ(low, c.low) << c.min << " to " << c.max;
        EXPECT_EQ(high, c.high) << c.min << " to " << c.max;
    }
}

TEST(HistogramSvg, CountsAreLabelledInOneStyle) {
    const std::pair<int, const char*> cases[] = {{0, "1"},    {1, "10"},   {2, "100"},
                                                 {3, "1k"},   {5, "100k"}, {6, "1M"},
                                                 {8, "100M"}, {9, "1G"},   {10, "10G"}};
    for (const auto& [power, label] : cases) EXPECT_EQ(count_label(power), label) << power;
}

TEST(HistogramSvg, DrawsTheBodyTheTailTheMarkersAndTheLimit) {
    Distribution d;
    for (int i = 0; i < 100000; ++i) d.record(0, 30);
    d.record(0, 41000);  // one value in the tail
    d.record(0, 10500);  // one in the tail's first bar, which starts at its 10 µs
    d.record(0, 9000);   // and one in the bar just below it
    const std::string svg = render_histogram_svg(
        d.histogram.buckets(), percentiles_of(d.histogram),
        {"Gaps", "host <x>", "gap", "gaps", 10000, "stability limit 10 µs", 10000});
    EXPECT_TRUE(svg.starts_with("<svg "));
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    EXPECT_NE(svg.find("width=\"900\" height=\"480\""), std::string::npos);
    EXPECT_NE(svg.find(">host &lt;x&gt;</text>"), std::string::npos);
    EXPECT_NE(svg.find(">p50 30 ns</text>"), std::string::npos);
    EXPECT_NE(svg.find(">max 41 µs</text>"), std::string::npos);
    // p99.99, which the gap rule uses, is marked too; each marker has a tooltip.
    EXPECT_NE(svg.find(">p99.99 30 ns</text>"), std::string::npos);
    EXPECT_NE(svg.find("<title>p99.99: 30 ns</title></line>"), std::string::npos);
    EXPECT_NE(svg.find("<title>100000 gaps from 28 ns to 32 ns</title></rect>"), std::string::npos)
        << svg;
    EXPECT_NE(svg.find(">stability limit 10 µs</text>"), std::string::npos);
    // Bars for the body (30 ns and 9 µs) and, in the tail's colour, for
    // 10.5 µs and 41 µs.
    std::size_t body = 0;
    std::size_t tail = 0;
    for (std::size_t at = svg.find("<rect x="); at != std::string::npos;
         at = svg.find("<rect x=", at + 1)) {
        const std::string bar = svg.substr(at, svg.find('>', at) - at);
        body += bar.find("#1f77b4") != std::string::npos ? 1 : 0;
        tail += bar.find("#d62728") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(body, 2u);
    EXPECT_EQ(tail, 2u);
}
}  // namespace
}  // namespace tickprobe
