// Whether a difference between two runs lies outside the noise of both:
// the tests that `tickprobe compare` calls better or worse by. Each is a
// pure function of the two runs' figures.
#pragma once

#include "probe/compare/run_figures.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tickprobe {

enum class Change : std::uint8_t { same, better, worse, not_judged };

// "same within noise", "better", "worse", "not judged"
std::string_view change_name(Change change);
// "same", "better", "worse", "not judged", as the JSON writes them.
std::string_view judgement_name(Change change);

// The two-sided p-value of the Mann-Whitney rank test that `a` and `b`
// come from one distribution, by the normal approximation with ties
// corrected; 1 when either is empty or every value ties. Each is a series
// in time order: where neighbours are alike (the host drifting within a
// run), the variance is widened by (1 + r) / (1 - r) for their lag-one
// correlation r, as neighbouring stretches tell less than independent ones.
double rank_test(const std::vector<double>& a, const std::vector<double>& b);

// Two sides' run values on a log scale (each plus `floor`, so that a figure
// at 0 has a finite log): their means, and their sample variance pooled
// over the sides with its n + m - 2 degrees of freedom.
struct LogSpread {
    double mean_a = 0.0;
    double mean_b = 0.0;
    std::size_t runs_a = 0;
    std::size_t runs_b = 0;
    double variance = 0.0;
    double df = 0.0;
};
// Needs two values on each side; nothing otherwise.
std::optional<LogSpread> log_spread(const std::vector<double>& a, const std::vector<double>& b,
                                    double floor);

// What the spreads of one figure on many CPUs tell of any one's: a prior
// variance worth `df` degrees of freedom, estimated by the moments of the
// log variances (Smyth's empirical Bayes); df 0 where fewer than two
// spreads vary, infinite where they agree beyond their sampling.
struct VariancePrior {
    double variance = 0.0;
    double df = 0.0;
};
VariancePrior variance_prior(const std::vector<LogSpread>& spreads);

// The prior counts for at most this many times a spread's own degrees of
// freedom, so that a CPU noisier than the rest is not judged as if its
// variance were known.
inline constexpr double kPriorDfShare = 3.0;

// Student's t on a spread, for the change from side a to side b: the
// variance moderated by the prior, (d0 s0² + d s²) / (d0 + d) on d + d0
// degrees of freedom (d0 capped by kPriorDfShare), never below the
// spread's own, nor below `variance_floor`, so that runs that agree
// exactly (a quantised p50) are never infinitely significant.
struct TTest {
    double t = 0.0;   // positive when `b` is the larger
    double df = 0.0;  // the spread's, and the prior's
    double p = 1.0;   // two-sided
};
TTest t_test(const LogSpread& spread, const VariancePrior& prior, double variance_floor);

// The smallest factor between the sides' geometric means that the t-test
// can call apart at `alpha` (two-sided) with `old_runs` and `new_runs` runs
// whose spread is at the variance floor, on n + m - 2 + `prior_df`
// degrees of freedom: exp(t* √(floor (1/n + 1/m))), t* the critical value
// of Student's t. A figure judged the same rules out a change of this
// factor or more.
double min_detectable_factor(std::size_t old_runs, std::size_t new_runs, double alpha,
                             double variance_floor, double prior_df = 0.0);

// The two-sided p-value of Student's t with `df` degrees of freedom.
double student_t_p(double t, double df);

// Holm's step-down correction: for each p-value, whether it is rejected
// with the chance of rejecting any true one held to `alpha` for them all.
std::vector<bool> holm(const std::vector<double>& p, double alpha);

// The q-quantile of one stretch read from its coarse buckets (counts in
// (bounds[k-1], bounds[k]], the last above the last bound): the upper
// bound of the bucket that holds the value of rank ceil(q n); the last
// bound doubled for the top bucket. Nothing when the stretch has fewer than
// 10 / (1 - q) values, too few to tell the quantile from its maximum.
std::optional<double> stretch_quantile(const std::vector<std::uint64_t>& buckets,
                                       const std::vector<std::uint64_t>& bounds, double q);

// Two rates, `old_count` of `old_total` against `new_count` of `new_total`,
// lower being better: a two-proportion z-test at 99% (|z| > 2.576).
Change compare_rates(std::uint64_t old_count, std::uint64_t old_total, std::uint64_t new_count,
                     std::uint64_t new_total);

// Two shares with their 95% intervals, higher being better: apart only when
// the intervals do not overlap.
Change compare_intervals(double old_low, double old_high, double new_low, double new_high);

// The interval that the q-quantile of `count` values lies in at 99%: the
// values of the ranks n q ± 2.576 √(n q (1 − q)), read from the histogram's
// buckets, each as wide as its bucket, so that its precision counts too.
std::pair<std::uint64_t, std::uint64_t> quantile_interval(const std::vector<BucketFigure>& buckets,
                                                          std::uint64_t count, double q);

// Two quantiles of latencies, lower being better: apart only when their
// intervals do not overlap.
Change compare_quantiles(const DistributionFigures& old_run, const DistributionFigures& new_run,
                         double q);

}  // namespace tickprobe
