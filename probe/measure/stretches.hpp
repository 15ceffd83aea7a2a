// A phase cut into stretches of equal time, each with its own figures: the
// values and those above 1 µs and 10 µs, the largest, the stability windows
// that closed in it, and a coarse histogram (powers of two from 16 ns to
// 2^27 ns) from which a stretch's percentiles can be read. Comparing two
// runs on the spread of a figure from stretch to stretch takes in the
// host's own drift, which the sampling noise of one long run does not.
// Closing a stretch reads the phase's running totals; nothing is recorded
// per value.
#pragma once

#include "probe/measure/distribution.hpp"
#include "probe/measure/stability_windows.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace tickprobe {

struct Stretch {
    static constexpr int kLowestPower = 4;      // the first bound, 16 ns
    static constexpr std::size_t kBounds = 24;  // 2^4 to 2^27 ns
    // Bound k of the buckets, in ns.
    static constexpr std::uint64_t bound_ns(std::size_t k) {
        return std::uint64_t{1} << (static_cast<std::size_t>(kLowestPower) + k);
    }

    std::uint64_t count = 0;
    std::uint64_t above_1us = 0;
    std::uint64_t above_10us = 0;
    std::uint64_t max_ns = 0;   // the largest value of 1 µs or more; else 0
    std::uint64_t windows = 0;  // stability windows closed in it
    std::uint64_t windows_failed = 0;
    // Values in (bound k-1, bound k], the first from 0, the last above 2^27 ns.
    std::array<std::uint64_t, kBounds + 1> buckets{};
};

struct Stretches {
    static constexpr std::size_t kStretches = 30;  // at least 20, for the tests on them

    std::uint64_t width_ns = 1;
    std::vector<Stretch> stretches;  // in time order, as far as the phase went

    // Stretches of equal width over a phase of `duration_ns`.
    static Stretches over(std::uint64_t duration_ns);
    // Ends the current stretch with the phase's totals so far; `max_ns` is
    // its largest value of 1 µs or more, 0 when none.
    void close(const Distribution& values, const StabilityWindows& windows, std::uint64_t max_ns);

private:
    Stretch totals_;  // the totals at the last close
};

}  // namespace tickprobe
