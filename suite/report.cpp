/*
 * Condenses tick-time samples into metrics and gathers category results into running totals. The
 * totals are updated as results are added, and the success rate is worked out from them on demand,
 * while lookups by key search the list of entries from the front.
 */
#include "suite/report.hpp"

#include <algorithm>

namespace kestrel {

PerformanceMetrics PerformanceMetrics::from_samples(std::span<const std::uint64_t> samples) {
    // Without this return, max_element would yield the end iterator, which must not be
    // dereferenced, and the average would divide by zero.
    if (samples.empty()) {
        return {};
    }
    std::uint64_t sum = 0;
    for (const std::uint64_t sample : samples) {
        sum += sample;
    }
    PerformanceMetrics metrics;
    metrics.max_tick_time_ns = *std::ranges::max_element(samples);
    // The sum stays an integer until this division, so no rounding builds up over the samples.
    // Samples of 100 and 300 ns give an average of 200 ns, a maximum of 300 ns and a throughput of
    // 5,000,000 per second.
    metrics.avg_tick_time_ns = static_cast<double>(sum) / static_cast<double>(samples.size());
    // Samples that are all zero would otherwise give an infinite throughput.
    metrics.throughput_tps = metrics.avg_tick_time_ns > 0.0 ? 1e9 / metrics.avg_tick_time_ns : 0.0;
    metrics.memory_usage_bytes = 52428800;  // a fixed 50 MiB figure, not a measurement
    return metrics;
}

double PerformanceMetrics::memory_usage_mb() const {
    return static_cast<double>(memory_usage_bytes) / 1024.0 / 1024.0;
}

bool PerformanceMetrics::meets_1us_target() const { return 1000.0 > avg_tick_time_ns; }

// A category passes or fails as a whole: a result with 3 assertions and success false adds 3 to
// failed_tests, even if just one of them failed. This keeps passed_tests plus failed_tests equal
// to total_tests.
void TestReport::add_category_result(std::string key, TestCategoryResult result) {
    (result.success ? passed_tests : failed_tests) += result.assertions;
    total_tests += result.assertions;
    const auto same_key = [&](const CategoryEntry& entry) { return entry.key == key; };
    if (auto it = std::ranges::find_if(test_categories, same_key); it != test_categories.end()) {
        it->result = std::move(result);
    } else {
        // The key may be moved from only here, after the search that compares against it has
        // ended.
        test_categories.push_back({std::move(key), std::move(result)});
    }
}

double TestReport::success_rate() const {
    if (total_tests == 0) {
        return 0.0;
    }
    return static_cast<double>(passed_tests) / static_cast<double>(total_tests);
}

// The pointer refers to an element of test_categories, so adding a category under a new key may
// leave it dangling.
const TestCategoryResult* TestReport::find(std::string_view key) const {
    for (const CategoryEntry& entry : test_categories) {
        if (entry.key == key) {
            return &entry.result;
        }
    }
    return nullptr;
}

}  // namespace kestrel
