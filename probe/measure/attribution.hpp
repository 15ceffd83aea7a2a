// Attribution: each long gap and each late wake-up put down to what the
// kernel's events show inside its window. A pure computation from windows
// (start, end) and events (time, kind, name, pid) on the measured CPU; it is
// fed in pieces during the run, and the pieces give what the whole would.
//
// Inside a window, each stretch of time belongs to the innermost interrupt,
// NMI, softirq or timer expiry in progress, or, while another task runs, to
// that task, with the interrupts inside its stretch listed under it. Time
// that no event covers in a window that holds events is "uncovered": on a
// VM it holds the exits taken inside handlers (timer re-arm, EOI) as well as
// the cost of entering and leaving them, so it is kept apart, never given to
// the events. A window without any event is time taken outside the kernel.
#pragma once

#include "probe/measure/histogram.hpp"
#include "probe/measure/task_names.hpp"
#include "probe/measure/trace_event.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tickprobe {

// How strongly a cause is known.
enum class Evidence : std::uint8_t {
    traced,    // seen in the kernel's events
    counted,   // counted by a counter over the phase
    inferred,  // what the counters leave unexplained
};

enum class CauseKind : std::uint8_t {
    interrupt,    // an interrupt, NMI, softirq or timer expiry
    task,         // another task ran
    own,          // tickprobe's own doing
    outside,      // no kernel event: a hypervisor, or firmware
    uncovered,    // inside a window with events, but in no event's span
    unexplained,  // counted: what the counters leave, of more than one possible cause
};

struct CauseShare {
    std::string name;
    std::string key;  // without ids, the same from run to run
    CauseKind kind = CauseKind::interrupt;
    std::uint64_t windows = 0;     // the windows in which it took time
    std::uint64_t ns = 0;          // its time in them all
    std::uint64_t largest_ns = 0;  // its time in one window
    // A task's: the interrupts inside its stretches, most time first (three).
    std::vector<std::pair<std::string, std::uint64_t>> within;
    std::vector<std::uint64_t> slices;  // gaps of 10 µs or more: its time in each slice
    // A task's or an interrupt's: the time in no event's span inside the
    // gaps it was the main cause of, which handling it under a hypervisor
    // costs (tallied apart, under "uncovered").
    std::uint64_t owned_uncovered_ns = 0;
};

// The causes of the gaps at or above a threshold.
struct GapCauses {
    std::uint64_t threshold_ns = 0;
    std::uint64_t gaps = 0;
    std::uint64_t lost_ns = 0;       // the gaps' time
    std::vector<CauseShare> causes;  // most time first
    std::uint64_t origin_ns = 0;     // of the slices of the causes' time, where tallied
    std::uint64_t slice_ns = 0;
};

// One stretch of a kept window, for its timeline: an interrupt's span (or
// an NMI's, softirq's or timer expiry's), another task's, time in no
// event's span, or, in a window without any event, time outside the kernel.
struct TimelineSpan {
    std::uint64_t offset_ns = 0;  // from the window's start
    std::uint64_t length_ns = 0;
    CauseKind kind = CauseKind::interrupt;  // interrupt, task, own, uncovered or outside
    std::string name;
    int depth = 0;  // 0 outermost: an interrupt inside a task's stretch is 1
};

// What a kept window held: the longest of its spans in time order, at
// most kMostSpans, and what was left out.
struct Timeline {
    static constexpr std::size_t kMostSpans = 64;

    std::uint64_t events = 0;  // on the measured CPU inside the window
    std::vector<TimelineSpan> spans;
    std::uint64_t dropped = 0;  // shorter spans not kept, and their time
    std::uint64_t dropped_ns = 0;
};

struct AttributedGap {
    std::uint64_t start_ns = 0;  // CLOCK_MONOTONIC
    std::uint64_t gap_ns = 0;
    std::string cause;  // the event or task with most of its time; else what it was
    std::uint64_t cause_ns = 0;
    std::uint64_t uncovered_ns = 0;  // in no event's span
    Timeline timeline;
};

// A late wake-up kept with its timeline, from its intended time.
struct AttributedWakeup {
    std::uint64_t start_ns = 0;  // the intended time
    std::uint64_t latency_ns = 0;
    std::optional<std::uint64_t> woken_ns;  // when the thread was woken, from the start
    std::optional<std::uint64_t> ran_ns;    // when it was switched in, from the start
    Timeline timeline;
};

// The timer tick's own cost: the span of its handler in each gap of 1 µs or
// more that it fell in, beside the uncovered time of those gaps.
struct TickCost {
    std::string name;  // "hrtimer tick_nohz_handler"
    std::uint64_t gaps = 0;
    std::uint64_t min_ns = 0;
    std::uint64_t p50_ns = 0;
    std::uint64_t max_ns = 0;
    std::uint64_t uncovered_ns = 0;  // in all those gaps
};

// Late wake-ups, each split from its intended time to the thread's return:
// the timer's expiry after the intended time, tickprobe's own handling of
// it, then, until the thread ran, leaving idle (while the idle task was
// current: nothing else was runnable) or the wait on the run queue (while
// another task ran), and what was left until the thread read the clock;
// interrupts in any of these stretches apart.
struct WakeupCauses {
    std::uint64_t late = 0;
    std::uint64_t lost_ns = 0;  // the late wake-ups' latency, in all
    std::uint64_t timer_delay_ns = 0;
    std::uint64_t own_timer_ns = 0;
    std::uint64_t leaving_idle_ns = 0;
    std::uint64_t run_queue_ns = 0;
    std::uint64_t interrupts_ns = 0;
    std::uint64_t return_ns = 0;
    std::uint64_t outside_ns = 0;         // wake-ups without any event
    std::vector<CauseShare> ran_instead;  // during the run-queue waits, most time first
    std::vector<CauseShare> interrupts;   // most time first
};

struct Attributed {
    GapCauses gaps_1us;                    // gaps of 1 µs or more
    GapCauses gaps_10us;                   // of 10 µs or more
    std::vector<AttributedGap> largest;    // the ten largest gaps, largest first
    std::vector<AttributedWakeup> latest;  // the ten latest wake-ups, latest first
    std::optional<TickCost> tick;          // where a tick fell in a gap
    WakeupCauses wakeups;
    std::uint64_t events = 0;       // events read on the measured CPU
    std::uint64_t lost_events = 0;  // events the kernel lost on it
};

// A gap, or a wake-up from its intended time to the thread's clock read.
struct Window {
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    bool wakeup = false;
};

// Time outside the kernel, as attribution names it: the report names it for
// the host ("hypervisor (KVM)", "firmware or SMI").
inline constexpr const char* kOutsideName = "outside";

struct AttributionSetup {
    int cpu = 0;
    int thread = 0;  // the measuring thread's id
    // tickprobe's other threads, with what they do ("tickprobe's progress output").
    std::vector<std::pair<int, std::string>> own_threads;
    int own_pid = 0;  // tickprobe's process
    // The process of a thread seen running, or nothing: tasks are then
    // named by their thread alone.
    std::function<std::optional<ProcessInfo>(int tid)> process_of;
    // Where the time of the gaps of 10 µs or more is also tallied by slice
    // of time, for the comparison of runs stretch by stretch: slices of
    // `slice_ns` from `origin_ns`; none for a `slice_ns` of 0.
    std::uint64_t origin_ns = 0;
    std::uint64_t slice_ns = 0;
    // Whether the run was continued after a stop within a window's span:
    // then the window held the run's pause, and whatever ran on the CPU in
    // it (another task, the idle task, interrupts) is that pause's. None
    // where no pause can be seen.
    std::function<bool(std::uint64_t start_ns, std::uint64_t end_ns)> paused_within;
};

// What the run's pause is called among the causes.
inline constexpr const char* kPauseName = "the run's pause (stopped, then continued)";

inline constexpr std::uint64_t kLateWakeupNs = 10'000;  // later than this is attributed
inline constexpr std::size_t kKeptWindows = 10;         // of gaps, and of wake-ups

class Attribution {
public:
    Attribution(AttributionSetup setup, NameTable& names);

    // Feeds a piece of the run: its events up to a time that no window
    // straddles, and the windows that end by it, each in time order, after
    // the pieces fed before. Gaps under 1 µs, wake-ups up to 10 µs late and
    // events of other CPUs are passed by.
    void add(std::span<const TraceEvent> events, std::span<const Window> windows);
    // A thread of tickprobe's own, found during the run, with what it does.
    void add_own_thread(int tid, const std::string& role);

    [[nodiscard]] Attributed result() const;

private:
    struct Segment {
        std::uint64_t start_ns;
        std::uint64_t end_ns;
        int running;           // the task on the CPU
        std::uint32_t task;    // its command name
        std::int64_t context;  // the innermost source in progress, or -1
        std::int64_t work;     // the work item the running kernel worker runs, or -1
    };
    // A source or task in progress during a kept window, and a span ended.
    struct OpenSpan {
        CauseKind kind;
        std::uint32_t name;
        std::uint64_t since;  // when the source began; 0 for a task
        std::uint64_t from;   // when the span began in the window
    };
    struct RawSpan {
        std::uint64_t start_ns;
        std::uint64_t end_ns;
        CauseKind kind;
        std::uint32_t name;
        int depth;
    };
    struct Tally {
        std::uint64_t windows = 0;
        std::uint64_t ns = 0;
        std::uint64_t largest_ns = 0;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> within;
        std::vector<std::uint64_t> slices;
        std::uint64_t owned_uncovered_ns = 0;
    };
    using CauseKey = std::pair<CauseKind, std::uint32_t>;
    using Tallies = std::vector<std::pair<CauseKey, Tally>>;

    void apply(const TraceEvent& event);
    void cut(std::uint64_t start_ns, std::uint64_t end_ns);
    void mark_nmis();
    // Whether a window of that length is among those kept so far.
    [[nodiscard]] bool keeps(const Window& window) const;
    // Brings the open spans to the CPU's state at `now`, ending those it left.
    void follow(std::uint64_t now);
    void close_spans(std::size_t from_level, std::uint64_t now);
    // The kept window's timeline from its spans, segments and NMIs.
    Timeline timeline(const Window& window);
    // What one gap held: each cause's time, the interrupts inside tasks'
    // stretches, the time no event covers and its main cause.
    struct GapParts {
        std::vector<CauseKey> keys;
        std::vector<std::uint64_t> times;
        std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t>> within;
        std::uint64_t uncovered = 0;
        std::size_t main = 0;  // of keys, where there are any
        bool owned = false;    // the uncovered time is the main cause's (a task or interrupt)
    };
    void gap_window(const Window& window);
    // A gap that held the run's pause: all of it the pause's.
    void pause_window(const Window& window);
    // Tallies a gap's parts among the causes of gaps at or above `totals`' threshold.
    void count_gap(const Window& window, const GapParts& parts, GapCauses& totals,
                   Tallies& tallies);
    void wakeup_window(const Window& window);
    // Keeps a late wake-up with its timeline, when it is among the latest kept.
    void keep_latest(const Window& window, std::uint64_t latency);
    CauseKey owner(const Segment& segment);
    // The cause name of thread `tid` running command `comm`, with its key.
    std::uint32_t task_id(int tid, std::uint32_t comm);
    // Whether `name` is the timer tick's handler.
    bool is_tick(std::uint32_t name);
    [[nodiscard]] std::vector<CauseShare> shares(const Tallies& tallies) const;
    static Tally& tally(Tallies& tallies, CauseKey key);

    AttributionSetup setup_;
    NameTable& names_;
    std::uint32_t outside_name_;
    std::uint32_t uncovered_name_;
    std::uint32_t pause_name_;
    std::map<std::pair<int, std::uint32_t>, std::uint32_t> task_names_;  // by thread and comm
    std::vector<std::uint32_t> own_names_;                               // of setup_.own_threads

    // The CPU's state at the last event applied.
    int running_;
    std::uint32_t running_name_ = 0;
    std::int64_t work_ = -1;  // the running task's work item, until it switches out
    std::vector<std::pair<std::uint32_t, std::uint64_t>> stack_;  // sources in progress, since
    std::uint64_t thread_woken_ns_ = 0;   // the last wake-up of the measuring thread, or 0
    std::uint64_t woken_context_ns_ = 0;  // when the source it came in began
    std::uint64_t own_until_ns_ = 0;      // when that source ended
    std::uint64_t thread_switched_in_ns_ = 0;

    // The window being walked: its segments and its events' count.
    std::vector<Segment> segments_;
    std::vector<TraceEvent> nmis_;
    std::uint64_t window_events_ = 0;
    bool keeping_ = false;  // the window is kept: its spans are followed
    std::vector<OpenSpan> open_;
    std::vector<RawSpan> spans_;

    Tallies gaps_1us_;
    Tallies gaps_10us_;
    GapCauses totals_1us_;
    GapCauses totals_10us_;
    std::vector<AttributedGap> largest_;
    std::vector<AttributedWakeup> latest_;
    std::optional<std::uint32_t> tick_name_;
    Histogram tick_spans_;
    std::uint64_t tick_uncovered_ns_ = 0;
    WakeupCauses wakeups_;
    Tallies ran_instead_;
    Tallies wakeup_interrupts_;
    std::uint64_t events_ = 0;
};

}  // namespace tickprobe
