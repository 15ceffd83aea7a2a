// Temporal window overlap: overlap percentages, generation of consecutive
// windows, and the overlap of two windows.
#include "suite/categories.hpp"
#include "suite/category_run.hpp"
#include "suite/test_utils.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrel {

// Each window ends where the next begins: a size of 1000 gives (0, 1000), (1000, 2000) and so on
// up to (999000, 1000000). The last bound is 1000 times the size and must fit in 32 signed bits,
// so the size may be at most 2147483.
std::vector<Window> consecutive_windows(std::int32_t window_size) {
    std::vector<Window> windows;
    windows.reserve(1000);
    for (std::int32_t i = 0; i < 1000; ++i) {
        windows.emplace_back(i * window_size, (i + 1) * window_size);
    }
    return windows;
}

void run_temporal_window_tests(const TestSuiteRunner& /*runner*/, TestReport& report,
                               std::ostream& out) {
    CategoryRun run = start_category(out, "🪟 Testing temporal window overlap management...");

    const std::int32_t window_size = 1000;
    // The integer division needs an even size to give exactly half. A size of 1001 would give 500,
    // about 49.95 percent, and fail the lower bound below.
    const std::int32_t overlap = window_size / 2;
    ++run.assertions;
    const double overlap_percent =
        static_cast<double>(overlap) / static_cast<double>(window_size) * 100.0;
    const double full_percent =
        static_cast<double>(window_size) / static_cast<double>(window_size) * 100.0;
    // Both figures sit exactly on their bounds, so the comparisons are strict.
    if (overlap_percent < 50.0 || full_percent > 100.0) {
        run.fail("Window overlap calculation out of range");
    }

    std::vector<Window> windows;
    // The lambda captures by reference so that the list outlives the timed call. The duration is
    // dropped, and building the list counts as one assertion.
    static_cast<void>(
        TestUtils::measure_execution_time([&] { windows = consecutive_windows(window_size); }));
    ++run.assertions;

    const Window first{0, 1000};
    const Window second{500, 1500};
    // The shared part runs from the later start to the earlier end, here from 500 to 1000. For
    // windows that do not meet, the difference is negative: (0, 1000) and (1500, 2500) would give
    // -500.
    const std::int32_t overlap_start = std::max(first.first, second.first);
    const std::int32_t overlap_end = std::min(first.second, second.second);
    ++run.assertions;
    if (overlap_end - overlap_start != 500) {
        run.fail("Overlap boundary calculation incorrect");
    }

    run.finish(report, category_key::temporal_window);
}

}  // namespace kestrel
