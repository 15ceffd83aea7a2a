// Phase 3: CLOCK_MONOTONIC read back to back for the phase's time; every gap
// between two reads goes into the distribution. A gap is time the thread did
// not run or could not read the clock: exactly what a timed call would meet.
#pragma once

#include "probe/measure/distribution.hpp"
#include "probe/measure/stability_windows.hpp"
#include "probe/measure/stretches.hpp"
#include "probe/measure/time_bins.hpp"
#include "probe/measure/window_queue.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tickprobe {

struct GapResult {
    Distribution gaps;
    StabilityWindows windows;
    std::uint64_t start_ns = 0;  // CLOCK_MONOTONIC, when the phase began
    std::uint64_t duration_ns = 0;
    std::uint64_t migrations = 0;  // changes of CPU between samples, one per 4096 gaps
    TimeBins heat;                 // the largest gap of 1 µs or more in each stretch
    Stretches stretches;           // the phase's figures stretch by stretch
};

// Reads the clock on the calling thread, pinned to `cpu`, for `duration`,
// or until a stop is requested.
// `progress`, when given, receives the number of gaps so far; `windows`,
// when given, every gap of 1 µs or more, for the attribution. A gap above
// `break_ns` (0: none) stops the run there (request_break).
GapResult measure_gaps(std::chrono::nanoseconds duration, int cpu,
                       std::atomic<std::uint64_t>* progress, WindowQueue* windows,
                       std::uint64_t break_ns = 0);

// The gaps that held a pause of the run: those of `largest` (offsets from
// `start_ns`) in which it was continued, at a time of `continued_at`.
struct PauseGaps {
    std::uint64_t ns = 0;
    std::uint64_t gaps = 0;
};
PauseGaps pause_gaps(const std::vector<LargeValue>& largest, std::uint64_t start_ns,
                     const std::vector<std::uint64_t>& continued_at);

}  // namespace tickprobe
