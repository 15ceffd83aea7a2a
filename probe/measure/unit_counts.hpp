// Counts of values in buckets one unit wide, from 0 up to a bound, and how
// many came at or above it: a histogram in the columns cyclictest writes.
// Sized before measuring, so that recording allocates nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace tickprobe {

struct UnitCounts {
    std::uint64_t unit_ns = 1000;
    std::vector<std::uint64_t> counts;  // counts[i]: values in [i, i + 1) units; empty: none kept
    std::uint64_t overflows = 0;        // values of `counts.size()` units or more

    static UnitCounts of(std::size_t buckets, std::uint64_t unit_ns) {
        return {unit_ns, std::vector<std::uint64_t>(buckets, 0), 0};
    }

    void record(std::uint64_t ns) {
        if (counts.empty()) return;
        const std::uint64_t bucket = ns / unit_ns;
        if (bucket < counts.size()) {
            ++counts[bucket];
        } else {
            ++overflows;
        }
    }
};

}  // namespace tickprobe
