// Edge cases: the numeric helpers at the edges of their domains, and a burst
// of back-to-back measurements.
#include "suite/categories.hpp"
#include "suite/category_run.hpp"
#include "suite/test_utils.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kestrel {

// Each check raises run.assertions before it can call run.fail, so the count is the same whether a
// check passes or fails.
void run_edge_case_tests(const TestSuiteRunner& /*runner*/, TestReport& report, std::ostream& out) {
    CategoryRun run = start_category(out, "🧪 Testing edge cases and error handling...");

    ++run.assertions;
    if (!TestUtils::verify_precision(0, 0, 0)) {
        run.fail("Zero value precision test failed");
    }

    // The two values differ by 1 at the very top of the 64-bit range and the third argument is 2,
    // so adding a margin to either value could wrap around.
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    ++run.assertions;
    if (!TestUtils::verify_precision(largest, largest - 1, 2)) {
        run.fail("Maximum value precision test failed");
    }

    ++run.assertions;
    // Here a true result is the failure: with no elements there is nothing that could have
    // converged, and the same goes for the single value below.
    if (TestUtils::validate_convergence(std::span<const double>{}, 0.1)) {
        run.fail("Empty array should not validate convergence");
    }

    const std::array<double, 1> single{1.0};
    ++run.assertions;
    if (TestUtils::validate_convergence(single, 0.1)) {
        run.fail("Single element should not validate convergence");
    }

    // Neighbouring gaps are exactly 1e-10 and skipped; only the outer pair counts.
    const std::array<double, 3> points{0.0, 1e-10, 2e-10};
    // The outer pair gives 2e-9 / 2e-10 = 10, twice the bound of 5.0, which leaves ample room for
    // rounding at such small magnitudes.
    const std::array<double, 3> images{0.0, 1e-9, 2e-9};
    ++run.assertions;
    if (TestUtils::calculate_lipschitz_constant(points, images) < 5.0) {
        run.fail("Extreme Lipschitz calculation incorrect");
    }

    // One thousand empty callables are timed in a row. No bound applies to the durations, so this
    // step counts as one assertion once the loop has completed.
    std::vector<std::uint64_t> burst;
    burst.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        burst.push_back(TestUtils::measure_execution_time([] {}));
    }
    ++run.assertions;

    run.finish(report, category_key::edge_cases);
}

}  // namespace kestrel
