#include "probe/measure/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace tickprobe {

Histogram::Bucket Histogram::bounds_of(std::size_t index) {
    if (index < kSubBuckets) {
        return {index, index + 1, 0};
    }
    // Index 300 gives shift 1 and sub-bucket 44, so lower is (128 + 44) << 1 = 344 and upper is
    // 346.
    const std::size_t shift = index / kSubBuckets - 1;
    const std::uint64_t lower = (kSubBuckets + index % kSubBuckets) << shift;
    return {lower, lower + (std::uint64_t{1} << shift), 0};
}

void Histogram::add(const Histogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    for (std::size_t i = 0; i < powers_.size(); ++i) powers_[i] += other.powers_[i];
    sum_ns_ += other.sum_ns_;
    count_ += other.count_;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
}

std::uint64_t Histogram::percentile(double q) const {
    if (count_ == 0) {
        return 0;
    }
    // With 5 values, q = 0.5 gives rank 3; q = 0 would give rank 0 and is raised to 1.
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
    if (rank >= count_) {
        return max_;  // the largest value is known exactly
    }
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        seen += counts_[i];
        if (seen >= rank) {
            const Bucket bucket = bounds_of(i);
            const std::uint64_t middle = bucket.lower_ns + (bucket.upper_ns - bucket.lower_ns) / 2;
            // The middle can lie outside what was recorded: two values of 344 share the bucket
            // from 344 to 346, whose middle 345 is brought back to 344.
            return std::clamp(middle, min(), max_);
        }
    }
    return max_;
}

std::uint64_t Histogram::count_at_or_below_power(int exponent) const {
    const std::uint64_t bound = std::uint64_t{1} << exponent;
    // 2^k is the lower edge of its bucket: everything before it is below.
    const std::size_t at = index_of(bound);
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < at; ++i) below += counts_[i];
    const Bucket bucket = bounds_of(at);
    // Buckets are 1 ns wide up to 255 ns, so their count is exact at the bound. The bucket of 256
    // also holds 257, so there only the separate count of powers will do.
    const bool alone = bucket.upper_ns - bucket.lower_ns == 1;
    return below + (alone ? counts_[at] : powers_[static_cast<std::size_t>(exponent)]);
}

std::vector<Histogram::Bucket> Histogram::buckets() const {
    std::vector<Bucket> out;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (counts_[i] != 0) {
            Bucket bucket = bounds_of(i);
            bucket.count = counts_[i];
            out.push_back(bucket);
        }
    }
    return out;
}

std::vector<Histogram::Power> Histogram::powers() const {
    std::vector<Power> out;
    for (std::size_t k = 0; k < powers_.size(); ++k) {
        if (powers_[k] != 0) out.push_back({static_cast<int>(k), powers_[k]});
    }
    return out;
}

std::optional<Histogram> Histogram::saved(const std::vector<Bucket>& buckets,
                                          const std::vector<Power>& powers, std::uint64_t sum_ns,
                                          std::uint64_t min_ns, std::uint64_t max_ns) {
    Histogram h;
    for (const Bucket& bucket : buckets) {
        const std::size_t i = index_of(std::min(bucket.lower_ns, kHighest));
        const Bucket bounds = bounds_of(i);
        if (bounds.lower_ns != bucket.lower_ns || bounds.upper_ns != bucket.upper_ns ||
            bucket.count == 0 || h.counts_[i] != 0) {
            return std::nullopt;
        }
        h.counts_[i] = bucket.count;
        h.count_ += bucket.count;
    }
    for (const Power& power : powers) {
        if (power.exponent < 8 || power.exponent > 33) return std::nullopt;
        const auto k = static_cast<std::size_t>(power.exponent);
        if (power.count > h.counts_[index_of(std::uint64_t{1} << k)]) return std::nullopt;
        h.powers_[k] = power.count;
    }
    h.sum_ns_ = sum_ns;
    if (h.count_ > 0) h.min_ = min_ns;
    h.max_ = max_ns;
    return h;
}

}  // namespace tickprobe
