#include "probe/compare/noise.hpp"

#include <algorithm>
#include <cmath>

namespace tickprobe {

namespace {

constexpr double kZ99 = 2.5758293035489004;  // the 99.5% point of the normal distribution

// The bucket holding the value of rank `rank` (1-based) of the histogram.
const BucketFigure* bucket_of_rank(const std::vector<BucketFigure>& buckets, std::uint64_t rank) {
    std::uint64_t seen = 0;
    for (const BucketFigure& b : buckets) {
        seen += b.count;
        if (seen >= rank) return &b;
    }
    return buckets.empty() ? nullptr : &buckets.back();
}

}  // namespace

std::string_view change_name(Change change) {
    switch (change) {
        case Change::better: return "better";
        case Change::worse: return "worse";
        case Change::same: return "same within noise";
    }
    return "same within noise";
}

Change compare_rates(std::uint64_t old_count, std::uint64_t old_total, std::uint64_t new_count,
                     std::uint64_t new_total) {
    if (old_total == 0 || new_total == 0) return Change::same;
    const double p1 = static_cast<double>(old_count) / static_cast<double>(old_total);
    const double p2 = static_cast<double>(new_count) / static_cast<double>(new_total);
    const double pooled =
        static_cast<double>(old_count + new_count) / static_cast<double>(old_total + new_total);
    const double se =
        std::sqrt(pooled * (1.0 - pooled) *
                  (1.0 / static_cast<double>(old_total) + 1.0 / static_cast<double>(new_total)));
    if (se == 0.0) return Change::same;  // both none, or both all
    const double z = (p2 - p1) / se;
    if (z > kZ99) return Change::worse;
    if (z < -kZ99) return Change::better;
    return Change::same;
}

Change compare_intervals(double old_low, double old_high, double new_low, double new_high) {
    if (new_low > old_high) return Change::better;
    if (new_high < old_low) return Change::worse;
    return Change::same;
}

std::pair<std::uint64_t, std::uint64_t> quantile_interval(const std::vector<BucketFigure>& buckets,
                                                          std::uint64_t count, double q) {
    if (count == 0 || buckets.empty()) return {0, 0};
    const auto n = static_cast<double>(count);
    const double centre = n * q;
    const double spread = kZ99 * std::sqrt(n * q * (1.0 - q));
    const auto low_rank =
        static_cast<std::uint64_t>(std::clamp(std::floor(centre - spread), 1.0, n));
    const auto high_rank =
        static_cast<std::uint64_t>(std::clamp(std::ceil(centre + spread), 1.0, n));
    const BucketFigure* low = bucket_of_rank(buckets, low_rank);
    const BucketFigure* high = bucket_of_rank(buckets, high_rank);
    return {low->lower_ns, high->upper_ns};
}

Change compare_quantiles(const DistributionFigures& old_run, const DistributionFigures& new_run,
                         double q) {
    const auto [old_low, old_high] = quantile_interval(old_run.buckets, old_run.count, q);
    const auto [new_low, new_high] = quantile_interval(new_run.buckets, new_run.count, q);
    if (old_run.count == 0 || new_run.count == 0) return Change::same;
    if (new_low > old_high) return Change::worse;
    if (new_high < old_low) return Change::better;
    return Change::same;
}

}  // namespace tickprobe
