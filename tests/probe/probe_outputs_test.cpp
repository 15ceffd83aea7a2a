// What tickprobe's files do with text from the host, and the picture of a
// hand-made distribution.
#include "probe/measure/distribution.hpp"
#include "probe/report/prometheus_report.hpp"
#include "probe/report/svg_report.hpp"
#include "probe/summary.hpp"

#include <gtest/gtest.h>

namespace tickprobe {
namespace {

// Checks the escaping applied to text from the host and the histogram SVG drawn from a small
// distribution. The escaping test passes tables of raw strings to escape_xml and
// escape_label_value and prints the raw string on a mismatch. The histogram test records values,
// takes the percentiles from that same histogram, renders once, then searches the returned text
// for fragments and counts the bars by fill colour.
TEST(Escaping, XmlAndPrometheusLabelValues) {
    const std::pair<std::string, std::string> xml[] = {
        {"plain host", "plain host"},
        {"<b>a&b</b>", "&lt;b&gt;a&amp;b&lt;/b&gt;"},
        {"it's \"x\"", "it&apos;s &quot;x&quot;"},
        {std::string("bell\a and tab\t"), "bell and tab\t"},  // XML cannot hold a bell
        {"µs", "µs"},
    };
    for (const auto& [raw, escaped] : xml) {
        EXPECT_EQ(escape_xml(raw), escaped) << raw;
    }
    const std::pair<std::string, std::string> labels[] = {
        {"plain", "plain"},
        {R"(back\slash)", R"(back\\slash)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", "two\\nlines"},
        {"<&>'", "<&>'"},
    };
    for (const auto& [raw, escaped] : labels) {
        EXPECT_EQ(escape_label_value(raw), escaped) << raw;
    }
}

TEST(HistogramSvg, DrawsTheBodyTheTailTheMarkersAndTheLimit) {
    Distribution d;
    // With 100,000 values of 30 ns and a single one of 41,000 ns, the median stays at 30 ns while
    // the maximum is 41 µs, so one picture covers both the body and the tail.
    for (int i = 0; i < 100000; ++i) d.record(0, 30);
    d.record(0, 41000);  // one value in the tail
    const std::string svg =
        render_histogram_svg(d.histogram, percentiles_of(d.histogram),
                             {"Gaps", "host <x>", "gap", 10000, "stability limit 10 µs", 10000});
    EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "));
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    EXPECT_NE(svg.find("width=\"900\" height=\"480\""), std::string::npos);
    EXPECT_NE(svg.find(">host &lt;x&gt;</text>"), std::string::npos);
    EXPECT_NE(svg.find(">p50 30 ns</text>"), std::string::npos);
    EXPECT_NE(svg.find(">max 41 µs</text>"), std::string::npos);
    EXPECT_NE(svg.find(">stability limit 10 µs</text>"), std::string::npos);
    // One bar for the body and one, in the tail's colour, for the single large gap.
    std::size_t body = 0;
    std::size_t tail = 0;
    for (std::size_t at = svg.find("<rect x="); at != std::string::npos;
         at = svg.find("<rect x=", at + 1)) {
        // The slice stops where this rect closes, so a colour used by a later element is not
        // counted for it. Rects in neither colour, such as a background, add to neither count.
        const std::string bar = svg.substr(at, svg.find("/>", at) - at);
        body += bar.find("#1f77b4") != std::string::npos ? 1 : 0;
        tail += bar.find("#d62728") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(body, 1u);
    EXPECT_EQ(tail, 1u);
}

}  // namespace
}  // namespace tickprobe
