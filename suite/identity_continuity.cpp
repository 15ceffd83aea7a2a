// Identity continuity: a perturbed state keeps its identity, a distinct one
// breaks it, and a relaxing trajectory stays near its start.
#include "suite/categories.hpp"
#include "suite/category_run.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace kestrel {

namespace {

// Sums the products of matching components. Both arguments have the same type, and the size of the
// first sets the range of the index.
double dot(const IdentityState& a, const IdentityState& b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        sum += a[k] * b[k];
    }
    return sum;
}

double norm(const IdentityState& a) { return std::sqrt(dot(a, a)); }

}  // namespace

// Returns 100 states: the start (1, 0, 0) and 99 steps. Each step leaves 99 percent of the
// remaining gap, so after n steps 0.99^n of it is left; the last state has covered about 63
// percent of the way (1 - 0.99^99) and does not reach the target.
std::vector<TrajectoryState> relaxation_trajectory(const TrajectoryState& target) {
    std::vector<TrajectoryState> trajectory;
    trajectory.reserve(100);
    trajectory.push_back({1.0, 0.0, 0.0});
    for (int i = 1; i < 100; ++i) {
        const TrajectoryState p = trajectory.back();
        trajectory.push_back({p[0] + (target[0] - p[0]) * 0.01, p[1] + (target[1] - p[1]) * 0.01,
                              p[2] + (target[2] - p[2]) * 0.01});
    }
    return trajectory;
}

void run_identity_continuity_tests(const TestSuiteRunner& /*runner*/, TestReport& report,
                                   std::ostream& out, const IdentityData& data) {
    CategoryRun run = start_category(out, "🆔 Testing identity continuity tracking...");

    const IdentityState& baseline = data.baseline;
    const IdentityState& perturbed = data.perturbed;
    const double baseline_norm = norm(baseline);
    // This is the cosine of the angle between the two states, so their lengths cancel out and only
    // direction matters. Both norms must be nonzero, because a division 0 / 0 gives NaN.
    const double continuity = dot(baseline, perturbed) / (baseline_norm * norm(perturbed));
    ++run.assertions;
    if (continuity < 0.8) {
        run.fail("Identity similarity below threshold");
    }

    const IdentityState& distinct = data.distinct;
    // The same measure as above, with the opposite expectation: the perturbed state has to score
    // at least 0.8, the distinct one at most 0.5.
    const double discontinuity = dot(baseline, distinct) / (baseline_norm * norm(distinct));
    ++run.assertions;
    if (discontinuity > 0.5) {
        run.fail("Failed to detect identity discontinuity");
    }

    // Each step moves every component a hundredth of the way to the target.
    const std::vector<TrajectoryState> trajectory = relaxation_trajectory(data.relaxation_target);
    ++run.assertions;
    const TrajectoryState& last = trajectory.back();
    // The distance is taken from (1, 0, 0), the start hard-coded in relaxation_trajectory; the two
    // must change together. As the last state lies about 63 percent along the way, the bound of
    // 0.5 holds for targets up to roughly 0.79 from the start.
    const double drift =
        std::sqrt((last[0] - 1.0) * (last[0] - 1.0) + last[1] * last[1] + last[2] * last[2]);
    if (drift > 0.5) {
        run.fail("Identity drift exceeded acceptable bounds");
    }

    run.finish(report, category_key::identity_continuity);
}

}  // namespace kestrel
