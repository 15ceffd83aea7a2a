// The largest value in each of a fixed number of stretches of a phase, for
// the heatmaps of CPU against time, and which stretches saw any value at
// all: a stretch without one has no data, which is not a small value.
// Recording allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>

namespace tickprobe {

struct TimeBins {
    static constexpr std::size_t kBins = 60;

    std::uint64_t width_ns = 1;  // each bin's stretch of the phase
    std::array<std::uint64_t, kBins> max_ns{};
    std::bitset<kBins> seen;

    // Bins of equal width over a phase of `duration_ns`.
    static TimeBins over(std::uint64_t duration_ns) {
        TimeBins bins;
        bins.width_ns = std::max<std::uint64_t>(1, (duration_ns + kBins - 1) / kBins);
        return bins;
    }
    // A value `offset_ns` into the phase; later than its end counts in the last bin.
    void record(std::uint64_t offset_ns, std::uint64_t value_ns) {
        const std::size_t bin = std::min<std::uint64_t>(offset_ns / width_ns, kBins - 1);
        max_ns[bin] = std::max(max_ns[bin], value_ns);
        seen.set(bin);
    }
    // Values were seen all through the phase's first `until_ns`, also
    // where none was recorded.
    void cover(std::uint64_t until_ns) {
        for (std::size_t bin = 0; bin < kBins && bin * width_ns < until_ns; ++bin) seen.set(bin);
    }
};

}  // namespace tickprobe
