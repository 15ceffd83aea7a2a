// Phase 4: timer wake-ups. A periodic absolute sleep on CLOCK_MONOTONIC,
// with the latency of each wake-up (actual minus intended time), and plain
// relative 1 ms sleeps, which is what a 1 ms sleep check measures.
#pragma once

#include "common/error.hpp"
#include "probe/measure/distribution.hpp"
#include "probe/measure/stretches.hpp"
#include "probe/measure/time_bins.hpp"
#include "probe/measure/unit_counts.hpp"
#include "probe/measure/window_queue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace tickprobe {

// The real-time policy of the wake-up thread under --rt: SCHED_FIFO or
// SCHED_RR at a priority from 1 to 99.
struct RtPolicy {
    bool round_robin = false;
    int priority = 90;
};
// "SCHED_FIFO priority 90", "SCHED_RR priority 50".
std::string policy_text(const RtPolicy& policy);
// SCHED_FIFO or SCHED_RR.
int sched_policy(const RtPolicy& policy);

// How the wake-ups were asked for, the same on every CPU of a run.
struct WakeupSetup {
    std::uint64_t interval_ns = 0;
    bool rt = false;
    RtPolicy policy;  // in force when `rt`
};

struct WakeupResult {
    Distribution latencies;
    std::uint64_t missed_periods = 0;  // skipped because a wake-up came after their deadline
    std::uint64_t sleeps_1ms = 0;
    std::uint64_t sleeps_1ms_in_range = 0;  // measured within 0.5 to 2 ms
    std::uint64_t sleep_1ms_min_ns = 0;
    std::uint64_t sleep_1ms_max_ns = 0;
    std::uint64_t duration_ns = 0;
    std::uint64_t migrations = 0;
    TimeBins heat;        // the latest wake-up in each stretch
    Stretches stretches;  // the periodic wake-ups' figures stretch by stretch
    UnitCounts per_us;    // the periodic wake-ups' latencies µs by µs, when asked for
};

// What the wake-up phase is asked to do on one CPU.
struct WakeupPlan {
    std::chrono::nanoseconds duration{};
    std::chrono::microseconds interval{1000};
    bool rt = false;
    RtPolicy policy;  // in force when `rt`
    int cpu = 0;
    std::uint64_t break_ns = 0;  // a later wake-up stops the run there (0: none)
    std::size_t us_buckets = 0;  // of WakeupResult::per_us (0: none kept)
};

// What one periodic wake-up gives: its latency, actual minus intended time
// (0 for a wake-up that came early or on time), and the next deadline, the
// first period after the wake-up, so that a late wake-up skips every period
// it has already missed instead of sleeping into the past.
struct WakeupStep {
    std::uint64_t latency_ns = 0;
    std::uint64_t next_deadline_ns = 0;
    std::uint64_t missed = 0;  // periods whose deadline passed before the wake-up
};
WakeupStep after_wakeup(std::uint64_t deadline_ns, std::uint64_t woke_ns,
                        std::uint64_t interval_ns);

// A 1 ms sleep measured within a factor of two: 0.5 ms to 2 ms, both included.
bool sleep_1ms_in_range(std::uint64_t measured_ns);

// How many 1 ms sleeps a phase of `duration` makes: 200, or fewer so that
// they take at most a fifth of it; at least 1.
std::uint64_t sleeps_1ms_for(std::chrono::nanoseconds duration);

// What a run locks beyond what is locked before it starts its threads, in
// the one malloc arena they share: the stack of each of the `threads` it
// starts, and the buffers of each of its `cpus` (their histograms and
// stretches, and where `traced` the trace's windows, pages and causes).
// Measured on 1 and 15 CPUs: 0.8 and 8.0 MiB counted, 2.3 and 26.6 MiB traced.
std::size_t memory_to_lock(std::size_t threads, std::size_t cpus, bool traced);

// What each run of --repeat before the last keeps of one CPU until the
// report is written, locked with the rest: its figures, its causes and
// timelines where `traced`, and its µs-by-µs counts of `us_buckets`
// (measured: 150 KiB traced, 81 KiB not, without the counts).
std::size_t kept_run_bytes(bool traced, std::size_t us_buckets);

// Whether `bytes` more can be locked, as the kernel counts RLIMIT_MEMLOCK
// (a locked reservation that takes no memory, released at once).
bool can_lock_more(std::size_t bytes);

// What a run needs to lock beyond what is locked as it begins, and what
// that is, in words for its refusal.
struct LockNeed {
    std::size_t bytes = 0;
    std::string what;  // "the stacks of its 2 threads and the buffers of 1 CPU"
};

// Checks that the process may run under `policy` and lock its memory,
// `need` more of it, and locks it; the error names the missing right. A
// run that could not lock what it needs would fail only after measuring.
[[nodiscard]] std::expected<void, common::Error> prepare_realtime(const RtPolicy& policy,
                                                                  const LockNeed& need);

// Locks the process's memory, now and to come, when `need` more of it may
// be locked; the error names `option`, which asked for it, and the
// missing right.
[[nodiscard]] std::expected<void, common::Error> lock_memory(const LockNeed& need,
                                                             const std::string& option);

// Sleeps periodically on the calling thread, pinned to `plan.cpu`, for
// `plan.duration`, then makes the 1 ms sleeps; both end early when a stop is
// requested. With `plan.rt` the thread runs under `plan.policy` meanwhile
// (prepare_realtime first). `windows`, when given, receives every periodic
// wake-up later than 10 µs. A wake-up later than `plan.break_ns` stops the
// run there (request_break).
[[nodiscard]] std::expected<WakeupResult, common::Error> measure_wakeups(
    const WakeupPlan& plan, std::atomic<std::uint64_t>* progress, WindowQueue* windows);

}  // namespace tickprobe
