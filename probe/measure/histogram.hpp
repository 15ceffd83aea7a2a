// A latency histogram of fixed size: log-linear buckets from 1 ns to 10 s,
// each at most 1/128 of its lower bound wide, so any percentile read from it
// is within 0.8% of the exact one. Recording allocates nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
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

class Histogram {
public:
    static constexpr std::size_t kSubBuckets = 128;
    static constexpr std::uint64_t kHighest = 10'000'000'000;  // 10 s; larger values count here

    void record(std::uint64_t ns) {
        ++counts_[index_of(ns < kHighest ? ns : kHighest)];
        sum_ns_ += ns;
        ++count_;
        // From 256 ns on a power of two shares its bucket with the values
        // just above it; counting it apart keeps count_at_or_below exact.
        // Rare for gaps, so the loop pays a predicted branch and no more.
        if (ns >= 256 && (ns & (ns - 1)) == 0) [[unlikely]] {
            ++powers_[static_cast<std::size_t>(63 - __builtin_clzll(ns))];
        }
        min_ = ns < min_ ? ns : min_;
        max_ = ns > max_ ? ns : max_;
    }

    // Adds every value `other` recorded, as if they had been recorded here.
    void add(const Histogram& other);

    [[nodiscard]] std::uint64_t count() const { return count_; }
    // The exact smallest and largest values recorded; 0 when empty.
    [[nodiscard]] std::uint64_t min() const { return count_ == 0 ? 0 : min_; }
    [[nodiscard]] std::uint64_t max() const { return max_; }
    // The exact sum of the values recorded.
    [[nodiscard]] std::uint64_t sum() const { return sum_ns_; }

    // The exact number of values at or below 2^exponent ns, for an exponent
    // from 0 to 33 (the top bucket starts below 2^34): what a Prometheus
    // histogram's "le" bucket at that bound holds.
    [[nodiscard]] std::uint64_t count_at_or_below_power(int exponent) const;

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

    // The values equal to a power of two that shares its bucket (2^8 on),
    // counted apart, in increasing order of the power.
    struct Power {
        int exponent;
        std::uint64_t count;
    };
    [[nodiscard]] std::vector<Power> powers() const;

    // A histogram as a report saved it: its buckets as buckets() gives
    // them, its powers counted apart, its exact sum, min and max. None where
    // a bucket is not one of this histogram's or a power not in its bucket.
    static std::optional<Histogram> saved(const std::vector<Bucket>& buckets,
                                          const std::vector<Power>& powers, std::uint64_t sum_ns,
                                          std::uint64_t min_ns, std::uint64_t max_ns);

    static constexpr std::size_t index_of(std::uint64_t ns) { return histogram_index(ns); }
    static Bucket bounds_of(std::size_t index);

private:
    static constexpr std::size_t kBuckets = histogram_index(kHighest) + 1;
    std::array<std::uint64_t, kBuckets> counts_{};
    std::array<std::uint64_t, 64> powers_{};  // values equal to 2^k, from 2^8 on
    std::uint64_t sum_ns_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t min_ = UINT64_MAX;
    std::uint64_t max_ = 0;
};

}  // namespace tickprobe
