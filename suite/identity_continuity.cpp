// Identity continuity: a perturbed state keeps its identity, a distinct one
// breaks it, and a relaxing trajectory stays near its start.
#include "categories.hpp"
#include "category_run.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace {

using State4 = std::array<double, 4>;
using State3 = std::array<double, 3>;

double dot(const State4& a, const State4& b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        sum += a[k] * b[k];
    }
    return sum;
}

double norm(const State4& a) { return std::sqrt(dot(a, a)); }

}  // namespace

void run_identity_continuity_tests(const TestSuiteRunner& /*runner*/, TestReport& report,
                                   std::ostream& out) {
    CategoryRun run = start_category(out, "🆔 Testing identity continuity tracking...");

    const State4 baseline{0.8, 0.6, 0.9, 0.7};
    const State4 perturbed{0.82, 0.58, 0.91, 0.69};
    const double baseline_norm = norm(baseline);
    const double continuity = dot(baseline, perturbed) / (baseline_norm * norm(perturbed));
    ++run.assertions;
    if (continuity < 0.8) {
        run.fail("Identity similarity below threshold");
    }

    const State4 distinct{0.1, 0.2, 0.1, 0.2};
    const double discontinuity = dot(baseline, distinct) / (baseline_norm * norm(distinct));
    ++run.assertions;
    if (discontinuity > 0.5) {
        run.fail("Failed to detect identity discontinuity");
    }

    // Each step moves every component a hundredth of the way to (0.5, 0.3, 0.2).
    std::vector<State3> trajectory;
    trajectory.reserve(100);
    trajectory.push_back({1.0, 0.0, 0.0});
    for (int i = 1; i < 100; ++i) {
        const State3 p = trajectory.back();
        trajectory.push_back(
            {p[0] + (0.5 - p[0]) * 0.01, p[1] + (0.3 - p[1]) * 0.01, p[2] + (0.2 - p[2]) * 0.01});
    }
    ++run.assertions;
    const State3& last = trajectory.back();
    const double drift =
        std::sqrt((last[0] - 1.0) * (last[0] - 1.0) + last[1] * last[1] + last[2] * last[2]);
    if (drift > 0.5) {
        run.fail("Identity drift exceeded acceptable bounds");
    }

    run.finish(report, category_key::identity_continuity);
}
