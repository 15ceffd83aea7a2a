// The suite driver of test_kestrel: the run of all eight categories into
// one report, and the tick-time samples.
#pragma once

#include "suite/report.hpp"
#include "suite/test_config.hpp"

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace kestrel {

// Prints the suite header, runs the eight categories in order and attaches
// the tick-time metrics of 10000 samples.
TestReport run_all_tests(const TestSuiteRunner& runner, std::ostream& out);

// Tick-time samples: the nanoseconds of one 42 * 42 + 17 unit of work each,
// in the order measured.
std::vector<std::uint64_t> collect_performance_samples(const TestSuiteRunner& runner);

}  // namespace kestrel
