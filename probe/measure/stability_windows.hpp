// test_kestrel's stability check, replayed on the gap stream: windows of
// 10000 consecutive gaps, each failing when one of its gaps is above 10 µs,
// as the check fails when one of its 10000 timed calls takes longer. Each
// window's outcome is tallied with the one before it, so that the
// correlation that bursts of noise bring between neighbours can be measured.
#pragma once

#include <cstdint>

namespace tickprobe {

struct StabilityWindows {
    static constexpr std::uint64_t kGaps = 10000;

    std::uint64_t windows = 0;
    std::uint64_t failed = 0;
    std::uint64_t pairs = 0;        // windows that have one before them
    std::uint64_t both_failed = 0;  // of those, the ones that failed after a failed one

    // Ends a window.
    void close(bool window_failed) {
        if (windows > 0) {
            ++pairs;
            both_failed += window_failed && previous_failed ? 1 : 0;
        }
        ++windows;
        failed += window_failed ? 1 : 0;
        previous_failed = window_failed;
    }

    bool previous_failed = false;
};

}  // namespace tickprobe
