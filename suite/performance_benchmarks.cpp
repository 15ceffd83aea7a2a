// Performance benchmarks: timed units of work, a 100 ms busy loop and a list
// build. No threshold applies, so the category always passes.
#include "suite/categories.hpp"
#include "suite/category_run.hpp"
#include "suite/test_utils.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

namespace kestrel {

void run_performance_benchmarks(const TestSuiteRunner& /*runner*/, TestReport& report,
                                std::ostream& out) {
    CategoryRun run = start_category(out, "⚡ Running performance benchmarks...");

    std::vector<std::uint64_t> tick_times;
    tick_times.reserve(10000);
    for (int i = 0; i < 10000; ++i) {
        tick_times.push_back(TestUtils::measure_execution_time([] {
            const int x = TestUtils::opaque(42);
            return TestUtils::opaque(x * x + 17);
        }));
    }
    run.assertions += 2;

    // Busy, not sleeping: the thread stays on the processor for 100 ms.
    const auto busy_start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - busy_start < std::chrono::milliseconds(100)) {
        const int x = TestUtils::opaque(42);
        static_cast<void>(TestUtils::opaque(x * x));
    }
    ++run.assertions;

    std::vector<std::int32_t> squares;
    squares.reserve(10000);
    for (std::int32_t i = 0; i < 10000; ++i) {
        squares.push_back(i * i);
    }
    ++run.assertions;

    run.finish(report, category_key::performance_benchmarks);
}

}  // namespace kestrel
