// The records in which test_kestrel collects its results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

// The keys under which the eight categories store their results.
namespace category_key {
inline constexpr std::string_view timing_precision = "timing_precision";
inline constexpr std::string_view strange_loop = "strange_loop";
inline constexpr std::string_view temporal_window = "temporal_window";
inline constexpr std::string_view identity_continuity = "identity_continuity";
inline constexpr std::string_view quantum_validation = "quantum_validation";
inline constexpr std::string_view performance_benchmarks = "performance_benchmarks";
inline constexpr std::string_view edge_cases = "edge_cases";
inline constexpr std::string_view integration_tests = "integration_tests";
}  // namespace category_key

// Facts of the build target that both reports show; not detected at run time.
namespace system_info {
inline constexpr std::string_view architecture = "x86_64";
inline constexpr std::string_view os = "linux";
}  // namespace system_info

struct TestCategoryResult {
    bool success = false;
    double duration_ms = 0.0;  // whole milliseconds
    std::uint64_t assertions = 0;
    std::string failures;  // messages joined with "; ", empty when none failed
};

// Tick-time figures over samples of whole nanoseconds; all zero by default.
struct PerformanceMetrics {
    std::uint64_t max_tick_time_ns = 0;
    double avg_tick_time_ns = 0.0;
    double throughput_tps = 0.0;
    std::uint64_t memory_usage_bytes = 0;

    // Metrics over the samples; the caller's list is left as it is.
    static PerformanceMetrics from_samples(std::span<const std::uint64_t> samples);

    // Memory in megabytes (divided by 1024 twice, exactly).
    [[nodiscard]] double memory_usage_mb() const;
    // The 1 us target: strictly below 1000 ns; NaN does not meet it.
    [[nodiscard]] bool meets_1us_target() const;
};

struct CategoryEntry {
    std::string key;
    TestCategoryResult result;
};

struct TestReport {
    // One entry per category key, in the order the keys were first added, so
    // that reports of different runs list their categories alike.
    std::vector<CategoryEntry> test_categories;
    std::uint64_t total_tests = 0;  // the totals count assertions, not categories
    std::uint64_t passed_tests = 0;
    std::uint64_t failed_tests = 0;
    std::optional<PerformanceMetrics> performance_metrics;

    // Counts the result's assertions and stores it under `key`; a result
    // already stored under that key is replaced in place.
    void add_category_result(std::string key, TestCategoryResult result);
    // Share of passed assertions, 0.0 to 1.0; 0.0 for an empty report.
    [[nodiscard]] double success_rate() const;
    // The result stored under `key`, or nullptr.
    [[nodiscard]] const TestCategoryResult* find(std::string_view key) const;
};

}  // namespace kestrel
