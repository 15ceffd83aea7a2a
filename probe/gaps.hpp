// Phase 3: CLOCK_MONOTONIC read back to back for the phase's time; every gap
// between two reads goes into the distribution. A gap is time the thread did
// not run or could not read the clock: exactly what a timed call would meet.
#pragma once

#include "distribution.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

struct GapResult {
    Distribution gaps;
    std::uint64_t duration_ns = 0;
    std::uint64_t migrations = 0;  // times the thread was seen off its CPU
};

// Reads the clock on the calling thread, pinned to `cpu`, for `duration`.
// `progress`, when given, receives the number of gaps so far.
GapResult measure_gaps(std::chrono::nanoseconds duration, int cpu,
                       std::atomic<std::uint64_t>* progress);

// The chance that a check of `calls` timed calls, none of which may meet a
// gap above 10 µs, passes at the measured rate: (1 - r)^calls with r the
// share of gaps above 10 µs. Unknown without gaps.
std::optional<double> stability_pass_chance(std::uint64_t above_10us, std::uint64_t gaps,
                                            int calls = 10000);

// The share of single reads that took under 1000 ns. Unknown without gaps.
std::optional<double> sub_microsecond_share(std::uint64_t below_1us, std::uint64_t gaps);
