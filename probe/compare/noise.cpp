#include "probe/compare/noise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tickprobe {

namespace {

// A count from a double, which a report's counts near 2^64 can take beyond
// the range of a count: 0 for less than 0 (or NaN), the largest count from 2^64.
std::uint64_t count_of(double value) {
    // The negated test also catches NaN, for which every ordered comparison is false.
    if (!(value > 0.0)) return 0;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the bound is tested
    // before the cast.
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

constexpr double kZ99 = 2.5758293035489004;  // the 99.5% point of the normal distribution

// The bucket holding the value of rank `rank` (1-based) of the histogram.
const BucketFigure* bucket_of_rank(const std::vector<BucketFigure>& buckets, std::uint64_t rank) {
    std::uint64_t seen = 0;
    for (const BucketFigure& b : buckets) {
        seen += b.count;
        if (seen >= rank) return &b;
    }
    // Reached when the bucket counts add up to less than the rank; the last bucket then stands in.
    // Null comes back only for an empty histogram.
    return buckets.empty() ? nullptr : &buckets.back();
}

}  // namespace

std::string_view change_name(Change change) {
    switch (change) {
        case Change::better: return "better";
        case Change::worse: return "worse";
        case Change::same: return "same within noise";
        case Change::not_judged: return "not judged";
    }
    return "not judged";
}

namespace {

// The lag-one correlation of a series, from 0 to 0.9; 0 for fewer than 3 values.
double neighbour_correlation(const std::vector<double>& x) {
    if (x.size() < 3) return 0.0;
    double mean = 0.0;
    for (const double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    double c0 = 0.0;
    double c1 = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        c0 += (x[i] - mean) * (x[i] - mean);
        if (i + 1 < x.size()) c1 += (x[i] - mean) * (x[i + 1] - mean);
    }
    // A constant series has c0 of 0 and counts as uncorrelated. The cap of 0.9 keeps 1 - r above
    // zero in rank_test, where it is a divisor, and limits the widening to 19 times.
    return c0 == 0.0 ? 0.0 : std::clamp(c1 / c0, 0.0, 0.9);
}

}  // namespace

std::string_view judgement_name(Change change) {
    return change == Change::same ? "same" : change_name(change);
}

double rank_test(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.empty() || b.empty()) return 1.0;
    std::vector<std::pair<double, bool>> all;  // value, from `a`
    all.reserve(a.size() + b.size());
    for (const double x : a) all.emplace_back(x, true);
    for (const double y : b) all.emplace_back(y, false);
    std::ranges::sort(all, {}, &std::pair<double, bool>::first);
    const auto n = static_cast<double>(all.size());
    double rank_sum_a = 0.0;
    double ties = 0.0;  // the sum of t^3 - t over groups of ties
    for (std::size_t i = 0; i < all.size();) {
        // Equal values share the mean of the ranks they cover: with i = 1 and j = 4 they hold
        // ranks 2 to 4, and each gets 3.
        std::size_t j = i;
        while (j < all.size() && all[j].first == all[i].first) ++j;
        const double mid = (static_cast<double>(i + 1) + static_cast<double>(j)) / 2.0;
        for (std::size_t k = i; k < j; ++k) {
            if (all[k].second) rank_sum_a += mid;
        }
        const auto t = static_cast<double>(j - i);
        ties += t * t * t - t;
        i = j;
    }
    const auto n1 = static_cast<double>(a.size());
    const auto n2 = static_cast<double>(b.size());
    // Counts the pairs in which the value from `a` is the larger, ties as half. For a = {1, 2} and
    // b = {3, 4} the rank sum is 3 and u is 0, against an expected mean of 2.
    const double u = rank_sum_a - n1 * (n1 + 1.0) / 2.0;
    const double mean = n1 * n2 / 2.0;
    const double r = (neighbour_correlation(a) + neighbour_correlation(b)) / 2.0;
    const double variance =
        n1 * n2 / 12.0 * ((n + 1.0) - ties / (n * (n - 1.0))) * (1.0 + r) / (1.0 - r);
    // When every value ties, the tie term equals n + 1 and the variance is 0; returning here
    // avoids dividing by it.
    if (variance <= 0.0) return 1.0;
    // With the continuity correction of half a rank.
    const double z = std::max(0.0, std::abs(u - mean) - 0.5) / std::sqrt(variance);
    return std::erfc(z / std::sqrt(2.0));
}

std::vector<bool> holm(const std::vector<double>& p, double alpha) {
    std::vector<std::size_t> order(p.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(
        order, [&](std::size_t x, std::size_t y) { return p[x] != p[y] ? p[x] < p[y] : x < y; });
    std::vector<bool> rejected(p.size(), false);
    for (std::size_t k = 0; k < order.size(); ++k) {
        // The threshold loosens as k grows, and the first failure ends the loop, so larger
        // p-values stay unrejected. With alpha 0.01 and p = {0.001, 0.02, 0.004}, the limits are
        // 0.0033, 0.005 and 0.01: 0.001 and 0.004 pass, 0.02 does not.
        if (p[order[k]] > alpha / static_cast<double>(order.size() - k)) break;
        rejected[order[k]] = true;
    }
    return rejected;
}

std::optional<double> stretch_quantile(const std::vector<std::uint64_t>& buckets,
                                       const std::vector<std::uint64_t>& bounds, double q) {
    std::uint64_t n = 0;
    for (const std::uint64_t c : buckets) n += c;
    if (n == 0 || static_cast<double>(n) < 10.0 / (1.0 - q) ||
        buckets.size() != bounds.size() + 1) {
        return std::nullopt;
    }
    const std::uint64_t rank = count_of(std::ceil(q * static_cast<double>(n)));
    std::uint64_t seen = 0;
    for (std::size_t k = 0; k < buckets.size(); ++k) {
        seen += buckets[k];
        // A rank of at least 1 keeps q = 0 from matching an empty first bucket.
        if (seen >= std::max<std::uint64_t>(rank, 1)) {
            return static_cast<double>(k < bounds.size() ? bounds[k] : bounds.back() * 2);
        }
    }
    return static_cast<double>(bounds.back() * 2);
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
    // Positive when the new rate is higher. For 100 of 10000 against 150 of 10000, the pooled rate
    // is 0.0125, se about 0.00157 and z about 3.2, which is worse.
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
    // Ranks are rounded outwards, then held within 1 to n. For 10000 values and q = 0.99 the
    // spread is about 25.6, giving ranks 9874 and 9926.
    const std::uint64_t low_rank = count_of(std::clamp(std::floor(centre - spread), 1.0, n));
    const std::uint64_t high_rank = count_of(std::clamp(std::ceil(centre + spread), 1.0, n));
    const BucketFigure* low = bucket_of_rank(buckets, low_rank);
    const BucketFigure* high = bucket_of_rank(buckets, high_rank);
    return {low->lower_ns, high->upper_ns};
}

Change compare_quantiles(const DistributionFigures& old_run, const DistributionFigures& new_run,
                         double q) {
    const auto [old_low, old_high] = quantile_interval(old_run.buckets, old_run.count, q);
    const auto [new_low, new_high] = quantile_interval(new_run.buckets, new_run.count, q);
    // An empty run's interval is {0, 0}, which would look lower than real latencies, so this test
    // has to come before the comparisons.
    if (old_run.count == 0 || new_run.count == 0) return Change::same;
    if (new_low > old_high) return Change::worse;
    if (new_high < old_low) return Change::better;
    return Change::same;
}

namespace {

// The regularised incomplete beta function I_x(a, b), by its continued
// fraction (the modified Lentz method), on the side where it converges fast.
double incomplete_beta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    if (x > (a + 1.0) / (a + b + 2.0)) return 1.0 - incomplete_beta(b, a, 1.0 - x);
    const double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                                  a * std::log(x) + b * std::log1p(-x));
    constexpr double kTiny = 1e-300;
    double f = 1.0;
    double c = 1.0;
    double d = 0.0;
    for (int i = 0; i <= 400; ++i) {
        const int half = i / 2;
        const auto m = static_cast<double>(half);
        double numerator = 1.0;
        if (i > 0 && i % 2 == 0) {
            numerator = m * (b - m) * x / ((a + 2.0 * m - 1.0) * (a + 2.0 * m));
        } else if (i > 0) {
            numerator = -(a + m) * (a + b + m) * x / ((a + 2.0 * m) * (a + 2.0 * m + 1.0));
        }
        d = 1.0 + numerator * d;
        d = 1.0 / (std::abs(d) < kTiny ? kTiny : d);
        c = 1.0 + numerator / c;
        if (std::abs(c) < kTiny) c = kTiny;
        f *= c * d;
        if (std::abs(1.0 - c * d) < 1e-15) break;
    }
    return front * (f - 1.0) / a;
}

// The mean and the sum of squared deviations of the logs of `values` plus `floor`.
std::pair<double, double> log_moments(const std::vector<double>& values, double floor) {
    double mean = 0.0;
    for (const double v : values) mean += std::log(v + floor);
    mean /= static_cast<double>(values.size());
    double sum = 0.0;
    for (const double v : values) {
        const double d = std::log(v + floor) - mean;
        sum += d * d;
    }
    return {mean, sum};
}

// The digamma function: the recurrence up to 6, then its asymptotic series.
double digamma(double x) {
    double shift = 0.0;
    while (x < 6.0) {
        shift -= 1.0 / x;
        x += 1.0;
    }
    const double r = 1.0 / (x * x);
    return shift + std::log(x) - 0.5 / x -
           r * (1.0 / 12.0 - r * (1.0 / 120.0 - r * (1.0 / 252.0 - r / 240.0)));
}

// The trigamma function, likewise.
double trigamma(double x) {
    double shift = 0.0;
    while (x < 6.0) {
        shift += 1.0 / (x * x);
        x += 1.0;
    }
    const double r = 1.0 / (x * x);
    return shift + 1.0 / x + r / 2.0 +
           r / x * (1.0 / 6.0 - r * (1.0 / 30.0 - r * (1.0 / 42.0 - r / 30.0)));
}

// The x > 0 whose trigamma is `value` (> 0): trigamma falls from infinity
// to 0, so bisect on the log of x.
double trigamma_inverse(double value) {
    double low = std::log(1e-8);
    double high = std::log(1e12);
    for (int step = 0; step < 200; ++step) {
        const double mid = (low + high) / 2.0;
        (trigamma(std::exp(mid)) > value ? low : high) = mid;
    }
    return std::exp(high);
}

}  // namespace

double student_t_p(double t, double df) {
    if (!(df > 0.0) || !std::isfinite(t)) return std::isfinite(t) ? 1.0 : 0.0;
    return incomplete_beta(df / 2.0, 0.5, df / (df + t * t));
}

double min_detectable_factor(std::size_t old_runs, std::size_t new_runs, double alpha,
                             double variance_floor, double prior_df) {
    if (old_runs < 2 || new_runs < 2) return std::numeric_limits<double>::infinity();
    const double se = std::sqrt(variance_floor * (1.0 / static_cast<double>(old_runs) +
                                                  1.0 / static_cast<double>(new_runs)));
    const double df = static_cast<double>(old_runs + new_runs - 2) + prior_df;
    // student_t_p falls as t grows: bisect for the t whose p is alpha.
    double low = 0.0;
    double high = 1.0;
    while (student_t_p(high, df) > alpha && high < 1e12) high *= 2.0;
    for (int step = 0; step < 200; ++step) {
        const double mid = (low + high) / 2.0;
        (student_t_p(mid, df) > alpha ? low : high) = mid;
    }
    return std::exp(high * se);
}

std::optional<LogSpread> log_spread(const std::vector<double>& a, const std::vector<double>& b,
                                    double floor) {
    if (a.size() < 2 || b.size() < 2) return std::nullopt;
    const auto [mean_a, squares_a] = log_moments(a, floor);
    const auto [mean_b, squares_b] = log_moments(b, floor);
    LogSpread out;
    out.mean_a = mean_a;
    out.mean_b = mean_b;
    out.runs_a = a.size();
    out.runs_b = b.size();
    out.df = static_cast<double>(a.size() + b.size() - 2);
    out.variance = (squares_a + squares_b) / out.df;
    return out;
}

VariancePrior variance_prior(const std::vector<LogSpread>& spreads) {
    // Each log variance less its expectation under sampling alone; their
    // spread beyond the sampling's (the mean trigamma) is the prior's.
    std::vector<double> e;
    double sampling = 0.0;
    for (const LogSpread& s : spreads) {
        if (!(s.variance > 0.0) || !(s.df > 0.0)) continue;
        e.push_back(std::log(s.variance) - digamma(s.df / 2.0) + std::log(s.df / 2.0));
        sampling += trigamma(s.df / 2.0);
    }
    if (e.size() < 2) return {};
    const auto n = static_cast<double>(e.size());
    double mean = 0.0;
    for (const double x : e) mean += x;
    mean /= n;
    double squares = 0.0;
    for (const double x : e) squares += (x - mean) * (x - mean);
    const double beyond = squares / (n - 1.0) - sampling / n;
    if (!(beyond > 0.0)) return {std::exp(mean), std::numeric_limits<double>::infinity()};
    const double df = 2.0 * trigamma_inverse(beyond);
    return {std::exp(mean + digamma(df / 2.0) - std::log(df / 2.0)), df};
}

TTest t_test(const LogSpread& spread, const VariancePrior& prior, double variance_floor) {
    const double prior_df = std::min(prior.df, kPriorDfShare * spread.df);
    const double moderated =
        prior_df > 0.0
            ? (prior_df * prior.variance + spread.df * spread.variance) / (prior_df + spread.df)
            : spread.variance;
    const double variance = std::max({moderated, spread.variance, variance_floor});
    TTest out;
    out.t = (spread.mean_b - spread.mean_a) /
            std::sqrt(variance * (1.0 / static_cast<double>(spread.runs_a) +
                                  1.0 / static_cast<double>(spread.runs_b)));
    out.df = spread.df + prior_df;
    out.p = student_t_p(out.t, out.df);
    return out;
}

}  // namespace tickprobe
