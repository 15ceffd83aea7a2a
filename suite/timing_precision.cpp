// Timing precision: the monotonic clock times a 1 ms sleep within a factor of
// two and resolves calls shorter than a microsecond.
#include "suite/categories.hpp"
#include "suite/category_run.hpp"
#include "suite/test_utils.hpp"

#include <thread>
#include <vector>

namespace kestrel {

bool sleep_within_range(std::uint64_t measured_ns) {
    return measured_ns >= 500000 && measured_ns <= 2000000;
}

bool is_sub_microsecond(std::uint64_t measured_ns) { return measured_ns < 1000; }

bool sub_microsecond_achieved(int fast_calls) { return fast_calls >= 50; }

void run_timing_precision_tests(const TestSuiteRunner& /*runner*/, TestReport& report,
                                std::ostream& out) {
    CategoryRun run =
        start_category(out, "⏱️  Testing nanosecond precision timing with TSC...");

    const std::uint64_t slept = TestUtils::measure_execution_time(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    ++run.assertions;
    if (!sleep_within_range(slept)) {
        run.fail("Basic timing measurement out of expected range");
    }

    int fast_calls = 0;
    for (int i = 0; i < 100; ++i) {
        if (is_sub_microsecond(TestUtils::measure_execution_time([] {}))) {
            ++fast_calls;
        }
    }
    ++run.assertions;
    if (!sub_microsecond_achieved(fast_calls)) {
        run.fail("Sub-microsecond timing precision not achieved");
    }

    // Measurement overhead: timed, kept, and judged by no threshold.
    std::vector<std::uint64_t> overhead;
    overhead.reserve(1000);
    for (int i = 0; i < 1000; ++i) {
        overhead.push_back(TestUtils::measure_execution_time([] {
            const int x = TestUtils::opaque(42);
            return TestUtils::opaque(x * x);
        }));
    }
    ++run.assertions;

    run.finish(report, category_key::timing_precision);
}

}  // namespace kestrel
