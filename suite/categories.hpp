// The eight check categories. Each prints its progress line, runs its checks
// and adds one result under its key; a failed check is recorded, not raised.
#pragma once

#include "report.hpp"
#include "runner.hpp"

#include <cstdint>
#include <iosfwd>

void run_timing_precision_tests(const TestSuiteRunner& runner, TestReport& report,
                                std::ostream& out);
void run_strange_loop_tests(const TestSuiteRunner& runner, TestReport& report, std::ostream& out);
void run_temporal_window_tests(const TestSuiteRunner& runner, TestReport& report,
                               std::ostream& out);
void run_identity_continuity_tests(const TestSuiteRunner& runner, TestReport& report,
                                   std::ostream& out);
void run_quantum_validation_tests(const TestSuiteRunner& runner, TestReport& report,
                                  std::ostream& out);
void run_performance_benchmarks(const TestSuiteRunner& runner, TestReport& report,
                                std::ostream& out);
void run_edge_case_tests(const TestSuiteRunner& runner, TestReport& report, std::ostream& out);
void run_integration_tests(const TestSuiteRunner& runner, TestReport& report, std::ostream& out);

// Decision rules of the timing checks, on measured nanoseconds.

// A 1 ms sleep measured within a factor of two: 0.5 ms to 2 ms, both included.
bool sleep_within_range(std::uint64_t measured_ns);
// A call counts as sub-microsecond when measured strictly below 1000 ns.
bool is_sub_microsecond(std::uint64_t measured_ns);
// Sub-microsecond resolution holds when at least 50 of the 100 calls were.
bool sub_microsecond_achieved(int fast_calls);
// A stability call fails the run when measured strictly above 10000 ns.
bool exceeds_stability_limit(std::uint64_t measured_ns);
