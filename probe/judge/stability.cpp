#include "probe/judge/stability.hpp"

#include "probe/run/run.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tickprobe {

std::pair<double, double> wilson_interval(double share, double n) {
    constexpr double kZ = 1.959963984540054;  // the 97.5% point of the normal distribution
    const double z2 = kZ * kZ;
    const double centre = (share + z2 / (2.0 * n)) / (1.0 + z2 / n);
    const double half =
        kZ * std::sqrt(share * (1.0 - share) / n + z2 / (4.0 * n * n)) / (1.0 + z2 / n);
    return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

double neighbour_correlation(const StabilityWindows& windows) {
    if (windows.pairs == 0 || windows.windows == 0) {
        return 0.0;
    }
    const double fail = static_cast<double>(windows.failed) / static_cast<double>(windows.windows);
    const double variance = fail * (1.0 - fail);
    if (variance <= 0.0) {
        return 0.0;
    }
    const double both =
        static_cast<double>(windows.both_failed) / static_cast<double>(windows.pairs);
    // Capped below 1 so that some windows always count.
    return std::clamp((both - fail * fail) / variance, 0.0, 0.99);
}

std::optional<StabilityEstimate> estimate_stability(const StabilityWindows& windows,
                                                    double seconds_per_window) {
    if (windows.windows == 0) {
        return std::nullopt;
    }
    StabilityEstimate e;
    e.windows = windows.windows;
    e.passed = windows.windows - windows.failed;
    e.share = static_cast<double>(e.passed) / static_cast<double>(e.windows);
    e.correlation = neighbour_correlation(windows);
    const double widening = (1.0 - e.correlation) / (1.0 + e.correlation);
    e.effective_windows = static_cast<double>(e.windows) * widening;
    std::tie(e.low, e.high) = wilson_interval(e.share, e.effective_windows);
    if (e.low >= kStabilityLimit) {
        e.decision = StabilityEstimate::Decision::met;
    } else if (e.high < kStabilityLimit) {
        e.decision = StabilityEstimate::Decision::unmet;
    } else {
        // The fewest effective windows whose interval excludes the limit at
        // this share, by bisection on the monotone interval width.
        const auto decided = [&](double n) {
            const auto [low, high] = wilson_interval(e.share, n);
            return low >= kStabilityLimit || high < kStabilityLimit;
        };
        const double most = kLongestDuration * kGapShare / seconds_per_window * widening;
        if (e.share != kStabilityLimit && decided(most)) {
            double fewer = e.effective_windows;
            double more = most;
            while (more - fewer > 0.5) {
                const double middle = (fewer + more) / 2.0;
                (decided(middle) ? more : fewer) = middle;
            }
            e.deciding_duration_s = more / widening * seconds_per_window / kGapShare;
        }
    }
    return e;
}

}  // namespace tickprobe
