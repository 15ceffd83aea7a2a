/*
 * Numeric checks that keep no state, and a sampler that times one tiny computation over and over
 * through the header's timing template.
 */
#include "suite/test_utils.hpp"

#include "suite/runner.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kestrel {

namespace TestUtils {

bool verify_precision(std::uint64_t a, std::uint64_t b, std::uint64_t tolerance) {
    // Subtracting the smaller from the larger avoids unsigned wrap: 3 and 5 give 2.
    const std::uint64_t difference = a > b ? a - b : b - a;
    return difference <= tolerance;
}

bool validate_convergence(std::span<const double> values, double threshold) {
    if (values.size() < 2) {
        return false;
    }
    const double reference = values.back();
    // The half is rounded down: five values check indexes 2 to 4.
    for (std::size_t i = values.size() / 2; i < values.size(); ++i) {
        if (std::abs(values[i] - reference) > threshold) {
            return false;
        }
    }
    return true;
}

double calculate_lipschitz_constant(std::span<const double> inputs,
                                    std::span<const double> outputs) {
    double largest = 0.0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        // Each pair is visited once. Inputs 0, 1, 3 with outputs 0, 2, 3 give the ratios 2, 1 and
        // 0.5, so the result is 2.
        for (std::size_t j = i + 1; j < inputs.size(); ++j) {
            const double dx = std::abs(inputs[j] - inputs[i]);
            const double dy = std::abs(outputs[j] - outputs[i]);
            if (dx > 1e-10) {
                largest = std::max(largest, dy / dx);  // keeps `largest` when the ratio is NaN
            }
        }
    }
    return largest;
}

}  // namespace TestUtils

std::vector<std::uint64_t> collect_performance_samples(const TestSuiteRunner& runner) {
    // The cap bounds the reservation too, and reserving first keeps reallocation out of the
    // sampling loop.
    const std::uint64_t count =
        std::min<std::uint64_t>(runner.config.performance_sample_count, 10000);
    std::vector<std::uint64_t> samples;
    samples.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        samples.push_back(TestUtils::measure_execution_time([] {
            const int x = TestUtils::opaque(42);
            return TestUtils::opaque(x * x + 17);
        }));
    }
    return samples;
}

}  // namespace kestrel
