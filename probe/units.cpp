/*
 * Turns nanoseconds, signal numbers and shares into short text for people. The number formatters
 * choose a unit or a digit count from the value first and leave the rounding to numfmt. Nothing is
 * kept between calls.
 */
#include "probe/units.hpp"

#include "common/numfmt.hpp"

#include <csignal>

namespace tickprobe {

namespace {

// One decimal below 10, none above: "1.2", "41", "830".
std::string scaled(double value) { return common::numfmt::fixed(value, value < 9.95 ? 1 : 0); }

}  // namespace

std::string format_duration(double ns) {
    // The limit is 999.5 and not 1000 because 999.7 would round to "1000 ns"; it falls through as
    // 0.9997 µs and reads "1.0 µs". The limits below work alike.
    if (ns < 999.5) {
        return common::numfmt::fixed(ns, 0) + " ns";
    }
    if (ns < 999'500.0) {
        return scaled(ns / 1e3) + " µs";
    }
    if (ns < 999'500'000.0) {
        return scaled(ns / 1e6) + " ms";
    }
    return common::numfmt::fixed(ns / 1e9, 2) + " s";
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "signal " + std::to_string(signal);
    }
}

std::string format_percent(double share) {
    const double percent = share * 100.0;
    // Shares close to 1 keep the digits that tell 99.96% from 100%.
    const int digits = percent >= 99.0 && percent < 100.0 ? 2 : 1;
    return common::numfmt::fixed(percent, digits) + "%";
}

std::string format_rough_percent(double share) {
    // 0.003 would otherwise round to "0%" and look like nothing at all.
    if (share > 0.0 && share < 0.005) return "< 1%";
    return common::numfmt::fixed(share * 100.0, 0) + "%";
}

std::string format_share_interval(double share, double low, double high) {
    return format_percent(share) + " [" + format_percent(low) + ", " + format_percent(high) + "]";
}

}  // namespace tickprobe
