#include "probe/measure/attribution.hpp"

#include <algorithm>
#include <limits>
#include <ranges>

namespace tickprobe {

namespace {

// Stands where owner() would give a name id, for time that no event accounts for. It is no entry
// of the name table, so it has to be swapped for outside_name_ or uncovered_name_ before a name is
// looked up.
constexpr std::uint32_t kUncovered = std::numeric_limits<std::uint32_t>::max();
// How many interrupts shares() lists under a task; the tallies themselves hold them all.
constexpr std::size_t kWithin = 3;
constexpr std::size_t kMostSlices = 4096;                  // the slices of a run's causes, at most
constexpr std::string_view kTickPrefix = "hrtimer tick_";  // tick_nohz_handler, tick_sched_timer

// Sums by source, so that an interrupt that hits the same task many times stays one entry.
void add_within(std::vector<std::pair<std::uint32_t, std::uint64_t>>& within, std::uint32_t name,
                std::uint64_t ns) {
    const auto found =
        std::ranges::find(within, name, &std::pair<std::uint32_t, std::uint64_t>::first);
    if (found != within.end()) {
        found->second += ns;
    } else {
        within.emplace_back(name, ns);
    }
}

// Puts `item` among the kept, replacing the smallest by `size` when all
// places are taken.
template <typename T>
void keep_largest(std::vector<T>& kept, T item, std::uint64_t T::*size) {
    // On equal sizes the one already kept stays, so the earlier window wins a tie.
    if (kept.size() < kKeptWindows) {
        kept.push_back(std::move(item));
    } else if (const auto smallest = std::ranges::min_element(kept, {}, size);
               (*smallest).*size < item.*size) {
        *smallest = std::move(item);
    }
}

// Foretells, before a window is walked, whether keep_largest() would take it. Both compare
// strictly and have to agree: otherwise a window's spans would be followed for nothing, or a
// window that belongs among the largest would be passed over.
template <typename T>
bool has_room(const std::vector<T>& kept, std::uint64_t length, std::uint64_t T::*size) {
    return kept.size() < kKeptWindows ||
           std::ranges::any_of(kept, [&](const T& k) { return k.*size < length; });
}

}  // namespace

Attribution::Attribution(AttributionSetup setup, NameTable& names)
    : setup_(std::move(setup)),
      names_(names),
      outside_name_(names.id(kOutsideName, "outside")),
      uncovered_name_(names.id("uncovered by any event", "uncovered")),
      pause_name_(names.id(kPauseName, "pause")),
      running_(setup_.thread),
      running_name_(names.id("tickprobe")) {
    for (const auto& [tid, role] : setup_.own_threads) {
        own_names_.push_back(names.id(role));
    }
    totals_1us_.threshold_ns = 1'000;
    totals_10us_.threshold_ns = 10'000;
}

// Finds or creates the entry of a cause. The reference points into a vector and holds only until
// the next call that adds an entry to the same tallies.
Attribution::Tally& Attribution::tally(Tallies& tallies, CauseKey key) {
    const auto found = std::ranges::find(tallies, key, &std::pair<CauseKey, Tally>::first);
    if (found != tallies.end()) {
        return found->second;
    }
    return tallies.emplace_back(key, Tally{}).second;
}

void Attribution::apply(const TraceEvent& event) {
    ++events_;
    switch (event.kind) {
        case EventKind::enter: stack_.emplace_back(event.name, event.time_ns); break;
        case EventKind::leave: {
            // The innermost source of that name ends, and with it any whose end was lost.
            const auto found =
                std::ranges::find_if(std::views::reverse(stack_),
                                     [&](const auto& open) { return open.first == event.name; });
            if (found != stack_.rend()) {
                stack_.erase(std::next(found).base(), stack_.end());
                if (stack_.empty() && thread_woken_ns_ != 0 && own_until_ns_ < thread_woken_ns_) {
                    own_until_ns_ = event.time_ns;  // the source that woke the thread ended
                }
            }
            break;
        }
        case EventKind::switch_to:
            // A switch happens in a task's context: nothing can be in progress.
            stack_.clear();
            running_ = event.pid;
            running_name_ = event.name;
            work_ = -1;
            if (event.pid == setup_.thread) {
                thread_switched_in_ns_ = event.time_ns;
            }
            break;
        case EventKind::wakeup:
            if (event.pid == setup_.thread) {
                thread_woken_ns_ = event.time_ns;
                woken_context_ns_ = stack_.empty() ? event.time_ns : stack_.front().second;
                own_until_ns_ = stack_.empty() ? event.time_ns : 0;
            }
            break;
        case EventKind::work: work_ = event.name; break;
        case EventKind::nmi:
        case EventKind::migrate: break;
    }
}

// Walks events and windows with one shared index, so each event is applied once. An event at a
// window's start falls inside it, one at its end after it.
void Attribution::add(std::span<const TraceEvent> events, std::span<const Window> windows) {
    std::size_t i = 0;
    const auto ours = [&](const TraceEvent& event) { return event.cpu == setup_.cpu; };
    for (const Window& window : windows) {
        for (; i < events.size() && events[i].time_ns < window.start_ns; ++i) {
            if (ours(events[i])) apply(events[i]);
        }
        segments_.clear();
        nmis_.clear();
        window_events_ = 0;
        // Cleared after the earlier events were applied, so that a wake-up or switch from before
        // the window is not mistaken for the one it is about. The running task and the stack carry
        // over on purpose.
        thread_woken_ns_ = 0;
        thread_switched_in_ns_ = 0;
        own_until_ns_ = 0;
        // Decided before the walk, because spans can only be followed while the events pass.
        keeping_ = keeps(window);
        if (keeping_) {
            open_.clear();
            spans_.clear();
            // Opens spans for what was already in progress, counted from the window's start rather
            // than from its real beginning.
            follow(window.start_ns);
        }
        std::uint64_t from = window.start_ns;
        for (; i < events.size() && events[i].time_ns < window.end_ns; ++i) {
            const TraceEvent& event = events[i];
            if (!ours(event)) continue;
            cut(from, event.time_ns);
            from = event.time_ns;
            ++window_events_;
            if (event.kind == EventKind::nmi) {
                nmis_.push_back(event);
            }
            apply(event);
            if (keeping_) follow(event.time_ns);
        }
        // The last segment reaches the window's end, so the segments cover the window without a
        // hole. mark_nmis() comes next, as it needs them all and the tallies need its result.
        cut(from, window.end_ns);
        mark_nmis();
        if (keeping_) close_spans(0, window.end_ns);
        if (window.wakeup) {
            wakeup_window(window);
        } else {
            gap_window(window);
        }
    }
    // Brings the state up to the end of this piece, for the first window of the next one.
    for (; i < events.size(); ++i) {
        if (ours(events[i])) apply(events[i]);
    }
}

// Ends a segment of the window at `end_ns`, owned by the CPU's state now.
void Attribution::cut(std::uint64_t start_ns, std::uint64_t end_ns) {
    if (end_ns <= start_ns) {
        return;
    }
    segments_.push_back({start_ns, end_ns, running_, running_name_,
                         stack_.empty() ? -1 : static_cast<std::int64_t>(stack_.back().first),
                         work_});
}

// An NMI is reported when it ends: the time it took before that is its own,
// whatever the segments said.
void Attribution::mark_nmis() {
    for (const TraceEvent& nmi : nmis_) {
        const std::uint64_t from = nmi.time_ns - std::min(nmi.duration_ns, nmi.time_ns);
        std::vector<Segment> marked;
        marked.reserve(segments_.size() + 2);
        for (const Segment& s : segments_) {
            if (s.end_ns <= from || s.start_ns >= nmi.time_ns) {
                marked.push_back(s);
                continue;
            }
            if (s.start_ns < from) {
                marked.push_back({s.start_ns, from, s.running, s.task, s.context, s.work});
            }
            marked.push_back({std::max(s.start_ns, from), std::min(s.end_ns, nmi.time_ns),
                              setup_.thread, s.task, static_cast<std::int64_t>(nmi.name), -1});
            if (s.end_ns > nmi.time_ns) {
                marked.push_back({nmi.time_ns, s.end_ns, s.running, s.task, s.context, s.work});
            }
        }
        segments_ = std::move(marked);
    }
}

// Applies the same lower limits as gap_window() and wakeup_window(), which return early on shorter
// windows.
bool Attribution::keeps(const Window& window) const {
    const std::uint64_t length = window.end_ns - window.start_ns;
    if (window.wakeup) {
        return length > kLateWakeupNs && has_room(latest_, length, &AttributedWakeup::latency_ns);
    }
    return length >= totals_1us_.threshold_ns && has_room(largest_, length, &AttributedGap::gap_ns);
}

void Attribution::follow(std::uint64_t now) {
    std::size_t level = 0;
    const auto want = [&](CauseKind kind, std::uint32_t name, std::uint64_t since) {
        if (level < open_.size() && open_[level].kind == kind && open_[level].name == name &&
            open_[level].since == since) {
            ++level;
            return;
        }
        close_spans(level, now);
        open_.push_back({kind, name, since, now});
        ++level;
    };
    if (running_ != setup_.thread) {
        const CauseKey task = owner({now, now, running_, running_name_, -1, work_});
        want(task.first, task.second, 0);
    }
    for (const auto& [name, since] : stack_) want(CauseKind::interrupt, name, since);
    close_spans(level, now);
}

// Ends spans from the innermost outwards, so that the index in open_ is still the span's depth.
// Spans of no length are dropped.
void Attribution::close_spans(std::size_t from_level, std::uint64_t now) {
    while (open_.size() > from_level) {
        const OpenSpan& open = open_.back();
        if (now > open.from) {
            spans_.push_back(
                {open.from, now, open.kind, open.name, static_cast<int>(open_.size() - 1)});
        }
        open_.pop_back();
    }
}

// Works on a copy of spans_, as the depth of each NMI is taken from the spans that were followed.
// Must run after mark_nmis(), whose segments show which time is uncovered.
Timeline Attribution::timeline(const Window& window) {
    Timeline out;
    out.events = window_events_;
    std::vector<RawSpan> spans = spans_;
    for (const TraceEvent& nmi : nmis_) {
        const std::uint64_t from =
            std::max(window.start_ns, nmi.time_ns - std::min(nmi.duration_ns, nmi.time_ns));
        // An NMI lies one level below the deepest span it overlaps. Over an interrupt of depth 1
        // inside a task it gets depth 2; over nothing it stays at 0.
        int depth = 0;
        for (const RawSpan& s : spans_) {
            if (s.start_ns < nmi.time_ns && s.end_ns > from) depth = std::max(depth, s.depth + 1);
        }
        if (nmi.time_ns > from)
            spans.push_back({from, nmi.time_ns, CauseKind::interrupt, nmi.name, depth});
    }
    if (window_events_ == 0) {
        spans.push_back({window.start_ns, window.end_ns, CauseKind::outside, outside_name_, 0});
    } else {
        for (const Segment& s : segments_) {
            if (owner(s).second != kUncovered) continue;
            // Events that change nothing visible still cut segments; neighbouring uncovered ones
            // are joined back into one span.
            if (!spans.empty() && spans.back().kind == CauseKind::uncovered &&
                spans.back().end_ns == s.start_ns) {
                spans.back().end_ns = s.end_ns;
            } else {
                spans.push_back({s.start_ns, s.end_ns, CauseKind::uncovered, uncovered_name_, 0});
            }
        }
    }
    if (spans.size() > Timeline::kMostSpans) {
        // The longest are kept; ties go to the earlier.
        const auto longer = [](const RawSpan& a, const RawSpan& b) {
            const std::uint64_t la = a.end_ns - a.start_ns;
            const std::uint64_t lb = b.end_ns - b.start_ns;
            return la != lb ? la > lb : a.start_ns < b.start_ns;
        };
        // Only the split at kMostSpans matters here, not a full order: of 70 spans the 64 longest
        // go to the front, and the other 6 are added to the dropped count and time.
        std::ranges::nth_element(spans, spans.begin() + Timeline::kMostSpans, longer);
        for (auto it = spans.begin() + Timeline::kMostSpans; it != spans.end(); ++it) {
            ++out.dropped;
            out.dropped_ns += it->end_ns - it->start_ns;
        }
        spans.resize(Timeline::kMostSpans);
    }
    // At equal starts the outer span comes first, so a reader meets a task before the interrupt
    // inside it.
    std::ranges::sort(spans, [](const RawSpan& a, const RawSpan& b) {
        return a.start_ns != b.start_ns ? a.start_ns < b.start_ns : a.depth < b.depth;
    });
    out.spans.reserve(spans.size());
    for (const RawSpan& s : spans) {
        out.spans.push_back({s.start_ns - window.start_ns, s.end_ns - s.start_ns, s.kind,
                             names_.name(s.name), s.depth});
    }
    return out;
}

// Remembers the name for each pair of thread and command, so process_of is asked once for each. A
// thread that changes its command name gets a new entry. Thread 0, the idle task, is never looked
// up.
std::uint32_t Attribution::task_id(int tid, std::uint32_t comm) {
    const auto [found, fresh] = task_names_.try_emplace({tid, comm}, 0);
    if (fresh) {
        const std::optional<ProcessInfo> process =
            tid != 0 && setup_.process_of ? setup_.process_of(tid) : std::nullopt;
        const TaskIdentity who = identify_task(names_.name(comm), tid, process, setup_.own_pid);
        found->second = names_.id(who.name, who.key);
    }
    return found->second;
}

// The first name with the prefix becomes the tick for the whole run, and later calls compare ids
// alone. Another name with the same prefix is then not counted as the tick.
bool Attribution::is_tick(std::uint32_t name) {
    if (tick_name_) return *tick_name_ == name;
    if (!names_.name(name).starts_with(kTickPrefix)) return false;
    tick_name_ = name;
    return true;
}

// Another task comes before any interrupt: an interrupt during its stretch counts as the task's
// time, and gap_window() lists it under the task besides. An interrupt is a cause of its own only
// while the measuring thread is current.
Attribution::CauseKey Attribution::owner(const Segment& segment) {
    if (segment.running != setup_.thread) {
        for (std::size_t k = 0; k < setup_.own_threads.size(); ++k) {
            if (setup_.own_threads[k].first == segment.running) {
                return {CauseKind::own, own_names_[k]};
            }
        }
        return {CauseKind::task, task_id(segment.running, segment.task)};
    }
    if (segment.context >= 0) {
        return {CauseKind::interrupt, static_cast<std::uint32_t>(segment.context)};
    }
    return {CauseKind::outside, kUncovered};
}

void Attribution::pause_window(const Window& window) {
    const std::uint64_t gap = window.end_ns - window.start_ns;
    GapParts parts;
    parts.keys = {{CauseKind::own, pause_name_}};
    parts.times = {gap};
    count_gap(window, parts, totals_1us_, gaps_1us_);
    count_gap(window, parts, totals_10us_, gaps_10us_);
    if (!keeping_) return;
    // The pause spans the window; what ran in it is drawn within it.
    Timeline drawn = timeline(window);
    for (TimelineSpan& s : drawn.spans) ++s.depth;
    if (drawn.spans.size() >= Timeline::kMostSpans) drawn.spans.pop_back();
    drawn.spans.insert(drawn.spans.begin(),
                       TimelineSpan{0, gap, CauseKind::own, names_.name(pause_name_), 0});
    keep_largest(
        largest_,
        AttributedGap{window.start_ns, gap, names_.name(pause_name_), gap, 0, std::move(drawn)},
        &AttributedGap::gap_ns);
}

void Attribution::gap_window(const Window& window) {
    const std::uint64_t gap = window.end_ns - window.start_ns;
    if (gap < totals_1us_.threshold_ns) {
        return;
    }
    if (setup_.paused_within && setup_.paused_within(window.start_ns, window.end_ns)) {
        pause_window(window);
        return;
    }
    GapParts parts;
    std::vector<CauseKey>& keys = parts.keys;
    std::vector<std::uint64_t>& times = parts.times;
    std::uint64_t& uncovered = parts.uncovered;
    std::uint64_t tick_ns = 0;
    const auto add = [&](CauseKey key, std::uint64_t ns) {
        const auto found = std::ranges::find(keys, key);
        if (found == keys.end()) {
            keys.push_back(key);
            times.push_back(ns);
        } else {
            times[static_cast<std::size_t>(found - keys.begin())] += ns;
        }
    };
    for (const Segment& s : segments_) {
        const CauseKey key = owner(s);
        const std::uint64_t ns = s.end_ns - s.start_ns;
        if (key.second == kUncovered) {
            uncovered += ns;
            continue;
        }
        add(key, ns);
        if (key.first == CauseKind::interrupt && is_tick(key.second)) tick_ns += ns;
        if (key.first == CauseKind::task && s.context >= 0) {
            parts.within.push_back({{key.second, static_cast<std::uint32_t>(s.context)}, ns});
        } else if (key.first == CauseKind::task && s.work >= 0) {
            // A kernel worker's time in its work item: what queued it.
            parts.within.push_back({{key.second, static_cast<std::uint32_t>(s.work)}, ns});
        }
    }
    // The main cause of the gap is the event or task with most time in it.
    const bool evented = !keys.empty();
    parts.main = static_cast<std::size_t>(std::ranges::max_element(times) - times.begin());
    if (window_events_ == 0 && keys.empty()) {
        add({CauseKind::outside, outside_name_}, uncovered);
    } else if (uncovered > 0) {
        add({CauseKind::uncovered, uncovered_name_}, uncovered);
    }
    if (tick_ns > 0) {
        tick_spans_.record(tick_ns);
        tick_uncovered_ns_ += uncovered;
    }
    // The uncovered time of a gap that a task's or an interrupt's events own.
    parts.owned = evented && window_events_ != 0 && uncovered > 0 &&
                  (keys[parts.main].first == CauseKind::task ||
                   keys[parts.main].first == CauseKind::interrupt);
    count_gap(window, parts, totals_1us_, gaps_1us_);
    count_gap(window, parts, totals_10us_, gaps_10us_);
    const std::size_t top = evented ? parts.main : 0;
    if (keeping_) {
        keep_largest(largest_,
                     AttributedGap{window.start_ns, gap, names_.name(keys[top].second), times[top],
                                   window_events_ == 0 ? 0 : uncovered, timeline(window)},
                     &AttributedGap::gap_ns);
    }
}

void Attribution::count_gap(const Window& window, const GapParts& parts, GapCauses& totals,
                            Tallies& tallies) {
    const std::uint64_t gap = window.end_ns - window.start_ns;
    if (gap < totals.threshold_ns) return;
    ++totals.gaps;
    totals.lost_ns += gap;
    const bool sliced =
        &totals == &totals_10us_ && setup_.slice_ns > 0 && window.start_ns >= setup_.origin_ns;
    const std::size_t slice =
        sliced ? std::min<std::uint64_t>((window.start_ns - setup_.origin_ns) / setup_.slice_ns,
                                         kMostSlices - 1)
               : 0;
    for (std::size_t k = 0; k < parts.keys.size(); ++k) {
        Tally& t = tally(tallies, parts.keys[k]);
        ++t.windows;
        t.ns += parts.times[k];
        t.largest_ns = std::max(t.largest_ns, parts.times[k]);
        if (sliced) {
            if (t.slices.size() <= slice) t.slices.resize(slice + 1, 0);
            t.slices[slice] += parts.times[k];
        }
    }
    for (const auto& [task_and_source, ns] : parts.within) {
        add_within(tally(tallies, {CauseKind::task, task_and_source.first}).within,
                   task_and_source.second, ns);
    }
    if (parts.owned) tally(tallies, parts.keys[parts.main]).owned_uncovered_ns += parts.uncovered;
}

void Attribution::keep_latest(const Window& window, std::uint64_t latency) {
    AttributedWakeup kept{window.start_ns, latency, std::nullopt, std::nullopt, timeline(window)};
    if (thread_woken_ns_ != 0) kept.woken_ns = thread_woken_ns_ - window.start_ns;
    if (thread_switched_in_ns_ >= std::max(thread_woken_ns_, window.start_ns) &&
        thread_switched_in_ns_ != 0) {
        kept.ran_ns = thread_switched_in_ns_ - window.start_ns;
    }
    keep_largest(latest_, std::move(kept), &AttributedWakeup::latency_ns);
}

void Attribution::wakeup_window(const Window& window) {
    const std::uint64_t latency = window.end_ns - window.start_ns;
    if (latency <= kLateWakeupNs) {
        return;
    }
    ++wakeups_.late;
    wakeups_.lost_ns += latency;
    if (keeping_) keep_latest(window, latency);
    if (window_events_ == 0) {
        wakeups_.outside_ns += latency;
        return;
    }
    // The stretches: until the timer's source began, its handling until that
    // source ended, the wait until the thread ran, and its way back to the
    // clock read.
    const std::uint64_t woken = thread_woken_ns_ != 0 ? thread_woken_ns_ : window.end_ns;
    const std::uint64_t expired =
        thread_woken_ns_ != 0 ? std::clamp(woken_context_ns_, window.start_ns, woken) : woken;
    const std::uint64_t handled =
        thread_woken_ns_ != 0 ? std::clamp(own_until_ns_, woken, window.end_ns) : woken;
    const std::uint64_t ran = thread_woken_ns_ != 0 && thread_switched_in_ns_ >= handled
                                  ? thread_switched_in_ns_
                                  : window.end_ns;
    std::vector<std::uint32_t> interrupt_names;
    std::vector<std::uint32_t> task_names;
    const auto piece = [&](const Segment& s, std::uint64_t from, std::uint64_t to) {
        from = std::max(from, s.start_ns);
        to = std::min(to, s.end_ns);
        return to > from ? to - from : 0;
    };
    for (const Segment& s : segments_) {
        const std::uint64_t before = piece(s, 0, expired);
        const std::uint64_t handling = piece(s, expired, handled);
        const std::uint64_t waiting = piece(s, handled, ran);
        const std::uint64_t after = piece(s, ran, window.end_ns);
        wakeups_.own_timer_ns += handling;
        const std::uint64_t rest = before + waiting + after;
        if (s.context >= 0) {
            wakeups_.interrupts_ns += rest;
            if (rest > 0) {
                Tally& t = tally(wakeup_interrupts_,
                                 {CauseKind::interrupt, static_cast<std::uint32_t>(s.context)});
                t.ns += rest;
                if (std::ranges::find(interrupt_names, static_cast<std::uint32_t>(s.context)) ==
                    interrupt_names.end()) {
                    interrupt_names.push_back(static_cast<std::uint32_t>(s.context));
                    ++t.windows;
                }
            }
            continue;
        }
        wakeups_.timer_delay_ns += before;
        wakeups_.return_ns += after;
        if (waiting > 0) {
            const CauseKey key = owner(s);
            if (key.second == kUncovered) {
                // The thread ran though no switch to it was seen: events were lost.
                wakeups_.return_ns += waiting;
                continue;
            }
            if (s.running == 0) {
                // The idle task was current with the thread woken: nothing
                // else was runnable, so the time is the CPU's leaving idle.
                wakeups_.leaving_idle_ns += waiting;
                continue;
            }
            wakeups_.run_queue_ns += waiting;
            Tally& t = tally(ran_instead_, key);
            t.ns += waiting;
            if (std::ranges::find(task_names, key.second) == task_names.end()) {
                task_names.push_back(key.second);
                ++t.windows;
            }
        }
    }
}

// Holds from the next segment on; time already tallied under the thread's task name stays there.
void Attribution::add_own_thread(int tid, const std::string& role) {
    setup_.own_threads.emplace_back(tid, role);
    own_names_.push_back(names_.id(role));
}

std::vector<CauseShare> Attribution::shares(const Tallies& tallies) const {
    std::vector<CauseShare> out;
    out.reserve(tallies.size());
    for (const auto& [key, t] : tallies) {
        CauseShare share{names_.name(key.second),
                         names_.key(key.second),
                         key.first,
                         t.windows,
                         t.ns,
                         t.largest_ns,
                         {},
                         t.slices};
        share.owned_uncovered_ns = t.owned_uncovered_ns;
        auto within = t.within;
        std::ranges::sort(within, [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        for (std::size_t k = 0; k < within.size() && k < kWithin; ++k) {
            share.within.emplace_back(names_.name(within[k].first), within[k].second);
        }
        out.push_back(std::move(share));
    }
    // Most time first; ties by name, so that the order never depends on the sort.
    std::ranges::sort(out, [](const CauseShare& a, const CauseShare& b) {
        return a.ns != b.ns ? a.ns > b.ns : a.name < b.name;
    });
    return out;
}

// Fills copies and leaves the running state untouched, so feeding may go on afterwards.
// lost_events is left at its default.
Attributed Attribution::result() const {
    Attributed out;
    out.gaps_1us = totals_1us_;
    out.gaps_1us.causes = shares(gaps_1us_);
    out.gaps_10us = totals_10us_;
    out.gaps_10us.origin_ns = setup_.origin_ns;
    out.gaps_10us.slice_ns = setup_.slice_ns;
    out.gaps_10us.causes = shares(gaps_10us_);
    // largest_ is in no useful order while feeding, as keep_largest() replaces entries in place.
    out.largest = largest_;
    std::ranges::sort(out.largest, [](const AttributedGap& a, const AttributedGap& b) {
        return a.gap_ns != b.gap_ns ? a.gap_ns > b.gap_ns : a.start_ns < b.start_ns;
    });
    if (tick_name_ && tick_spans_.count() > 0) {
        out.tick = TickCost{names_.name(*tick_name_),    tick_spans_.count(), tick_spans_.min(),
                            tick_spans_.percentile(0.5), tick_spans_.max(),   tick_uncovered_ns_};
    }
    out.latest = latest_;
    std::ranges::sort(out.latest, [](const AttributedWakeup& a, const AttributedWakeup& b) {
        return a.latency_ns != b.latency_ns ? a.latency_ns > b.latency_ns : a.start_ns < b.start_ns;
    });
    out.wakeups = wakeups_;
    out.wakeups.ran_instead = shares(ran_instead_);
    out.wakeups.interrupts = shares(wakeup_interrupts_);
    out.events = events_;
    return out;
}

}  // namespace tickprobe
