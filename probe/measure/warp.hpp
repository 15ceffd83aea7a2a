// Phase 5: cross-CPU monotonicity. Two threads on two CPUs take turns: each
// reads CLOCK_MONOTONIC, compares it with the reading the other published
// last, and publishes its own. A reading below the other's is a warp: time
// that went backwards between the CPUs.
#pragma once

#include "common/error.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tickprobe {

struct WarpResult {
    std::optional<std::string> skipped;  // why the phase did not run
    std::pair<int, int> cpus{-1, -1};
    std::uint64_t comparisons = 0;
    std::uint64_t warps = 0;
    std::uint64_t max_warp_ns = 0;
    std::uint64_t duration_ns = 0;  // as measured; 0 when skipped
    // The smallest step forward seen from one CPU's reading to the other's:
    // the hand-over of the shared line and a clock read. A warp smaller
    // than this cannot be seen by the method.
    std::uint64_t floor_ns = 0;
};

// The comparisons one thread made.
struct WarpTally {
    std::uint64_t comparisons = 0;
    std::uint64_t warps = 0;
    std::uint64_t max_warp_ns = 0;
    std::uint64_t floor_ns = UINT64_MAX;  // the smallest step forward

    // Compares this thread's reading `now` with the other's last, `other`;
    // an equal reading is no warp, time only has to not go back.
    void compare(std::uint64_t now, std::uint64_t other) {
        ++comparisons;
        if (now < other) {
            ++warps;
            max_warp_ns = other - now > max_warp_ns ? other - now : max_warp_ns;
        } else {
            floor_ns = now - other < floor_ns ? now - other : floor_ns;
        }
    }
};

// The phase's figures from the tallies of its two threads. The very first
// comparison was against no reading at all and is not counted.
WarpResult warp_result(std::pair<int, int> cpus, const WarpTally& first, const WarpTally& second,
                       std::uint64_t duration_ns);

// The CPU pair for the phase: `chosen` when given, else `measured` and the
// next allowed CPU after it. Empty when only one CPU is allowed.
std::optional<std::pair<int, int>> warp_pair(int measured, const std::vector<int>& allowed,
                                             std::optional<std::pair<int, int>> chosen);

// Runs the two threads on `cpus` for `duration`; the calling thread is
// pinned to the first CPU for the time of the phase.
[[nodiscard]] std::expected<WarpResult, common::Error> measure_warp(
    std::pair<int, int> cpus, std::chrono::nanoseconds duration,
    std::atomic<std::uint64_t>* progress);

}  // namespace tickprobe
