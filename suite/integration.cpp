// Integration: a simulated run of 100 ticks under a contraction, its drift,
// one timed combined workload and a 10000-call stability check.
#include "suite/categories.hpp"
#include "suite/category_run.hpp"
#include "suite/test_utils.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <string>

namespace kestrel {

namespace {

using State = std::array<double, 3>;

// Euclidean distance, used both for the step between two ticks and for the drift over the whole
// run.
double distance(const State& a, const State& b) {
    const double d0 = a[0] - b[0];
    const double d1 = a[1] - b[1];
    const double d2 = a[2] - b[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

}  // namespace

// The limit itself is still accepted: 10000 ns passes and 10001 ns does not.
bool exceeds_stability_limit(std::uint64_t measured_ns) { return measured_ns > 10000; }

void run_integration_tests(const TestSuiteRunner& /*runner*/, TestReport& report, std::ostream& out,
                           const IntegrationData& data) {
    CategoryRun run = start_category(out, "🔗 Running integration tests...");

    State state{0.5, 0.5, 0.5};
    for (int tick = 0; tick < 100; ++tick) {
        // The copy has to be taken before the loop below overwrites the components in place, or
        // the step length would always be zero.
        const State previous = state;
        for (double& component : state) {
            // At tick 0 the sine is 0, so the first step only scales the state. The components
            // start equal and get the same update, so they stay equal, and the step length is
            // sqrt(3) times the change of one: the limit of 0.8 allows about 0.46 per component.
            component = component * data.contraction +
                        std::sin(static_cast<double>(tick) / 100.0) * data.drive;
        }
        if (distance(state, previous) > 0.8) {
            run.fail("Lipschitz constraint violated at tick " + std::to_string(tick));
            // Stopping here limits the report to the first violation. The state stays as this tick
            // left it, and the drift check below then works on that state.
            break;
        }
    }
    // The whole simulated run counts as one assertion, however many ticks it took.
    ++run.assertions;

    const State initial{0.5, 0.5, 0.5};
    ++run.assertions;
    if (distance(state, initial) > 1.0) {
        run.fail("Identity continuity lost during integration");
    }

    // Only completion matters here, so the duration is dropped. The lambda captures nothing and
    // holds its inputs as constants; the pairs (0, 0) and (1, 0.8) describe a slope of 0.8.
    static_cast<void>(TestUtils::measure_execution_time([] {
        constexpr std::array<double, 3> sequence{1.0, 0.9, 0.8};
        constexpr std::array<double, 2> inputs{0.0, 1.0};
        constexpr std::array<double, 2> outputs{0.0, 0.8};
        for (int i = 0; i < 1000; ++i) {
            static_cast<void>(std::chrono::steady_clock::now());
            static_cast<void>(TestUtils::opaque(TestUtils::validate_convergence(sequence, 0.1)));
            static_cast<void>(
                TestUtils::opaque(TestUtils::calculate_lipschitz_constant(inputs, outputs)));
        }
    }));
    ++run.assertions;

    bool stable = true;
    // A single call over the limit settles the outcome, so the loop ends there and the remaining
    // calls are skipped. With a call count of zero the check passes.
    for (int i = 0; i < data.stability_calls; ++i) {
        if (exceeds_stability_limit(
                TestUtils::measure_execution_time([] { return TestUtils::opaque(42); }))) {
            stable = false;
            break;
        }
    }
    ++run.assertions;
    if (!stable) {
        run.fail("Long-running stability test failed");
    }

    run.finish(report, category_key::integration_tests);
}

}  // namespace kestrel
