// A latency histogram of fixed size: log-linear buckets from 1 ns to 10 s,
// each at most 1/128 of its lower bound wide, so any percentile read from it
// is within 0.8% of the exact one. Recording allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace tickprobe {

// The bucket of a value: values up to 127 ns get a bucket each; above, every
// power of two is cut into 128 equal buckets.
constexpr std::size_t histogram_index(std::uint64_t ns) {
    constexpr std::uint64_t kSubBuckets = 128;
    if (ns < kSubBuckets) {
        return static_cast<std::size_t>(ns);
    }
    const int exponent = 63 - __builtin_clzll(ns);  // at least 7
    const int shift = exponent - 7;
    return static_cast<std::size_t>(kSubBuckets * static_cast<std::uint64_t>(shift + 1) +
                                    ((ns >> shift) - kSubBuckets));
}

// The power-of-two bound that a value counts under, as an index: 0 for
// values up to 16 ns (2^4), k for values above 2^(3+k) up to 2^(4+k), and
// kPowerBounds for those above 2^27 ns (+Inf). A value equal to a bound
// counts under that bound, as Prometheus' "le" has it.
inline constexpr std::size_t kPowerBounds = 24;  // 2^4 to 2^27 ns
constexpr std::size_t power_bound_index(std::uint64_t ns) {
    // The bit length of ns - 1 is the exponent of the smallest power of two
    // at or above ns; ORing in 15 makes every value up to 16 land at 2^4.
    const std::uint64_t below = (ns - (ns != 0 ? 1U : 0U)) | 15U;
    const auto exponent = static_cast<std::size_t>(64 - __builtin_clzll(below));
    return std::min<std::size_t>(exponent - 4, kPowerBounds);
}

class Histogram {
public:
    static constexpr std::size_t kSubBuckets = 128;
    static constexpr std::uint64_t kHighest = 10'000'000'000;  // 10 s; larger values count here

    void record(std::uint64_t ns) {
        ++counts_[index_of(ns < kHighest ? ns : kHighest)];
        ++power_counts_[power_bound_index(ns)];
        sum_ns_ += ns;
        ++count_;
        min_ = ns < min_ ? ns : min_;
        max_ = ns > max_ ? ns : max_;
    }

    [[nodiscard]] std::uint64_t count() const { return count_; }
    // The exact smallest and largest values recorded; 0 when empty.
    [[nodiscard]] std::uint64_t min() const { return count_ == 0 ? 0 : min_; }
    [[nodiscard]] std::uint64_t max() const { return max_; }
    // The exact sum of the values recorded.
    [[nodiscard]] std::uint64_t sum() const { return sum_ns_; }

    // How many values counted under each power-of-two bound alone (not
    // cumulative); the last entry holds those above 2^27 ns.
    [[nodiscard]] const std::array<std::uint64_t, kPowerBounds + 1>& power_counts() const {
        return power_counts_;
    }

    // The value at quantile q (0 <= q <= 1) by nearest rank: the middle of
    // the bucket that holds the ceil(q * count)-th smallest value, kept
    // within [min, max]; the exact max for the largest rank. 0 when empty.
    [[nodiscard]] std::uint64_t percentile(double q) const;

    struct Bucket {
        std::uint64_t lower_ns;  // included
        std::uint64_t upper_ns;  // excluded
        std::uint64_t count;
    };
    // Every bucket that holds a value, in increasing order.
    [[nodiscard]] std::vector<Bucket> buckets() const;

    static constexpr std::size_t index_of(std::uint64_t ns) { return histogram_index(ns); }
    static Bucket bounds_of(std::size_t index);

private:
    static constexpr std::size_t kBuckets = histogram_index(kHighest) + 1;
    std::array<std::uint64_t, kBuckets> counts_{};
    std::array<std::uint64_t, kPowerBounds + 1> power_counts_{};
    std::uint64_t sum_ns_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t min_ = UINT64_MAX;
    std::uint64_t max_ = 0;
};

}  // namespace tickprobe
