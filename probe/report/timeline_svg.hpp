// The timeline of a kept window, for the HTML report: the window on a
// microsecond axis, a row per level of nesting, each span a box coloured by
// its kind, with its figures as a tooltip; time that no event covered is
// hatched, and a window without any event is one box outside the kernel.
#pragma once

#include "probe/measure/attribution.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickprobe {

inline constexpr double kTimelineWidth = 860;

// Where a span stands in the picture: its box, its row (its depth), and
// whether its name fits inside the box.
struct PlacedSpan {
    double x = 0;
    double width = 0;
    int row = 0;
    bool labelled = false;
};

// The boxes of `spans` in a window of `window_ns` drawn `width` wide: each
// clipped to the window and at least 1 px wide, so that a short one still
// shows; its words (box_text) are written inside only where they fit, and
// else left to its tooltip and the list beneath the picture.
std::vector<PlacedSpan> place_spans(std::uint64_t window_ns, std::span<const TimelineSpan> spans,
                                    double width, std::string_view outside);

// The words in a span's box: its name; "uncovered"; or, for a window without
// any event, `outside` and the name ("outside the guest kernel: hypervisor (KVM)").
std::string box_text(const TimelineSpan& span, std::string_view outside);

// The width that `text` takes in the timeline's labels, about.
double label_width(std::string_view text);

struct TimelineFigure {
    std::string id;     // unique in the page: "cpu3-gap1"
    std::string label;  // "Gap of 38 µs at 2.10 s", its accessible name
    std::uint64_t window_ns = 0;
    std::vector<TimelineSpan> spans;
    // Moments marked on the axis, from the window's start: "woken", "ran".
    std::vector<std::pair<std::string, std::uint64_t>> marks;
    std::string outside;  // what a window without any event is: "outside the guest kernel"
};

// A span's tooltip: "LOC, interrupt: 9.0 µs from +2.5 µs"; "hrtimer
// tick_sched_timer, timer expiry: 3.1 µs from +0 ns".
std::string span_title(const TimelineSpan& span, std::string_view outside);

std::string render_timeline_svg(const TimelineFigure& figure);

// The kinds of span the timelines colour, one swatch each with its words;
// timer expiries apart from the other interrupts, and `outside` for a
// window without any event. `id` is unique in the page: "cpu3-legend".
std::string render_timeline_legend_svg(std::string_view id, std::string_view outside);

// The axis ticks of a window of `window_ns`: 0 and the multiples of the
// smallest round step (1, 2 or 5 times a power of ten) of which the window
// holds at most five whole ones: three to six ticks.
std::vector<std::uint64_t> timeline_ticks(std::uint64_t window_ns);

}  // namespace tickprobe
