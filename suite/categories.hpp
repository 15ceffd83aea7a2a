// The eight check categories. Each prints its progress line, runs its checks
// and adds one result under its key; a failed check is recorded, not raised.
#pragma once

#include "suite/report.hpp"
#include "suite/test_config.hpp"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <utility>
#include <vector>

namespace kestrel {

// The built-in data of the categories whose checks compute rather than
// measure. The runners default to them; tests alter them to reach the
// failure branches.

struct StrangeLoopData {
    double feedback_slope = 0.8;  // the feedback map is slope * x + sine_weight * sin(x)
    double feedback_sine_weight = 0.1;
    double decay_ratio = 0.9;   // the decaying sequence is ratio^n + 0.5
    double affine_slope = 0.7;  // the affine iteration is slope * x + offset, from 0.5
    double affine_offset = 0.3;
};

using IdentityState = std::array<double, 4>;
using TrajectoryState = std::array<double, 3>;

struct IdentityData {
    IdentityState baseline{0.8, 0.6, 0.9, 0.7};
    IdentityState perturbed{0.82, 0.58, 0.91, 0.69};
    IdentityState distinct{0.1, 0.2, 0.1, 0.2};
    TrajectoryState relaxation_target{0.5, 0.3, 0.2};
};

struct IntegrationData {
    double contraction =
        0.8;  // each tick maps a component c to c * contraction + sin(t / 100) * drive
    double drive = 0.1;
    int stability_calls = 10000;
};

using Window = std::pair<std::int32_t, std::int32_t>;  // (start, end)

// The 1000 consecutive windows (i * size, (i + 1) * size), i = 0 to 999.
std::vector<Window> consecutive_windows(std::int32_t window_size);

// The 100 states from (1, 0, 0), each moving a hundredth of the way to `target`.
std::vector<TrajectoryState> relaxation_trajectory(const TrajectoryState& target);

void run_timing_precision_tests(const TestSuiteRunner& runner, TestReport& report,
                                std::ostream& out);
void run_strange_loop_tests(const TestSuiteRunner& runner, TestReport& report, std::ostream& out,
                            const StrangeLoopData& data = {});
void run_temporal_window_tests(const TestSuiteRunner& runner, TestReport& report,
                               std::ostream& out);
void run_identity_continuity_tests(const TestSuiteRunner& runner, TestReport& report,
                                   std::ostream& out, const IdentityData& data = {});
void run_quantum_validation_tests(const TestSuiteRunner& runner, TestReport& report,
                                  std::ostream& out);
void run_performance_benchmarks(const TestSuiteRunner& runner, TestReport& report,
                                std::ostream& out);
void run_edge_case_tests(const TestSuiteRunner& runner, TestReport& report, std::ostream& out);
void run_integration_tests(const TestSuiteRunner& runner, TestReport& report, std::ostream& out,
                           const IntegrationData& data = {});

// Decision rules of the timing checks, on measured nanoseconds.

// A 1 ms sleep measured within a factor of two: 0.5 ms to 2 ms, both included.
bool sleep_within_range(std::uint64_t measured_ns);
// A call counts as sub-microsecond when measured strictly below 1000 ns.
bool is_sub_microsecond(std::uint64_t measured_ns);
// Sub-microsecond resolution holds when at least 50 of the 100 calls were.
bool sub_microsecond_achieved(int fast_calls);
// A stability call fails the run when measured strictly above 10000 ns.
bool exceeds_stability_limit(std::uint64_t measured_ns);

}  // namespace kestrel
