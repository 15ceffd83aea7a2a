// The histogram against exact percentiles of sorted samples.
#include "probe/measure/histogram.hpp"
#include "probe/measure/distribution.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace tickprobe {
namespace {

// The nearest-rank percentile of sorted values: the ceil(q n)-th smallest.
std::uint64_t exact_percentile(const std::vector<std::uint64_t>& sorted, double q) {
    // With q = 0 the product is 0, a rank no sample has, so it is raised to 1 and reads the
    // minimum; q = 1 gives rank n, the maximum. The list must be sorted and not empty, or the
    // index below runs past its end.
    const auto rank = std::max<std::size_t>(
        1, static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size()))));
    return sorted[rank - 1];
}

TEST(Histogram, PercentilesAreWithinOnePercentOfTheExactOnes) {
    // The fixed seed repeats the draws from run to run with the same standard library. The shapes
    // share this one generator in turn, so reordering them or changing the sample count shifts the
    // values the later ones see.
    std::mt19937_64 random(7);
    std::lognormal_distribution<double> body(std::log(40.0), 0.3);  // clock gaps near 40 ns
    // Uniform in the logarithm: after std::exp, each decade from 1e3 to 1e10 ns is equally likely.
    std::uniform_real_distribution<double> tail(std::log(1e3), std::log(1e10));
    std::uniform_int_distribution<std::uint64_t> small(0, 200);
    const struct {
        const char* name;
        std::function<std::uint64_t()> draw;
    } shapes[] = {
        {"gaps with a long tail",
         [&] {
             // About one draw in 1000 comes from the tail, some 200 of the 200000 values, which
             // puts the step from body to tail close to the 0.999 percentile.
             return random() % 1000 == 0 ? static_cast<std::uint64_t>(std::exp(tail(random)))
                                         : static_cast<std::uint64_t>(body(random));
         }},
        {"log-uniform from 1 us to 10 s",
         [&] { return static_cast<std::uint64_t>(std::exp(tail(random))); }},
        {"small exact values", [&] { return small(random); }},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        Histogram histogram;
        std::vector<std::uint64_t> values(200000);
        for (std::uint64_t& v : values) {
            v = shape.draw();
            histogram.record(v);
        }
        std::ranges::sort(values);
        EXPECT_EQ(histogram.count(), values.size());
        EXPECT_EQ(histogram.min(), values.front());
        EXPECT_EQ(histogram.max(), values.back());
        for (const double q : {0.0, 0.5, 0.9, 0.99, 0.999, 0.9999, 1.0}) {
            const auto exact = static_cast<double>(exact_percentile(values, q));
            const auto read = static_cast<double>(histogram.percentile(q));
            // The tolerance is relative: below 100 ns it is less than 1, which leaves a
            // whole-number reading no error at all.
            EXPECT_LE(std::abs(read - exact), exact * 0.01) << "q " << q;
        }
    }
}

// Walks the buckets upward from 0, each starting where the one before ended, so no value falls
// into a gap or into two buckets. ASSERT stops at the first break, as one wrong bound would make
// later buckets fail too.
TEST(Histogram, BucketsTileTheRangeWithinTheirPrecision) {
    std::uint64_t previous_upper = 0;
    for (std::size_t i = 0; i <= Histogram::index_of(Histogram::kHighest); ++i) {
        const Histogram::Bucket bucket = Histogram::bounds_of(i);
        ASSERT_EQ(bucket.lower_ns, previous_upper) << i;
        // A bucket is 1 ns wide or at most 1/128 of its lower bound: [1000, 1004) is 4 wide where
        // 7.8 is allowed. That keeps a reading within the one percent the percentile test grants.
        ASSERT_LE(static_cast<double>(bucket.upper_ns - bucket.lower_ns),
                  std::max(1.0, static_cast<double>(bucket.lower_ns) / 128.0))
            << i;
        // The upper bound is exclusive, so the last value that must map back to this bucket is
        // upper_ns - 1.
        ASSERT_EQ(Histogram::index_of(bucket.lower_ns), i);
        ASSERT_EQ(Histogram::index_of(bucket.upper_ns - 1), i);
        previous_upper = bucket.upper_ns;
    }
    EXPECT_GT(previous_upper, Histogram::kHighest);
}

// The top bucket's bounds need not hold a 30 s value, so the maximum has to be kept apart from the
// buckets. Of two samples, q = 0.5 has rank 1 and reads 5, while q = 1 has the last rank and reads
// that maximum.
TEST(Histogram, ValuesPastTenSecondsCountInTheTopBucketAndKeepTheExactMax) {
    Histogram histogram;
    histogram.record(5);
    histogram.record(30'000'000'000);
    const std::vector<Histogram::Bucket> buckets = histogram.buckets();
    ASSERT_EQ(buckets.size(), 2u);
    EXPECT_EQ(buckets[0].lower_ns, 5u);
    EXPECT_EQ(buckets[0].count, 1u);
    EXPECT_LE(buckets[1].lower_ns, Histogram::kHighest);
    EXPECT_GT(buckets[1].upper_ns, Histogram::kHighest);
    EXPECT_EQ(histogram.max(), 30'000'000'000u);
    EXPECT_EQ(histogram.percentile(1.0), 30'000'000'000u);
    EXPECT_EQ(histogram.percentile(0.5), 5u);
}

TEST(Histogram, CountsAtOrBelowEachPowerOfTwoAreExact) {
    // Values at, just below and just above the bounds, where one log-linear
    // bucket holds a bound and the values above it (256 and 257 ns).
    std::vector<std::uint64_t> values = {0, 1, 30'000'000'000};
    for (int k = 0; k <= 33; ++k) {
        const std::uint64_t bound = std::uint64_t{1} << k;
        for (const std::uint64_t v : {bound - 1, bound, bound, bound + 1, bound + bound / 200}) {
            values.push_back(v);
        }
    }
    Histogram histogram;
    std::uint64_t sum = 0;
    for (const std::uint64_t v : values) {
        histogram.record(v);
        sum += v;
    }
    for (int k = 0; k <= 33; ++k) {
        const std::uint64_t bound = std::uint64_t{1} << k;
        const auto expected = static_cast<std::uint64_t>(
            std::ranges::count_if(values, [&](std::uint64_t v) { return v <= bound; }));
        EXPECT_EQ(histogram.count_at_or_below_power(k), expected) << "2^" << k;
    }
    EXPECT_EQ(histogram.sum(), sum);
    // The powers counted apart, as a saved report keeps them: those from
    // 2^8 on, each recorded twice.
    const std::vector<Histogram::Power> powers = histogram.powers();
    ASSERT_EQ(powers.size(), 26U);
    for (std::size_t i = 0; i < powers.size(); ++i) {
        EXPECT_EQ(powers[i].exponent, static_cast<int>(i) + 8);
        EXPECT_EQ(powers[i].count, 2U);
    }
}

TEST(Histogram, EmptyHistogramReadsZero) {
    const Histogram histogram;
    EXPECT_EQ(histogram.count(), 0u);
    EXPECT_EQ(histogram.min(), 0u);
    EXPECT_EQ(histogram.max(), 0u);
    EXPECT_EQ(histogram.percentile(0.5), 0u);
    EXPECT_TRUE(histogram.buckets().empty());
}

// The rank is ceil(q n), at least 1. Of four values, 0.26 gives ceil(1.04) = 2 and 0.76 gives
// ceil(3.04) = 4. Of three, 0.6 gives rank 2 and 0.67 gives ceil(2.01) = 3, the last.
TEST(Histogram, PercentileRankAtTheEdges) {
    // Values under 128 ns have a bucket each, so the ranks are exact.
    Histogram exact;
    for (const std::uint64_t v : {10, 20, 20, 30}) exact.record(v);
    // Above, 1000 and 1001 share the bucket [1000, 1004): its middle, kept
    // within [min, max], or the exact max for the last rank.
    Histogram shared;
    for (const std::uint64_t v : {1000, 1001}) shared.record(v);
    Histogram spread;
    for (const std::uint64_t v : {1000, 1001, 5000}) spread.record(v);
    const struct {
        const char* name;
        const Histogram& histogram;
        double q;
        std::uint64_t value;
    } cases[] = {
        {"rank 0 reads as the first", exact, 0.0, 10},
        {"the first quarter", exact, 0.25, 10},
        {"just past it: the second value", exact, 0.26, 20},
        {"the median is the lower middle", exact, 0.5, 20},
        {"a tie across two ranks", exact, 0.75, 20},
        {"the last rank is the exact max", exact, 0.76, 30},
        {"q = 1", exact, 1.0, 30},
        {"a shared bucket's middle is cut to the max", shared, 0.5, 1001},
        {"the last sample of a shared bucket", shared, 1.0, 1001},
        {"a shared bucket's middle", spread, 0.6, 1002},
        {"the last sample", spread, 0.67, 5000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.histogram.percentile(c.q), c.value) << c.name;
    }
}

TEST(Distribution, TheLargestListWhenFull) {
    // Fills the list exactly, with values 100, 110 up to 190 at offsets 0 to 9, so the next record
    // has to contend with the smallest, 100.
    const auto fill = [] {
        Distribution d;
        for (std::uint64_t i = 0; i < Distribution::kLargest; ++i) d.record(i, 100 + 10 * i);
        return d;
    };
    const struct {
        const char* name;
        std::uint64_t value;
        std::uint64_t smallest_kept;    // the value at the end of the list
        std::uint64_t smallest_offset;  // and when it happened
    } cases[] = {
        {"a smaller value is not kept", 90, 100, 0},
        {"an equal value does not replace the earlier one", 100, 100, 0},
        {"a larger value replaces the smallest", 101, 101, 99},
    };
    for (const auto& c : cases) {
        Distribution d = fill();
        // Offset 99 marks the new entry: once 101 has pushed out 100, the list ends with 101 at
        // 99, still below 110.
        d.record(99, c.value);
        const std::vector<LargeValue> largest = d.largest();
        ASSERT_EQ(largest.size(), Distribution::kLargest) << c.name;
        EXPECT_EQ(largest.front().value_ns, 190u) << c.name;
        EXPECT_EQ(largest.back().value_ns, c.smallest_kept) << c.name;
        EXPECT_EQ(largest.back().offset_ns, c.smallest_offset) << c.name;
    }
    // Ties are listed in the order they happened.
    Distribution ties;
    for (std::uint64_t i = 0; i < 3; ++i) ties.record(10 * i, 500);
    const std::vector<LargeValue> listed = ties.largest();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].offset_ns, 0u);
    EXPECT_EQ(listed[2].offset_ns, 20u);
}

// Both limits are strict: 1000 is neither below nor above 1 us, so 5 and 9 make 14 of the 15
// values, and 10000 is above 1 us only. The ten largest are those nine and 1000.
TEST(Distribution, CountsAboveTheLimitsAndKeepsTheTenLargest) {
    Distribution d;
    const std::uint64_t values[] = {999,   1000,  1001, 10000, 10001, 5,     20000, 7,
                                    30000, 40000, 8,    9,     50000, 60000, 70000};
    std::uint64_t offset = 0;
    for (const std::uint64_t v : values) {
        d.record(offset, v);
        offset += 100;
    }
    EXPECT_EQ(d.below_1us, 5u);   // 999, 5, 7, 8, 9
    EXPECT_EQ(d.above_1us, 9u);   // 1001 and larger
    EXPECT_EQ(d.above_10us, 7u);  // 10001 and larger
    const std::vector<LargeValue> largest = d.largest();
    ASSERT_EQ(largest.size(), 10u);
    EXPECT_EQ(largest[0].value_ns, 70000u);
    EXPECT_EQ(largest[0].offset_ns, 1400u);
    EXPECT_EQ(largest[9].value_ns, 1000u);
}

}  // namespace
}  // namespace tickprobe
