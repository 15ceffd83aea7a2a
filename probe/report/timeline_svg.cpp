#include "probe/report/timeline_svg.hpp"

#include "probe/base/units.hpp"
#include "probe/report/svg_elements.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

constexpr double kLeft = 10;
constexpr double kRowHeight = 20;
constexpr double kMarkRoom = 16;  // above the rows, for the marks' names
constexpr double kAxisRoom = 26;  // below them, for the axis
constexpr double kCharWidth = 6.4;
constexpr double kPadding = 6;

// An interrupt-kind span that is a timer's expiry: the decoder names those
// "hrtimer " and the timer's function.
bool timer_expiry(const TimelineSpan& span) {
    return span.kind == CauseKind::interrupt && span.name.starts_with("hrtimer ");
}

// Nested spans a shade lighter than their kind, so that they stand apart
// from the span they are in; timer expiries apart from other interrupts.
std::string_view fill_of(const TimelineSpan& span) {
    if (timer_expiry(span)) return span.depth == 0 ? "#8c564b" : "#c49c94";
    switch (span.kind) {
        case CauseKind::interrupt: return span.depth == 0 ? "#e6550d" : "#f4a259";
        case CauseKind::task: return "#3182bd";
        case CauseKind::own: return "#756bb1";
        case CauseKind::outside: return "#525252";
        case CauseKind::uncovered:
        case CauseKind::unexplained: return "";
    }
    return "";
}

std::string_view kind_words(const TimelineSpan& span) {
    if (timer_expiry(span)) return "timer expiry";
    switch (span.kind) {
        case CauseKind::interrupt: return "interrupt";
        case CauseKind::task: return "another task";
        case CauseKind::own: return "tickprobe's own";
        case CauseKind::outside: return "no event";
        case CauseKind::uncovered: return "in no event's span";
        case CauseKind::unexplained: return "unexplained";
    }
    return "";
}

}  // namespace

std::vector<std::uint64_t> timeline_ticks(std::uint64_t window_ns) {
    std::vector<std::uint64_t> ticks{0};
    if (window_ns == 0) return ticks;
    std::uint64_t step = 1;
    for (std::uint64_t power = 1;; power *= 10) {
        const auto fits = [&](std::uint64_t s) { return window_ns / s <= 5; };
        if (fits(power)) {
            step = power;
            break;
        }
        if (fits(2 * power)) {
            step = 2 * power;
            break;
        }
        if (fits(5 * power)) {
            step = 5 * power;
            break;
        }
    }
    // Counted, not summed, so that a window near 2^64 ns cannot wrap the sum.
    for (std::uint64_t k = 1; k <= window_ns / step; ++k) ticks.push_back(k * step);
    return ticks;
}

std::string box_text(const TimelineSpan& span, std::string_view outside) {
    if (span.kind == CauseKind::outside) return std::string(outside) + ": " + span.name;
    if (span.kind == CauseKind::uncovered) return "uncovered";
    return span.name;
}

double label_width(std::string_view text) {
    // Code points, not bytes: "µs" is two characters wide.
    const auto chars = std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; });
    // An estimate from one fixed width per character, whatever the font: "LOC" comes to 3 * 6.4 =
    // 19.2.
    return static_cast<double>(chars) * kCharWidth;
}

std::vector<PlacedSpan> place_spans(std::uint64_t window_ns, std::span<const TimelineSpan> spans,
                                    double width, std::string_view outside) {
    std::vector<PlacedSpan> out;
    out.reserve(spans.size());
    // An empty window gets a scale of 0 instead of a division by zero; its boxes then end up at x
    // = 0, 1 px wide.
    const double per_ns = window_ns == 0 ? 0.0 : width / static_cast<double>(window_ns);
    for (const TimelineSpan& s : spans) {
        // Both ends are clipped in nanoseconds, before scaling. Limiting the length to the window
        // first keeps a huge one from overflowing the sum (for windows below 2^63 ns), so `end`
        // does not fall below `start` and the unsigned difference cannot wrap.
        const std::uint64_t start = std::min(s.offset_ns, window_ns);
        const std::uint64_t end = std::min(window_ns, start + std::min(s.length_ns, window_ns));
        const double x = static_cast<double>(start) * per_ns;
        const double w = std::max(1.0, static_cast<double>(end - start) * per_ns);
        // A box at the right edge moves back so that its 1 px stays inside: on a width of 840, a
        // span that starts at the window's end gets x = 839 and width 1. A negative depth counts
        // as row 0.
        PlacedSpan placed{std::min(x, width - 1.0), std::min(w, width - std::min(x, width - 1.0)),
                          std::max(0, s.depth), false};
        // The padding is needed on both sides, so "LOC" is written from 19.2 + 12 = 31.2 px on.
        placed.labelled = label_width(box_text(s, outside)) + 2 * kPadding <= placed.width;
        out.push_back(placed);
    }
    return out;
}

std::string span_title(const TimelineSpan& span, std::string_view outside) {
    const std::string what =
        span.kind == CauseKind::outside ? std::string(outside) + " (" + span.name + ")" : span.name;
    return what + ", " + std::string(kind_words(span)) + ": " + format_duration(span.length_ns) +
           " from +" + format_duration(span.offset_ns);
}

std::string render_timeline_svg(const TimelineFigure& figure) {
    const double bar_width = kTimelineWidth - 2 * kLeft;
    const std::vector<PlacedSpan> placed =
        place_spans(figure.window_ns, figure.spans, bar_width, figure.outside);
    int rows = 1;
    for (const PlacedSpan& p : placed) rows = std::max(rows, p.row + 1);
    const double bars_bottom = kMarkRoom + kRowHeight * rows;
    const double height = bars_bottom + kAxisRoom;
    const std::string hatch = "hatch-" + figure.id;
    std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" role="img" width=")" +
                      svg_number(kTimelineWidth) + "\" height=\"" + svg_number(height) +
                      "\" viewBox=\"0 0 " + svg_number(kTimelineWidth) + " " + svg_number(height) +
                      R"(" font-family="sans-serif" font-size="11" aria-label=")" +
                      escape_xml(figure.label) + "\">\n<title>" + escape_xml(figure.label) +
                      "</title>\n";
    svg +=
        "<defs><pattern id=\"" + hatch +
        R"x(" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">)x"
        R"(<rect width="6" height="6" fill="#f4f4f4"/>)"
        R"(<line x1="0" y1="0" x2="0" y2="6" stroke="#a0a0a0" stroke-width="2"/></pattern></defs>)"
        "\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    // The window itself, behind its spans.
    svg += "<rect x=\"" + svg_number(kLeft) + "\" y=\"" + svg_number(kMarkRoom) + "\" width=\"" +
           svg_number(bar_width) + "\" height=\"" + svg_number(kRowHeight * rows) +
           "\" fill=\"none\" stroke=\"#bbbbbb\"/>\n";
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const TimelineSpan& span = figure.spans[i];
        const PlacedSpan& p = placed[i];
        const double y = kMarkRoom + kRowHeight * p.row + 1;
        const bool hatched = span.kind == CauseKind::uncovered;
        const std::string fill = hatched ? "url(#" + hatch + ")" : std::string(fill_of(span));
        svg += "<rect x=\"" + svg_number(kLeft + p.x) + "\" y=\"" + svg_number(y) + "\" width=\"" +
               svg_number(p.width) + "\" height=\"" + svg_number(kRowHeight - 2) + "\" fill=\"" +
               fill + "\"><title>" + escape_xml(span_title(span, figure.outside)) +
               "</title></rect>";
        if (p.labelled) {
            svg += R"(<text pointer-events="none" x=")" + svg_number(kLeft + p.x + kPadding) +
                   "\" y=\"" + svg_number(y + 13) + "\" fill=\"" +
                   (hatched || span.depth > 0 ? "#222222" : "#ffffff") + "\">" +
                   escape_xml(box_text(span, figure.outside)) + "</text>";
        }
        svg += "\n";
    }
    // The axis: round values from the window's start.
    for (const std::uint64_t tick : timeline_ticks(figure.window_ns)) {
        const double share = figure.window_ns == 0 ? 0.0
                                                   : static_cast<double>(tick) /
                                                         static_cast<double>(figure.window_ns);
        const double x = kLeft + bar_width * share;
        svg += "<line x1=\"" + svg_number(x) + "\" y1=\"" + svg_number(bars_bottom) + "\" x2=\"" +
               svg_number(x) + "\" y2=\"" + svg_number(bars_bottom + 4) + R"(" stroke="#444444"/>)";
        const std::string at = tick == 0 ? std::string("0") : "+" + format_duration(tick);
        std::string anchor = "middle";
        if (tick == 0) anchor = "start";
        if (tick != 0 && share > 0.9) anchor = "end";
        svg += "<text x=\"" + svg_number(x) + "\" y=\"" + svg_number(bars_bottom + 16) +
               "\" text-anchor=\"" + anchor + R"(" fill="#333333">)" + escape_xml(at) + "</text>\n";
    }
    for (const auto& [name, offset] : figure.marks) {
        const double x =
            kLeft + (figure.window_ns == 0
                         ? 0.0
                         : bar_width * static_cast<double>(std::min(offset, figure.window_ns)) /
                               static_cast<double>(figure.window_ns));
        const bool right = x > kLeft + bar_width * 0.85;
        svg += "<g><title>" + escape_xml(name + " at +" + format_duration(offset)) +
               "</title><line x1=\"" + svg_number(x) + "\" y1=\"" + svg_number(kMarkRoom - 4) +
               "\" x2=\"" + svg_number(x) + "\" y2=\"" + svg_number(bars_bottom) +
               R"(" stroke="#2ca02c" stroke-width="2"/><text x=")" +
               svg_number(right ? x - 3 : x + 3) + "\" y=\"" + svg_number(kMarkRoom - 5) +
               "\" text-anchor=\"" + (right ? "end" : "start") + R"(" fill="#2ca02c">)" +
               escape_xml(name) + "</text></g>\n";
    }
    return svg + "</svg>\n";
}

std::string render_timeline_legend_svg(std::string_view id, std::string_view outside) {
    const std::string hatch = "hatch-" + std::string(id);
    struct Entry {
        TimelineSpan look;
        std::string words;
    };
    const Entry entries[] = {
        {{0, 0, CauseKind::interrupt, "", 0}, "interrupt, softirq or NMI"},
        {{0, 0, CauseKind::interrupt, "", 1}, "one inside another's span"},
        {{0, 0, CauseKind::interrupt, "hrtimer ", 0}, "timer expiry"},
        {{0, 0, CauseKind::task, "", 0}, "another task"},
        {{0, 0, CauseKind::own, "", 0}, "tickprobe's own"},
        {{0, 0, CauseKind::outside, "", 0}, "no event: " + std::string(outside)},
        {{0, 0, CauseKind::uncovered, "", 0}, "in no event's span"},
    };
    // Rows as wide as a timeline at most.
    std::string items;
    double x = 0;
    double y = 0;
    for (const Entry& e : entries) {
        const double width = 18 + label_width(e.words) + 16;
        if (x > 0 && x + width > kTimelineWidth) {
            x = 0;
            y += 20;
        }
        const std::string fill = e.look.kind == CauseKind::uncovered ? "url(#" + hatch + ")"
                                                                     : std::string(fill_of(e.look));
        items += "<rect x=\"" + svg_number(x) + "\" y=\"" + svg_number(y + 3) +
                 R"(" width="14" height="14" fill=")" + fill + "\"/><text x=\"" +
                 svg_number(x + 18) + "\" y=\"" + svg_number(y + 14) + "\">" + escape_xml(e.words) +
                 "</text>\n";
        x += width;
    }
    const std::string height = svg_number(y + 20);
    return R"(<svg xmlns="http://www.w3.org/2000/svg" role="img" class="legend" width=")" +
           svg_number(kTimelineWidth) + "\" height=\"" + height + "\" viewBox=\"0 0 " +
           svg_number(kTimelineWidth) + " " + height +
           R"(" font-family="sans-serif" font-size="11" aria-label="The kinds of span">)"
           "\n<title>The kinds of span</title>\n"
           "<defs><pattern id=\"" +
           hatch +
           R"x(" width="6" height="6" patternUnits="userSpaceOnUse" patternTransform="rotate(45)">)x"
           R"(<rect width="6" height="6" fill="#f4f4f4"/>)"
           R"(<line x1="0" y1="0" x2="0" y2="6" stroke="#a0a0a0" stroke-width="2"/></pattern></defs>)"
           "\n" +
           items + "</svg>\n";
}

}  // namespace tickprobe
