// Attribution on synthetic event streams: what each window's time is put down to.
#include "probe/measure/attribution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tickprobe {
namespace {

// The streams' fixed identities. kThread is the measuring thread, so a switch to it ends another
// task's stretch. kProgress counts as tickprobe's own helper through setup(). kOwnPid differs from
// the 500 that process_of gives for thread 501, which is why that thread reads as another run.
constexpr int kCpu = 3;
constexpr int kThread = 1000;
constexpr int kProgress = 1001;
constexpr int kOwnPid = 999;

// A stream written as the kernel would report it on CPU 3.
class Stream {
public:
    Stream& enter(std::uint64_t t, std::string_view source, int cpu = kCpu) {
        return add({t, cpu, EventKind::enter, 0, names.id(source), 0});
    }
    Stream& leave(std::uint64_t t, std::string_view source, int cpu = kCpu) {
        return add({t, cpu, EventKind::leave, 0, names.id(source), 0});
    }
    Stream& nmi(std::uint64_t t, std::uint64_t duration) {
        return add({t, kCpu, EventKind::nmi, 0, names.id("NMI"), duration});
    }
    Stream& to(std::uint64_t t, int pid, std::string_view comm) {
        return add({t, kCpu, EventKind::switch_to, pid, names.id(comm), 0});
    }
    Stream& wakeup(std::uint64_t t, int pid) {
        return add({t, kCpu, EventKind::wakeup, pid, 0, 0});
    }
    Stream& work(std::uint64_t t, std::string_view function) {
        return add({t, kCpu, EventKind::work, 0, names.id(function), 0});
    }
    Stream& add(TraceEvent event) {
        events.push_back(event);
        return *this;
    }

    // Public because the tests hand both members to Attribution: the table to its constructor, the
    // events to add().
    NameTable names;
    std::vector<TraceEvent> events;
};

// The processes of the threads the streams run: 77 and 9 are gone.
std::optional<ProcessInfo> process_of(int tid) {
    // Keyed by thread id, with the owning process as the value. 211 and 300 are their own
    // processes and are named by process alone, while 301 belongs to 300 and is named with both.
    // An id that is not listed gives nullopt, as for a thread that has exited.
    const std::map<int, ProcessInfo> known{{211, {211, "kworker/3:1"}},
                                           {300, {300, "stress-ng"}},
                                           {301, {300, "stress-ng"}},
                                           {501, {500, "tickprobe"}}};
    const auto found = known.find(tid);
    return found == known.end() ? std::nullopt : std::optional<ProcessInfo>(found->second);
}

AttributionSetup setup() {
    return {.cpu = kCpu,
            .thread = kThread,
            .own_threads = {{kProgress, "tickprobe's progress output"}},
            .own_pid = kOwnPid,
            .process_of = process_of,
            .origin_ns = 0,
            .slice_ns = 0,
            .paused_within = {}};
}

using Expected = std::vector<std::pair<std::string, std::uint64_t>>;

// Keeps the order of the causes, so comparing with an expected list checks the ranking as well as
// the amounts. Where amounts are equal, the expected lists have the names in byte order, capitals
// first: CAL, LOC, RES, or LOC before hrtimer.
Expected causes_of(const GapCauses& gaps) {
    Expected out;
    for (const CauseShare& cause : gaps.causes) out.emplace_back(cause.name, cause.ns);
    return out;
}

// One window over one stream. The gap's bounds may cut through an event or leave events outside,
// which several cases rely on.
struct GapCase {
    const char* name;
    Stream stream;
    Window gap;
    Expected causes;  // of the gaps of 1 µs or more, most time first
};

TEST(Attribution, PutsEachGapDownToWhatItsWindowHolds) {
    const auto with = [](auto build) {
        Stream s;
        build(s);
        return s;
    };
    const std::string uncovered = "uncovered by any event";
    const std::vector<GapCase> cases = {
        {"an interrupt takes its own span; the rest of the window is uncovered",
         with([](Stream& s) { s.enter(5'000, "LOC").leave(8'000, "LOC"); }),
         {1'000, 21'000},
         {{uncovered, 17'000}, {"LOC", 3'000}}},
        {"nested sources count once each, for the innermost",
         with([](Stream& s) {
             s.enter(2'000, "irq 24 virtio0-input").leave(4'000, "irq 24 virtio0-input");
             s.enter(4'000, "softirq NET_RX").leave(10'000, "softirq NET_RX");
             s.enter(12'000, "LOC").enter(12'500, "hrtimer tick_nohz_handler");
             s.leave(13'500, "hrtimer tick_nohz_handler").leave(14'000, "LOC");
         }),
         {0, 20'000},
         {{uncovered, 10'000},
          {"softirq NET_RX", 6'000},
          {"irq 24 virtio0-input", 2'000},
          {"LOC", 1'000},
          {"hrtimer tick_nohz_handler", 1'000}}},
        {"another task's stretch is its own, softirqs in it included",
         with([](Stream& s) {
             s.to(10'000, 211, "kworker/3:1");
             s.enter(20'000, "softirq NET_RX").leave(25'000, "softirq NET_RX");
             s.to(90'000, kThread, "tickprobe");
         }),
         {0, 100'000},
         {{"kworker/3:1 (process 211)", 80'000}, {uncovered, 20'000}}},
        {"a thread is named with its process, and a gone one by its thread alone",
         with([](Stream& s) {
             s.to(1'000, 301, "stress-ng-cpu").to(3'000, 77, "short-lived");
             s.to(4'000, kThread, "tickprobe");
         }),
         {1'000, 4'000},
         {{"stress-ng-cpu (thread 301 of process 300 stress-ng)", 2'000},
          {"short-lived (thread 77)", 1'000}}},
        {"another tickprobe run is named as one",
         with([](Stream& s) { s.to(1'000, 501, "tp-trace").to(3'000, kThread, "tickprobe"); }),
         {1'000, 3'000},
         {{"another tickprobe run (pid 500)", 2'000}}},
        {"no event at all is time outside the kernel",
         with([](Stream&) {}),
         {0, 50'000},
         {{"outside", 50'000}}},
        {"the uncovered rest is kept apart, never given to the events",
         with([](Stream& s) {
             s.enter(1'000, "LOC").leave(2'000, "LOC").enter(3'000, "RES").leave(4'000, "RES");
             s.enter(5'000, "CAL").leave(6'000, "CAL");
         }),
         {0, 10'000},
         {{uncovered, 7'000}, {"CAL", 1'000}, {"LOC", 1'000}, {"RES", 1'000}}},
        {"a source in progress at the window's start owns it until it ends",
         with([](Stream& s) { s.enter(500, "LOC").leave(3'000, "LOC").enter(12'000, "RES"); }),
         {1'000, 12'000},
         {{uncovered, 9'000}, {"LOC", 2'000}}},
        {"events of other CPUs are passed by",
         with([](Stream& s) { s.enter(5'000, "LOC", 2).leave(6'000, "LOC", 2); }),
         {0, 20'000},
         {{"outside", 20'000}}},
        {"tickprobe's other threads are its own cause",
         with([](Stream& s) {
             s.to(1'000, kProgress, "tickprobe").to(4'000, kThread, "tickprobe");
         }),
         {1'000, 5'000},
         {{"tickprobe's progress output", 3'000}, {uncovered, 1'000}}},
        {"an NMI owns the time before its report",
         with([](Stream& s) { s.enter(1'000, "LOC").leave(2'000, "LOC").nmi(9'000, 4'000); }),
         {0, 10'000},
         {{uncovered, 5'000}, {"NMI", 4'000}, {"LOC", 1'000}}},
        {"a leave whose enter was lost is passed by",
         with([](Stream& s) { s.leave(2'000, "LOC").enter(3'000, "RES").leave(4'000, "RES"); }),
         {0, 10'000},
         {{uncovered, 9'000}, {"RES", 1'000}}},
        {"a source whose leave was lost ends at the next switch",
         with([](Stream& s) {
             s.enter(1'000, "LOC").to(2'000, 9, "ksoftirqd/3").to(3'000, kThread, "tickprobe");
         }),
         {0, 4'000},
         {{uncovered, 2'000}, {"LOC", 1'000}, {"ksoftirqd/3 (thread 9)", 1'000}}},
        {"only events without a duration: all uncovered",
         with([](Stream& s) { s.wakeup(3'000, 77); }),
         {0, 5'000},
         {{uncovered, 5'000}}},
        {"gaps under 1 µs are passed by",
         with([](Stream& s) { s.enter(100, "LOC").leave(200, "LOC"); }),
         {0, 999},
         {}},
    };
    for (const GapCase& c : cases) {
        SCOPED_TRACE(c.name);
        Stream stream = c.stream;
        Attribution attribution(setup(), stream.names);
        attribution.add(stream.events, std::vector<Window>{c.gap});
        const Attributed result = attribution.result();
        EXPECT_EQ(causes_of(result.gaps_1us), c.causes);
        std::uint64_t sum = 0;
        for (const auto& [name, ns] : c.causes) sum += ns;
        EXPECT_EQ(result.gaps_1us.lost_ns, sum);  // every nanosecond goes somewhere
    }
}

// The interrupts inside a task's stretch are a breakdown of its time, not an addition to it: the
// kworker holds 80'000 ns, and the 5'000 of LOC are listed under it. It stands first because the
// uncovered rest is only 20'000.
TEST(Attribution, ListsTheInterruptsInsideAnotherTasksStretchUnderIt) {
    Stream s;
    s.to(10'000, 211, "kworker/3:1").enter(20'000, "LOC").leave(25'000, "LOC");
    s.to(90'000, kThread, "tickprobe");
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{0, 100'000}});
    const Attributed result = attribution.result();
    const CauseShare& task = result.gaps_10us.causes.at(0);
    EXPECT_EQ(task.kind, CauseKind::task);
    ASSERT_EQ(task.within.size(), 1U);
    EXPECT_EQ(task.within[0], (std::pair<std::string, std::uint64_t>{"LOC", 5'000}));
}

// A kernel worker's work items are listed under it with their time, the
// interrupts inside them apart; a work item ends with its worker's stretch.
TEST(Attribution, ListsTheWorkItemsOfAKernelWorkerUnderIt) {
    Stream s;
    s.to(10'000, 211, "kworker/3:1").work(12'000, "work vmstat_update");
    s.enter(20'000, "LOC").leave(25'000, "LOC").work(40'000, "work lru_add_drain_per_cpu");
    s.to(50'000, kThread, "tickprobe").to(60'000, 211, "kworker/3:1");
    s.to(80'000, kThread, "tickprobe");
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{0, 55'000}, {58'000, 90'000}});
    const Attributed result = attribution.result();
    const CauseShare& task = result.gaps_10us.causes.at(0);
    EXPECT_EQ(task.name, "kworker/3:1 (process 211)");
    EXPECT_EQ(task.within, (Expected{{"work vmstat_update", 23'000},
                                     {"work lru_add_drain_per_cpu", 10'000},
                                     {"LOC", 5'000}}));
}

// Three gaps of 5, 30 and 0.5 µs. The class of 1 µs takes the first two, 35'000 ns together, and
// the class of 10 µs only the second, so a large gap counts in both. The shortest is in neither
// and is not among the largest either.
TEST(Attribution, CountsEachClassAndKeepsTheLargestGapsWithTheirMainCause) {
    Stream s;
    s.enter(1'000, "LOC").leave(2'000, "LOC");    // in the 5 µs gap
    s.enter(21'000, "RES").leave(22'000, "RES");  // in the 30 µs gap
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{0, 5'000}, {20'000, 50'000}, {60'000, 60'500}});
    const Attributed result = attribution.result();
    EXPECT_EQ(result.gaps_1us.gaps, 2U);
    EXPECT_EQ(result.gaps_1us.lost_ns, 35'000U);
    EXPECT_EQ(result.gaps_10us.gaps, 1U);
    EXPECT_EQ(causes_of(result.gaps_10us),
              (Expected{{"uncovered by any event", 29'000}, {"RES", 1'000}}));
    ASSERT_EQ(result.largest.size(), 2U);
    EXPECT_EQ(result.largest[0].gap_ns, 30'000U);
    // The main cause is the event with most time; the uncovered time stands beside it.
    EXPECT_EQ(result.largest[0].cause, "RES");
    EXPECT_EQ(result.largest[0].uncovered_ns, 29'000U);
    EXPECT_EQ(result.largest[1].cause, "LOC");
    EXPECT_EQ(result.largest[1].uncovered_ns, 4'000U);
    // Events are counted as fed, two enters and two leaves, not as sources.
    EXPECT_EQ(result.events, 4U);
}

// A gap in which the run was continued after a stop held its pause: all
// of it is the pause's, whatever ran on the CPU meanwhile (another task,
// the idle task, interrupts), and the kept window draws the pause around
// them; a gap without a continue is put down as ever.
TEST(Attribution, AGapThatHeldThePauseIsThePausesWhateverRanInIt) {
    Stream s;
    // The pause from 10 µs to 1 ms, continued at 900 µs: a busy task, then idle.
    s.to(20'000, 301, "stress-ng-cpu").enter(300'000, "LOC").leave(302'000, "LOC");
    s.to(500'000, 0, "swapper/3").to(990'000, kThread, "tickprobe");
    // A later gap of another task, with no continue in it.
    s.to(2'010'000, 301, "stress-ng-cpu").to(2'060'000, kThread, "tickprobe");
    AttributionSetup paused = setup();
    paused.paused_within = [](std::uint64_t start, std::uint64_t end) {
        return start <= 900'000 && 900'000 <= end;
    };
    Attribution attribution(paused, s.names);
    attribution.add(s.events, std::vector<Window>{{10'000, 1'000'000}, {2'000'000, 2'070'000}});
    const Attributed result = attribution.result();
    EXPECT_EQ(causes_of(result.gaps_10us),
              (Expected{{kPauseName, 990'000},
                        {"stress-ng-cpu (thread 301 of process 300 stress-ng)", 50'000},
                        {"uncovered by any event", 20'000}}));
    EXPECT_EQ(result.gaps_10us.causes.front().kind, CauseKind::own);
    EXPECT_EQ(result.gaps_10us.causes.front().key, "pause");
    ASSERT_EQ(result.largest.size(), 2U);
    EXPECT_EQ(result.largest[0].cause, kPauseName);
    const std::vector<TimelineSpan>& spans = result.largest[0].timeline.spans;
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans[0].name, kPauseName);
    EXPECT_EQ(spans[0].length_ns, 990'000U);
    EXPECT_EQ(spans[0].depth, 0);
    EXPECT_TRUE(std::ranges::all_of(spans.begin() + 1, spans.end(),
                                    [](const TimelineSpan& span) { return span.depth >= 1; }));
    EXPECT_TRUE(std::ranges::any_of(
        spans, [](const TimelineSpan& span) { return span.name.starts_with("stress-ng-cpu"); }));
    EXPECT_EQ(result.largest[1].cause, "stress-ng-cpu (thread 301 of process 300 stress-ng)");
}

// Results must not depend on how the stream is cut into calls of add(), provided that events and
// windows are cut at the same time and fed in order.
TEST(Attribution, FedInPiecesGivesWhatTheWholeGives) {
    Stream s;
    // Twenty rounds of 50 µs. Each has 3'000 ns of LOC in its first window, and 6'000 of the
    // kworker in its second. The windows last 5'000 and 11'000 ns, so 2'000 and 5'000 stay
    // uncovered, which makes 140'000 over the twenty rounds.
    for (std::uint64_t t = 0; t < 1'000'000; t += 50'000) {
        s.enter(t + 1'000, "LOC").leave(t + 4'000, "LOC");
        s.to(t + 20'000, 211, "kworker/3:1").to(t + 26'000, kThread, "tickprobe");
    }
    std::vector<Window> gaps;
    for (std::uint64_t t = 0; t < 1'000'000; t += 50'000) {
        gaps.push_back({t, t + 5'000});
        gaps.push_back({t + 19'000, t + 30'000});
    }
    Attribution whole(setup(), s.names);
    whole.add(s.events, gaps);
    Attribution pieces(setup(), s.names);
    // Cut at 500 µs: the events before it, then the rest.
    const std::span<const TraceEvent> events = s.events;
    const std::span<const Window> windows = gaps;
    // The index of the first event at or after the cut: 40, as ten rounds of four events come
    // before it. The windows are cut at index 20 by the same time. The last window before the cut
    // ends at 480'000, so none straddles it.
    const auto cut_event = static_cast<std::size_t>(
        std::ranges::find_if(events, [](const TraceEvent& e) { return e.time_ns >= 500'000; }) -
        events.begin());
    const auto cut_gap = static_cast<std::size_t>(
        std::ranges::find_if(windows, [](const Window& w) { return w.start_ns >= 500'000; }) -
        windows.begin());
    pieces.add(events.first(cut_event), windows.first(cut_gap));
    pieces.add(events.subspan(cut_event), windows.subspan(cut_gap));
    EXPECT_EQ(causes_of(pieces.result().gaps_1us), causes_of(whole.result().gaps_1us));
    EXPECT_EQ(causes_of(whole.result().gaps_1us), (Expected{{"uncovered by any event", 140'000},
                                                            {"kworker/3:1 (process 211)", 120'000},
                                                            {"LOC", 60'000}}));
}

// A wake-up due at 100 µs: the thread sleeps, its timer fires late at 150
// µs and wakes it, another task runs first with an interrupt inside it.
Stream late_wakeup_behind_another_task() {
    // Ends without the switch back to the measuring thread. One test adds it and the other leaves
    // it out, so both share the same history up to 157'000.
    Stream s;
    s.to(50'000, 0, "swapper/3");  // the thread sleeps
    s.enter(150'000, "LOC").enter(150'500, "hrtimer hrtimer_wakeup");
    s.wakeup(151'000, kThread);
    s.leave(151'500, "hrtimer hrtimer_wakeup").leave(152'000, "LOC");
    s.to(155'000, 300, "stress-ng");  // another task first
    s.enter(156'000, "RES").leave(157'000, "RES");
    return s;
}

TEST(Attribution, SplitsALateWakeupIntoTimerDelayOwnHandlingIdleWaitAndReturn) {
    Stream s = late_wakeup_behind_another_task();
    s.to(160'000, kThread, "tickprobe");
    Attribution attribution(setup(), s.names);
    // The third field set to true marks a window as a wake-up: its start is when the wake-up was
    // due, its end when the thread saw it.
    attribution.add(s.events,
                    std::vector<Window>{{100'000, 170'000, true}, {200'000, 205'000, true}});
    const WakeupCauses w = attribution.result().wakeups;
    EXPECT_EQ(w.late, 1U);  // 5 µs is on time
    EXPECT_EQ(w.lost_ns, 70'000U);
    // From the due time, 100'000, to the timer's interrupt at 150'000. The interrupt that does the
    // waking then counts as own_timer_ns for its whole 2'000, the part after the wake-up included.
    EXPECT_EQ(w.timer_delay_ns, 50'000U);
    EXPECT_EQ(w.own_timer_ns, 2'000U);
    // The idle task still current after the wake-up: leaving idle, not a wait.
    EXPECT_EQ(w.leaving_idle_ns, 3'000U);
    // The other task holds the CPU from 155'000 to 160'000, and the 1'000 ns of RES inside it go
    // to interrupts_ns. Here interrupts are taken off the task, unlike in the gap causes, so that
    // the parts do not overlap.
    EXPECT_EQ(w.run_queue_ns, 4'000U);
    EXPECT_EQ(w.interrupts_ns, 1'000U);
    EXPECT_EQ(w.return_ns, 10'000U);
    // The parts must add up to the latency exactly. A new part has to take its time from another
    // one, or this sum breaks.
    EXPECT_EQ(w.timer_delay_ns + w.own_timer_ns + w.leaving_idle_ns + w.run_queue_ns +
                  w.interrupts_ns + w.return_ns,
              w.lost_ns);
    ASSERT_EQ(w.ran_instead.size(), 1U);
    EXPECT_EQ(w.ran_instead[0].name, "stress-ng (process 300)");
    EXPECT_EQ(w.ran_instead[0].ns, 4'000U);
    ASSERT_EQ(w.interrupts.size(), 1U);
    EXPECT_EQ(w.interrupts[0].name, "RES");
}

// The switch back to the thread lost (the kernel dropped it): the task last
// seen holds the CPU to the window's end, no return is made up, the parts
// still add up to the latency, and the kept window has no time it ran.
TEST(Attribution, ALateWakeupWhoseSwitchBackWasLostEndsWithWhatRanLast) {
    Stream s = late_wakeup_behind_another_task();
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{100'000, 170'000, true}});
    const Attributed result = attribution.result();
    const WakeupCauses& w = result.wakeups;
    EXPECT_EQ(w.lost_ns, 70'000U);
    EXPECT_EQ(w.timer_delay_ns, 50'000U);
    EXPECT_EQ(w.own_timer_ns, 2'000U);
    EXPECT_EQ(w.leaving_idle_ns, 3'000U);
    // The stress-ng stretch now runs from 155'000 to the window's end at 170'000, less the 1'000
    // ns of RES. The 10'000 that were the return in the full stream end up here.
    EXPECT_EQ(w.run_queue_ns, 14'000U);
    EXPECT_EQ(w.interrupts_ns, 1'000U);
    EXPECT_EQ(w.return_ns, 0U);
    ASSERT_EQ(result.latest.size(), 1U);
    // Counted from the window's start: the wake-up at 151'000 less 100'000.
    EXPECT_EQ(result.latest[0].woken_ns, 51'000U);
    EXPECT_FALSE(result.latest[0].ran_ns.has_value());
}

// The thread's switch away lost: it is still current when its timer wakes
// it, so no switch to it is seen. Its time after the handling is its way
// back, and the parts still add up to the latency.
TEST(Attribution, ALateWakeupOfAThreadSeenRunningThroughoutIsItsWayBack) {
    Stream s;
    s.to(50'000, kThread, "tickprobe");  // the switch away, when it slept, is lost
    s.enter(150'000, "LOC").enter(150'500, "hrtimer hrtimer_wakeup");
    s.wakeup(151'000, kThread);
    s.leave(151'500, "hrtimer hrtimer_wakeup").leave(152'000, "LOC");
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{100'000, 170'000, true}});
    const WakeupCauses w = attribution.result().wakeups;
    EXPECT_EQ(w.lost_ns, 70'000U);
    EXPECT_EQ(w.return_ns, 18'000U);
    EXPECT_EQ(w.timer_delay_ns + w.own_timer_ns + w.leaving_idle_ns + w.run_queue_ns +
                  w.interrupts_ns + w.return_ns,
              w.lost_ns);
}

// With no other task between the wake-up and the switch, the time from the interrupt's end at
// 142'000 to 170'000 is leaving idle. The idle task is still current then, but must not be listed
// as having run instead of the thread.
TEST(Attribution, AnIdleCpusLateWakeupIsLeavingIdle) {
    Stream s;
    s.to(50'000, 0, "swapper/3");
    s.enter(140'000, "LOC").enter(140'500, "hrtimer hrtimer_wakeup");
    s.wakeup(141'000, kThread);
    s.leave(141'500, "hrtimer hrtimer_wakeup").leave(142'000, "LOC");
    s.to(170'000, kThread, "tickprobe");
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{100'000, 175'000, true}});
    const WakeupCauses w = attribution.result().wakeups;
    EXPECT_EQ(w.leaving_idle_ns, 28'000U);
    EXPECT_EQ(w.run_queue_ns, 0U);
    EXPECT_TRUE(w.ran_instead.empty());
}

TEST(Attribution, KeysHoldWithoutIds) {
    Stream s;
    s.to(1'000, 211, "kworker/3:1").to(2'000, 501, "tp-trace").to(3'000, kThread, "tickprobe");
    s.enter(4'000, "LOC").leave(5'000, "LOC");
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{1'000, 8'000}, {20'000, 40'000}});
    std::vector<std::pair<std::string, std::string>> keys;
    for (const CauseShare& c : attribution.result().gaps_1us.causes)
        keys.emplace_back(c.name, c.key);
    EXPECT_EQ(keys, (std::vector<std::pair<std::string, std::string>>{
                        {"outside", "outside"},
                        {"uncovered by any event", "uncovered"},
                        {"LOC", "LOC"},
                        {"another tickprobe run (pid 500)", "another tickprobe run"},
                        {"kworker/3:1 (process 211)", "kworker/3:*"}}));
}

TEST(Attribution, TheTicksSpanBesideTheUncoveredTimeOfItsGaps) {
    Stream s;
    for (const std::uint64_t span : {1'000, 2'000, 3'000}) {
        // The span also sets the time base, 100'000, 200'000 and 300'000, so the three windows lie
        // well apart and the events stay in time order.
        const std::uint64_t t = span * 100;
        s.enter(t + 1'000, "LOC").enter(t + 1'100, "hrtimer tick_nohz_handler");
        s.leave(t + 1'100 + span, "hrtimer tick_nohz_handler").leave(t + 1'200 + span, "LOC");
    }
    std::vector<Window> gaps;
    for (const std::uint64_t span : {1'000, 2'000, 3'000}) {
        gaps.push_back({span * 100, span * 100 + 10'000});
    }
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, gaps);
    const Attributed result = attribution.result();
    ASSERT_TRUE(result.tick.has_value());
    const TickCost tick = result.tick.value_or(TickCost{});
    EXPECT_EQ(tick.name, "hrtimer tick_nohz_handler");
    EXPECT_EQ(tick.gaps, 3U);
    EXPECT_EQ(tick.min_ns, 1'000U);
    // The median is compared within 1%, which leaves room for an approximate quantile. The minimum
    // and maximum are expected to be exact.
    EXPECT_NEAR(static_cast<double>(tick.p50_ns), 2'000.0, 20.0);
    EXPECT_EQ(tick.max_ns, 3'000U);
    // Each 10 µs gap: the span, 200 ns of LOC around it, and the rest uncovered.
    EXPECT_EQ(tick.uncovered_ns, 3 * 10'000U - 6'000U - 600U);
}

// The uncovered time of a gap goes, beside the uncovered line, to the task
// or interrupt that owns the gap: not to a minor cause, nor where no event
// was seen.
TEST(Attribution, AGapsUncoveredTimeIsOwnedByItsMainCause) {
    Stream s;
    // Gap 1: a kworker's 6 µs, 4 µs uncovered. Gap 2: LOC's 1 µs, 9 µs uncovered.
    s.to(1'000, 211, "kworker/3:1").to(7'000, kThread, "tickprobe");
    s.enter(21'000, "LOC").leave(22'000, "LOC");
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{0, 10'000}, {20'000, 30'000}, {40'000, 50'000}});
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> owned;  // ns, uncovered
    for (const CauseShare& c : attribution.result().gaps_10us.causes) {
        owned[c.key] = {c.ns, c.owned_uncovered_ns};
    }
    EXPECT_EQ(owned["kworker/3:*"], (std::pair<std::uint64_t, std::uint64_t>{6'000, 4'000}));
    EXPECT_EQ(owned["LOC"], (std::pair<std::uint64_t, std::uint64_t>{1'000, 9'000}));
    EXPECT_EQ(owned["uncovered"], (std::pair<std::uint64_t, std::uint64_t>{13'000, 0}));
    EXPECT_EQ(owned["outside"], (std::pair<std::uint64_t, std::uint64_t>{10'000, 0}));
}

// The switch to the idle task lies before the window and does not count as an event in it, even
// though that task is still current. The whole 30'000 ns therefore go outside.
TEST(Attribution, ALateWakeupWithoutAnyEventIsTimeOutsideTheKernel) {
    Stream s;
    s.to(50'000, 0, "swapper/3");
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{100'000, 130'000, true}});
    EXPECT_EQ(attribution.result().wakeups.outside_ns, 30'000U);
}

// A kept window's spans as (offset, length, kind, name, depth), in order.
using Spans = std::vector<std::tuple<std::uint64_t, std::uint64_t, CauseKind, std::string, int>>;

// Keeps the timeline's order, so a comparison also checks that a parent comes before what is
// nested in it.
Spans spans_of(const Timeline& timeline) {
    Spans out;
    for (const TimelineSpan& s : timeline.spans) {
        out.emplace_back(s.offset_ns, s.length_ns, s.kind, s.name, s.depth);
    }
    return out;
}

TEST(Attribution, KeepsEachLargeGapsWindowAsATimelineOfItsSpans) {
    using enum CauseKind;
    const auto with = [](auto build) {
        Stream s;
        build(s);
        return s;
    };
    const struct {
        const char* name;
        Stream stream;
        Spans spans;
    } cases[] = {
        {"nested",
         with([](Stream& s) {
             s.enter(12'000, "softirq TIMER").enter(13'000, "LOC").leave(14'000, "LOC");
             s.leave(18'000, "softirq TIMER");
         }),
         {{0, 2'000, uncovered, "uncovered by any event", 0},
          {2'000, 6'000, interrupt, "softirq TIMER", 0},
          {3'000, 1'000, interrupt, "LOC", 1},
          {8'000, 2'000, uncovered, "uncovered by any event", 0}}},
        {"straddling the start",
         with([](Stream& s) { s.enter(9'000, "LOC").leave(13'000, "LOC"); }),
         {{0, 3'000, interrupt, "LOC", 0}, {3'000, 7'000, uncovered, "uncovered by any event", 0}}},
        {"straddling the end",
         with([](Stream& s) { s.enter(15'000, "LOC").leave(21'000, "LOC"); }),
         {{0, 5'000, uncovered, "uncovered by any event", 0}, {5'000, 5'000, interrupt, "LOC", 0}}},
        {"no event", Stream{}, {{0, 10'000, outside, "outside", 0}}},
        {"a task with an interrupt inside",
         with([](Stream& s) {
             s.to(11'000, 211, "kworker/3:1").enter(12'000, "LOC").leave(13'000, "LOC");
             s.to(19'000, kThread, "tickprobe");
         }),
         {{0, 1'000, uncovered, "uncovered by any event", 0},
          {1'000, 8'000, task, "kworker/3:1 (process 211)", 0},
          {2'000, 1'000, interrupt, "LOC", 1},
          {9'000, 1'000, uncovered, "uncovered by any event", 0}}},
        {"an NMI, reported as it ended",
         with([](Stream& s) { s.nmi(16'000, 2'000); }),
         {{0, 4'000, uncovered, "uncovered by any event", 0},
          {4'000, 2'000, interrupt, "NMI", 0},
          {6'000, 4'000, uncovered, "uncovered by any event", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attribution attribution(setup(), const_cast<NameTable&>(c.stream.names));
        attribution.add(c.stream.events, std::vector<Window>{{10'000, 20'000}});
        const Attributed result = attribution.result();
        ASSERT_EQ(result.largest.size(), 1U);
        EXPECT_EQ(spans_of(result.largest[0].timeline), c.spans);
        EXPECT_EQ(result.largest[0].timeline.dropped, 0U);
    }
}

TEST(Attribution, AWindowOfManyEventsKeepsItsLongestSpans) {
    Stream s;
    // 250 interrupts of 10 ns, then one of 2 µs.
    for (std::uint64_t k = 0; k < 250; ++k) {
        // The interrupts start 30 ns apart, which leaves 20 ns uncovered between neighbours. The
        // last ends at 17'480, well before LOC at 18'000.
        const std::uint64_t t = 10'000 + k * 30;
        s.enter(t, "RES").leave(t + 10, "RES");
    }
    s.enter(18'000, "LOC").leave(20'000, "LOC");
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, std::vector<Window>{{10'000, 30'000}});
    const Attributed result = attribution.result();
    const Timeline& kept = result.largest.at(0).timeline;
    EXPECT_EQ(kept.events, 502U);
    // There are 502 spans, so the limit has to cut some. The sum below holds because nothing is
    // nested: kept and dropped lengths together make up the whole window.
    ASSERT_EQ(kept.spans.size(), Timeline::kMostSpans);
    // The interrupts, and the uncovered stretches between and after them.
    EXPECT_EQ(kept.spans.size() + kept.dropped, 251U + 251U);
    // Spans are picked by length but must come back in time order, so the choice has to be
    // followed by a sort by offset.
    EXPECT_TRUE(std::ranges::is_sorted(kept.spans, {}, &TimelineSpan::offset_ns));
    EXPECT_TRUE(std::ranges::any_of(kept.spans, [](const TimelineSpan& span) {
        return span.name == "LOC" && span.length_ns == 2'000;
    }));
    EXPECT_EQ(
        kept.dropped_ns +
            [&] {
                std::uint64_t sum = 0;
                for (const TimelineSpan& span : kept.spans) sum += span.length_ns;
                return sum;
            }(),
        20'000U);
}

// Twelve windows of each kind compete for ten places, so the two smallest of each must go: gaps of
// 1 and 2 µs, latencies of 11 and 12. The kinds are ranked apart; in one common list the longer
// wake-ups would push out gaps.
TEST(Attribution, KeepsTheTenLargestGapsAndTheTenLatestWakeupsWithTheirWindows) {
    Stream s;
    std::vector<Window> windows;
    // Gaps of 1 to 12 µs, each with its own interrupt; then late wake-ups of 11 to 22 µs.
    for (std::uint64_t k = 1; k <= 12; ++k) {
        const std::uint64_t t = k * 100'000;
        s.enter(t + 100, "LOC").leave(t + 200, "LOC");
        windows.push_back({t, t + k * 1'000});
    }
    for (std::uint64_t k = 1; k <= 12; ++k) {
        // Starts after the last gap window, which ends at 1'212'000, so events and windows both
        // stay in time order.
        const std::uint64_t t = 2'000'000 + k * 100'000;
        s.wakeup(t + 5'000, kThread).to(t + 6'000, kThread, "tickprobe");
        windows.push_back({t, t + 10'000 + k * 1'000, true});
    }
    Attribution attribution(setup(), s.names);
    attribution.add(s.events, windows);
    const Attributed result = attribution.result();
    ASSERT_EQ(result.largest.size(), kKeptWindows);
    EXPECT_EQ(result.largest.front().gap_ns, 12'000U);
    EXPECT_EQ(result.largest.back().gap_ns, 3'000U);
    for (const AttributedGap& g : result.largest) {
        EXPECT_EQ(g.timeline.events, 2U);
        // Index 1, because the first span is the uncovered 100 ns before the interrupt.
        EXPECT_EQ(spans_of(g.timeline)[1],
                  std::make_tuple(std::uint64_t{100}, std::uint64_t{100}, CauseKind::interrupt,
                                  std::string("LOC"), 0));
    }
    ASSERT_EQ(result.latest.size(), kKeptWindows);
    EXPECT_EQ(result.latest.front().latency_ns, 22'000U);
    EXPECT_EQ(result.latest.back().latency_ns, 13'000U);
    EXPECT_EQ(result.latest.front().woken_ns, 5'000U);
    // ran_ns is optional, and comparing it with a number also fails when it is empty.
    EXPECT_EQ(result.latest.front().ran_ns, 6'000U);
}

}  // namespace
}  // namespace tickprobe
