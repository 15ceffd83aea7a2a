// The stability check: the share of windows of 10000 gaps in which no gap
// exceeded 10 µs, with a 95% interval that bursts cannot make too narrow (a
// Wilson interval on the effective number of windows, n (1 - r) / (1 + r)
// for the measured correlation r between neighbouring windows' outcomes),
// and whether it decides the stability rule.
#pragma once

#include "probe/measure/stability_windows.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace tickprobe {

// The pass share that the stability rule asks for.
inline constexpr double kStabilityLimit = 0.99;

struct StabilityEstimate {
    enum class Decision : std::uint8_t { met, unmet, undecided };

    std::uint64_t windows = 0;
    std::uint64_t passed = 0;
    double share = 0.0;        // passed / windows
    double correlation = 0.0;  // between neighbours; 0 when negative or not measurable
    double effective_windows = 0.0;
    double low = 0.0;  // the 95% interval of the share
    double high = 0.0;
    Decision decision = Decision::undecided;  // met when low >= 0.99, unmet when high < 0.99
    // Undecided: the --duration whose windows would decide it at this share
    // and correlation; none when no duration up to 24 h would.
    std::optional<double> deciding_duration_s;
};

std::pair<double, double> wilson_interval(double share, double n);

// The lag-1 correlation of neighbouring windows' outcomes, from their pair
// tallies; 0 when it is negative or cannot be measured (every window alike).
double neighbour_correlation(const StabilityWindows& windows);

// The estimate from the tallies; `seconds_per_window` converts a number of
// windows into the --duration that measures them. Unknown without a window.
std::optional<StabilityEstimate> estimate_stability(const StabilityWindows& windows,
                                                    double seconds_per_window);

}  // namespace tickprobe
