// Measurement and numeric helpers shared by the check categories.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include <time.h>

namespace kestrel::TestUtils {

// Identity the optimiser cannot see through: the value must exist in a
// register at this point, so work feeding it is neither folded nor removed.
template <class T>
[[gnu::always_inline]] inline T opaque(T value) {
    asm volatile("" : "+r"(value) : : "memory");
    return value;
}

// The steady clock's reading, taken straight from CLOCK_MONOTONIC (which is
// what std::chrono::steady_clock reads) without the library call around it:
// the measured ticks then cost no more than the clock itself.
[[gnu::always_inline]] inline std::chrono::steady_clock::time_point monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::steady_clock::time_point(std::chrono::seconds(now.tv_sec) +
                                                 std::chrono::nanoseconds(now.tv_nsec));
}

// Nanoseconds that one call of `body` takes on the monotonic clock; nothing
// but the call lies between the two readings. Never negative.
template <class Body>
[[gnu::always_inline]] inline std::uint64_t measure_execution_time(Body&& body) {
    const auto start = monotonic_now();
    static_cast<void>(body());
    const auto end = monotonic_now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// True when |a - b| <= tolerance; the difference is taken without wrapping.
bool verify_precision(std::uint64_t a, std::uint64_t b, std::uint64_t tolerance);

// True when every value of the second half lies within `threshold` of the
// last value; false for fewer than two values. A NaN difference never fails.
bool validate_convergence(std::span<const double> values, double threshold);

// Largest |dy| / |dx| over all pairs of points with |dx| > 1e-10; 0.0 when
// there is none. `inputs` and `outputs` have the same length.
double calculate_lipschitz_constant(std::span<const double> inputs,
                                    std::span<const double> outputs);

}  // namespace kestrel::TestUtils
