// The suite driver of test_kestrel: its configuration, the runner object and
// the run of all eight categories into one report.
#pragma once

#include "suite/report.hpp"

#include <cstdint>
#include <iosfwd>
#include <vector>

namespace kestrel {

struct TestConfig {
    std::uint64_t performance_sample_count = 10000;  // capped at 10000
};

struct TestSuiteRunner {
    explicit TestSuiteRunner(TestConfig config) : config(config) {}
    TestConfig config;
};

// Prints the suite header, runs the eight categories in order and attaches
// the tick-time metrics of 10000 samples.
TestReport run_all_tests(const TestSuiteRunner& runner, std::ostream& out);

// Tick-time samples: the nanoseconds of one 42 * 42 + 17 unit of work each,
// in the order measured.
std::vector<std::uint64_t> collect_performance_samples(const TestSuiteRunner& runner);

}  // namespace kestrel
