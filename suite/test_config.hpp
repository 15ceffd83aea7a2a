// The configuration of test_kestrel and the runner object that owns it,
// which the driver and every category take; they depend on nothing else.
#pragma once

#include <cstdint>

namespace kestrel {

struct TestConfig {
    std::uint64_t performance_sample_count = 10000;  // capped at 10000
};

struct TestSuiteRunner {
    explicit TestSuiteRunner(TestConfig config) : config(config) {}
    TestConfig config;
};

}  // namespace kestrel
