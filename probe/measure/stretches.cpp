/*
 * Turns a phase's running totals into figures per stretch: each close subtracts the totals kept
 * from the close before, so the counts passed in must never shrink, or the unsigned differences
 * wrap.
 */
#include "probe/measure/stretches.hpp"

#include <algorithm>

namespace tickprobe {

Stretches Stretches::over(std::uint64_t duration_ns) {
    Stretches s;
    // Rounds up so that 30 widths cover the duration: 100 ns gives 129 / 30 = 4. A zero duration
    // still gets width 1.
    s.width_ns = std::max<std::uint64_t>(1, (duration_ns + kStretches - 1) / kStretches);
    s.stretches.reserve(kStretches + 1);
    return s;
}

void Stretches::close(const Distribution& values, const StabilityWindows& windows,
                      std::uint64_t max_ns) {
    Stretch now;
    now.count = values.histogram.count();
    now.above_1us = values.above_1us;
    now.above_10us = values.above_10us;
    now.windows = windows.windows;
    now.windows_failed = windows.failed;
    std::uint64_t below = 0;
    for (std::size_t k = 0; k < Stretch::kBounds; ++k) {
        const std::uint64_t at_or_below =
            values.histogram.count_at_or_below_power(Stretch::kLowestPower + static_cast<int>(k));
        // Cumulative counts 5 and 8 at the first two bounds give buckets 5 and 3.
        now.buckets[k] = at_or_below - below;
        below = at_or_below;
    }
    now.buckets[Stretch::kBounds] = now.count - below;
    Stretch delta;
    delta.count = now.count - totals_.count;
    delta.above_1us = now.above_1us - totals_.above_1us;
    delta.above_10us = now.above_10us - totals_.above_10us;
    delta.windows = now.windows - totals_.windows;
    delta.windows_failed = now.windows_failed - totals_.windows_failed;
    for (std::size_t k = 0; k < now.buckets.size(); ++k) {
        delta.buckets[k] = now.buckets[k] - totals_.buckets[k];
    }
    // Passed in, since a maximum cannot be had by subtracting totals.
    delta.max_ns = max_ns;
    totals_ = now;
    stretches.push_back(delta);
}

}  // namespace tickprobe
