// A measured latency distribution: its histogram, the exact counts above
// 1 µs, 10 µs, 100 µs and 1 ms, and the ten largest values with when they
// happened. Recording allocates nothing.
#pragma once

#include "probe/measure/histogram.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace tickprobe {

struct LargeValue {
    std::uint64_t offset_ns = 0;  // since the phase started
    std::uint64_t value_ns = 0;
};

struct Distribution {
    static constexpr std::size_t kLargest = 10;

    Histogram histogram;
    std::uint64_t above_1us = 0;      // values > 1000 ns
    std::uint64_t above_10us = 0;     // values > 10000 ns
    std::uint64_t above_100us = 0;    // values > 100000 ns
    std::uint64_t above_1ms = 0;      // values > 1000000 ns
    std::uint64_t below_1us = 0;      // values < 1000 ns
    std::uint64_t above_1us_ns = 0;   // the sum of the values > 1000 ns
    std::uint64_t above_10us_ns = 0;  // the sum of the values > 10000 ns

    void record(std::uint64_t offset_ns, std::uint64_t value_ns) {
        histogram.record(value_ns);
        above_1us += value_ns > 1000 ? 1 : 0;
        above_10us += value_ns > 10000 ? 1 : 0;
        above_100us += value_ns > 100'000 ? 1 : 0;
        above_1ms += value_ns > 1'000'000 ? 1 : 0;
        below_1us += value_ns < 1000 ? 1 : 0;
        above_1us_ns += value_ns > 1000 ? value_ns : 0;
        above_10us_ns += value_ns > 10000 ? value_ns : 0;
        if (kept_ < kLargest || value_ns > largest_[smallest_kept_].value_ns) {
            keep(offset_ns, value_ns);
        }
    }

    // Adds every value of `other`, whose phase began `offset_ns` after this
    // one's: its largest values keep their place in time.
    void add(const Distribution& other, std::uint64_t offset_ns);

    // The largest values, largest first; ties in the order they happened.
    [[nodiscard]] std::vector<LargeValue> largest() const;
    // Keeps `values` as the largest, as a saved report lists them (the
    // first kLargest of them).
    void keep_largest(const std::vector<LargeValue>& values);

private:
    void keep(std::uint64_t offset_ns, std::uint64_t value_ns);

    std::array<LargeValue, kLargest> largest_{};
    std::size_t kept_ = 0;
    std::size_t smallest_kept_ = 0;  // index of the smallest kept value
};

}  // namespace tickprobe
