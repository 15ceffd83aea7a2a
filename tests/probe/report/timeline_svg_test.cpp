// The timeline of a kept window: where each span's box stands, which names
// fit inside, and what the picture says of a window without any event.
#include "probe/report/timeline_svg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickprobe {
namespace {

using enum CauseKind;

// Checks place_spans by its numbers and render_timeline_svg by searching the SVG text it returns.
// span() and count() serve both kinds of test: one builds a span with depth 0 unless told
// otherwise, the other counts a piece of markup. The placement table fixes the geometry on a 1000
// px axis, and the two rendering tests then look for labels, tooltips, hatching and the height.
// The expected strings are exact, so a change of wording or attribute order in the renderer shows
// up here.
TimelineSpan span(std::uint64_t offset, std::uint64_t length, CauseKind kind, std::string name,
                  int depth = 0) {
    return {offset, length, kind, std::move(name), depth};
}

// Each search restarts one character past the last hit, so overlapping matches would count
// separately; the markup searched for here cannot overlap itself.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// In the 10 000 ns windows a pixel stands for 10 ns: a span at 2 000 lasting 6 000 gets x 200 and
// width 600. One at 8 000 lasting 5 000 would reach pixel 1300, so it keeps only the 200 px up to
// the edge. The window of 0 ns has no scale at all and must still give a box 1 px wide at 0.
TEST(Timeline, PlacesEachSpanOnTheWindowsAxis) {
    const struct {
        const char* name;
        std::uint64_t window_ns;
        std::vector<TimelineSpan> spans;
        std::vector<PlacedSpan> placed;  // on an axis 1000 px wide
    } cases[] = {
        {"nested: the inner one a row down",
         10'000,
         {span(2'000, 6'000, interrupt, "softirq TIMER"), span(3'000, 1'000, interrupt, "LOC", 1)},
         {{200, 600, 0, true}, {300, 100, 1, true}}},
        {"straddling the window's end: clipped to it",
         10'000,
         {span(8'000, 5'000, interrupt, "LOC")},
         {{800, 200, 0, true}}},
        {"starting past the end: a 1 px box at the edge",
         10'000,
         {span(12'000, 5'000, interrupt, "LOC")},
         {{999, 1, 0, false}}},
        {"narrower than a pixel: still 1 px",
         1'000'000,
         {span(500'000, 10, interrupt, "RES")},
         {{500, 1, 0, false}}},
        {"a name wider than its box is left to the tooltip",
         10'000,
         {span(0, 1'000, task, "kworker/3:1 (process 211)")},
         {{0, 100, 0, false}}},
        {"an empty window", 0, {span(0, 0, outside, "hypervisor (KVM)")}, {{0, 1, 0, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<PlacedSpan> placed =
            place_spans(c.window_ns, c.spans, 1000, "outside the guest kernel");
        // ASSERT rather than EXPECT: the loop below indexes both lists by the same i and must not
        // run if their lengths differ.
        ASSERT_EQ(placed.size(), c.placed.size());
        for (std::size_t i = 0; i < placed.size(); ++i) {
            EXPECT_DOUBLE_EQ(placed[i].x, c.placed[i].x) << i;
            EXPECT_DOUBLE_EQ(placed[i].width, c.placed[i].width) << i;
            EXPECT_EQ(placed[i].row, c.placed[i].row) << i;
            EXPECT_EQ(placed[i].labelled, c.placed[i].labelled) << i;
        }
    }
}

TEST(Timeline, AWindowWithoutAnyEventIsMarkedOutsideTheGuestKernel) {
    // One span covers all 41 000 ns, so its box is wide enough for the prefixed name, which the
    // test looks for as visible text.
    const TimelineFigure figure{"cpu3-gap1", "Gap 1 of 41 µs",
                                41'000,      {span(0, 41'000, outside, "hypervisor (KVM)")},
                                {},          "outside the guest kernel"};
    const std::string svg = render_timeline_svg(figure);
    EXPECT_NE(svg.find(">outside the guest kernel: hypervisor (KVM)</text>"), std::string::npos);
    // The tooltip is worded differently from the label: the cause goes in brackets and "no event"
    // is added.
    EXPECT_NE(svg.find("<title>outside the guest kernel (hypervisor (KVM)), no event: 41 µs from "
                       "+0 ns</title>"),
              std::string::npos);
    EXPECT_NE(svg.find("aria-label=\"Gap 1 of 41 µs\""), std::string::npos);
}

TEST(Timeline, EachSpanHasATooltipAndUncoveredTimeIsHatched) {
    std::vector<TimelineSpan> spans{span(0, 2'000, uncovered, "uncovered by any event"),
                                    span(2'000, 9'000, interrupt, "LOC"),
                                    span(3'000, 1'000, interrupt, "hrtimer tick_nohz_handler", 1)};
    // 500 events: the picture stays one box per span.
    for (std::uint64_t k = 0; k < 497; ++k) {
        spans.push_back(span(12'000 + k * 40, 10, interrupt, "RES <&>"));
    }
    const TimelineFigure figure{
        "cpu3-gap2", "Gap 2", 40'000, spans, {{"woken", 30'000}}, "outside the guest kernel"};
    const std::string svg = render_timeline_svg(figure);
    EXPECT_EQ(count(svg, "</title></rect>"), spans.size());
    EXPECT_EQ(count(svg, "<g><title>woken at +30 µs</title>"), 1U);
    EXPECT_EQ(count(svg, "fill=\"url(#hatch-cpu3-gap2)\""), 1U);
    EXPECT_NE(svg.find("<pattern id=\"hatch-cpu3-gap2\""), std::string::npos);
    EXPECT_NE(svg.find(">LOC</text>"), std::string::npos);
    EXPECT_EQ(svg.find(">RES &lt;&amp;&gt;</text>"), std::string::npos);  // too narrow for its name
    EXPECT_NE(svg.find("<title>RES &lt;&amp;&gt;, interrupt: 10 ns from +12 µs</title>"),
              std::string::npos);
    EXPECT_NE(svg.find(">woken</text>"), std::string::npos);
    // Two rows: the nested span below its parent.
    EXPECT_NE(svg.find("height=\"82.0\""), std::string::npos);
    // A timer's expiry is a kind of its own, with its colour, apart from the interrupts.
    EXPECT_NE(svg.find("fill=\"#c49c94\"><title>hrtimer tick_nohz_handler, timer expiry: 1.0 µs "
                       "from +3.0 µs</title>"),
              std::string::npos);
    EXPECT_NE(svg.find("fill=\"#e6550d\"><title>LOC, interrupt: "), std::string::npos);
}

// The legend has a swatch for each kind the timelines colour, in the
// colours they use, and it is no wider than a timeline.
TEST(Timeline, TheLegendNamesEveryKindInItsColourWithinATimelinesWidth) {
    const std::string legend =
        render_timeline_legend_svg("cpu3-legend", "outside the guest kernel");
    const std::pair<const char*, const char*> kinds[] = {
        {"#e6550d", "interrupt, softirq or NMI"},
        {"#f4a259", "one inside another&apos;s span"},
        {"#8c564b", "timer expiry"},
        {"#3182bd", "another task"},
        {"#756bb1", "tickprobe&apos;s own"},
        {"#525252", "no event: outside the guest kernel"},
        {"url(#hatch-cpu3-legend)", "in no event&apos;s span"},
    };
    for (const auto& [fill, words] : kinds) {
        const std::size_t at = legend.find(std::string(">") + words + "</text>");
        ASSERT_NE(at, std::string::npos) << words;
        EXPECT_EQ(legend.rfind(std::string("fill=\"") + fill + "\"", at),
                  legend.rfind("fill=\"", at))
            << words;  // its own swatch, just before it
    }
    EXPECT_NE(legend.find("<pattern id=\"hatch-cpu3-legend\""), std::string::npos);
    EXPECT_NE(legend.find("width=\"860.0\""), std::string::npos);
    for (std::size_t at = 0; (at = legend.find("<text x=\"", at)) != std::string::npos; ++at) {
        const double x = std::stod(legend.substr(at + 9));
        const std::size_t end = legend.find("</text>", at);
        const std::size_t start = legend.find('>', at) + 1;
        EXPECT_LE(x + label_width(legend.substr(start, end - start)), 860.0);
    }
}

// The axis ticks fall on round values, not on quarters of the window.
TEST(Timeline, TicksFallOnRoundValues) {
    using Ticks = std::vector<std::uint64_t>;
    const struct {
        std::uint64_t window_ns;
        Ticks ticks;
    } cases[] = {
        {12'800'000, {0, 5'000'000, 10'000'000}},
        {2'788'000, {0, 500'000, 1'000'000, 1'500'000, 2'000'000, 2'500'000}},
        {41'000, {0, 10'000, 20'000, 30'000, 40'000}},
        {1'000, {0, 200, 400, 600, 800, 1'000}},
        {5, {0, 1, 2, 3, 4, 5}},
        {0, {0}},
        // The largest window a count can hold: its ticks, not a sum that wraps.
        {18'446'744'073'709'551'615U,
         {0, 5'000'000'000'000'000'000U, 10'000'000'000'000'000'000U, 15'000'000'000'000'000'000U}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timeline_ticks(c.window_ns), c.ticks) << c.window_ns;
    }
}

}  // namespace
}  // namespace tickprobe
