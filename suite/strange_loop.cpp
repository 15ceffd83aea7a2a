// Strange loop convergence: the feedback map is a contraction, a decaying
// sequence converges, and the affine iteration settles on its fixed point.
#include "common/numfmt.hpp"
#include "suite/categories.hpp"
#include "suite/category_run.hpp"
#include "suite/test_utils.hpp"

#include <array>
#include <cmath>

namespace kestrel {

// The three checks are independent of each other, and the coefficients come from data, so the same
// code can be run with maps that fail.
void run_strange_loop_tests(const TestSuiteRunner& /*runner*/, TestReport& report,
                            std::ostream& out, const StrangeLoopData& data) {
    CategoryRun run = start_category(out, "🔄 Testing strange loop convergence (Lipschitz < 1)...");

    std::array<double, 100> grid{};
    std::array<double, 100> images{};
    for (int i = 0; i < 100; ++i) {
        const double x = static_cast<double>(i) / 100.0;  // a division, not * 0.01
        grid[i] = x;
        // The slope of the sine is at most 1, so with nonnegative coefficients the steepest part
        // lies near x = 0 and the constant stays at or below feedback_slope +
        // feedback_sine_weight.
        images[i] = data.feedback_slope * x + data.feedback_sine_weight * std::sin(x);
    }
    ++run.assertions;
    const double lipschitz = TestUtils::calculate_lipschitz_constant(grid, images);
    // A constant of exactly 1.0 fails as well, since such a map need not bring points closer
    // together.
    if (lipschitz >= 1.0) {
        run.fail("Lipschitz constant " + common::numfmt::plain(lipschitz) + " >= 1.0");
    }

    std::array<double, 200> decay{};
    for (int n = 0; n < 200; ++n) {
        // The sequence starts at 1.5, because any ratio to the power 0 is 1, and approaches 0.5
        // when the ratio lies strictly between -1 and 1.
        decay[n] = std::pow(data.decay_ratio, static_cast<double>(n)) + 0.5;
    }
    ++run.assertions;
    if (!TestUtils::validate_convergence(decay, 0.01)) {
        run.fail("Convergence validation failed");
    }

    // The fixed point is affine_offset / (1 - affine_slope), which has to be 1 for the check
    // below. With 0.5 for both, the values run 0.5, 0.75, 0.875 and so on, halving the gap each
    // time.
    double iterate = 0.5;
    for (int i = 0; i < 100; ++i) {
        iterate = data.affine_slope * iterate + data.affine_offset;
    }
    ++run.assertions;
    if (std::abs(iterate - 1.0) > 0.01) {
        run.fail("Fixed point convergence failed");
    }

    run.finish(report, category_key::strange_loop);
}

}  // namespace kestrel
