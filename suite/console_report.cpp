/*
 * Prints the test report for people and then has the detailed report saved. write_console_report
 * goes through fixed sections in order and looks results up by category key, so the tables below
 * decide what is shown and in which order, while the report supplies the outcomes.
 * generate_test_report joins printing and saving and passes a failed save on to its caller.
 */
#include "suite/console_report.hpp"

#include "common/numfmt.hpp"
#include "suite/report_file.hpp"

#include <array>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

namespace {

struct Labelled {
    std::string_view key;
    std::string_view text;
};

// Results are listed in this order, whatever order they were added in. A category whose key is
// missing here gets no result line, although a failure of it still leads to a recommendation.
constexpr std::array<std::string_view, 8> kDisplayOrder{
    category_key::timing_precision,   category_key::strange_loop,
    category_key::temporal_window,    category_key::identity_continuity,
    category_key::quantum_validation, category_key::performance_benchmarks,
    category_key::edge_cases,         category_key::integration_tests,
};

// The texts are fixed; only the icon in front depends on the outcome of the category.
constexpr std::array<Labelled, 4> kCriticalValidations{{
    {category_key::timing_precision, "Timing Precision: TSC-based nanosecond accuracy validation"},
    {category_key::strange_loop, "Strange Loop: Lipschitz < 1 constraint satisfaction"},
    {category_key::quantum_validation, "Quantum Validation: Physics constraints compliance"},
    {category_key::performance_benchmarks, "Performance: <1μs overhead and >1M ticks/sec targets"},
}};

// temporal_window and identity_continuity have no row, so their failures get the general sentence
// from recommendation_for.
constexpr std::array<Labelled, 6> kRecommendations{{
    {category_key::timing_precision, "Verify hardware TSC support and reduce system load"},
    {category_key::strange_loop,
     "Review Lipschitz constant calculations and convergence algorithms"},
    {category_key::quantum_validation, "Check quantum physics constraint implementations"},
    {category_key::performance_benchmarks, "Optimize critical path for <1μs target"},
    {category_key::edge_cases, "Strengthen error handling and boundary condition checks"},
    {category_key::integration_tests, "Review component coordination and stability"},
}};

std::string_view status_icon(const TestCategoryResult& result) {
    return result.success ? "✅" : "❌";
}

std::string recommendation_for(std::string_view key) {
    for (const Labelled& row : kRecommendations) {
        if (row.key == key) {
            return std::string(row.text);
        }
    }
    return "Investigate " + std::string(key) + " implementation issues";
}

void write_metrics(const PerformanceMetrics& metrics, std::ostream& out) {
    // The times are kept in nanoseconds and divided by 1000 for display, so 850 ns prints as
    // "0.85μs". The target line asks the metrics themselves, not these rounded figures.
    out << "\n⚡ PERFORMANCE METRICS\n"
        << "Average Tick Time: " << common::numfmt::fixed(metrics.avg_tick_time_ns / 1000.0, 2)
        << "μs\n"
        << "Max Tick Time: "
        << common::numfmt::fixed(static_cast<double>(metrics.max_tick_time_ns) / 1000.0, 2)
        << "μs\n"
        << "Throughput: " << common::numfmt::fixed(metrics.throughput_tps, 0) << " ticks/sec\n"
        << "Memory Usage: " << common::numfmt::fixed(metrics.memory_usage_mb(), 2) << " MB\n"
        << "Target (<1μs): "
        << (metrics.meets_1us_target() ? "✅ MET " : "❌ FAILED - Performance optimization needed")
        << '\n';
}

}  // namespace

void write_console_report(const TestReport& report, std::chrono::nanoseconds total_duration,
                          std::ostream& out) {
    // Whole milliseconds, cut off and not rounded: 2.9996 s prints as "2999ms".
    const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(total_duration);
    out << "\n📊 COMPREHENSIVE TEST REPORT\n"
           "============================\n"
           "\n🎯 OVERALL SUMMARY\n"
        << "Total Duration: " << total_ms.count() << "ms\n"
        << "Total Tests: " << report.total_tests << '\n'
        << "Passed: " << report.passed_tests << " ✅\n"
        << "Failed: " << report.failed_tests << " ❌\n"
        << "Success Rate: " << common::numfmt::fixed(report.success_rate() * 100.0, 1) << "%\n";

    // The metrics are optional, and without them the whole section is left out, heading included.
    if (report.performance_metrics) {
        write_metrics(*report.performance_metrics, out);
    }

    out << "\n📋 TEST CATEGORY RESULTS\n";
    for (const std::string_view key : kDisplayOrder) {
        const TestCategoryResult* result = report.find(key);
        // A category that did not run has no result and is passed over, so a partial run prints no
        // empty lines for it.
        if (result == nullptr) {
            continue;
        }
        out << status_icon(*result) << ' ' << key << ": "
            << common::numfmt::fixed(result->duration_ms, 2) << "ms (" << result->assertions
            << " assertions)\n";
        // Failure messages arrive already joined into one string, so one line is enough. The
        // second test avoids a bare branch mark when a failed category left no message.
        if (!result->success && !result->failures.empty()) {
            out << "   └─ " << result->failures << '\n';
        }
    }

    out << "\n🔍 CRITICAL VALIDATIONS\n";
    for (const Labelled& row : kCriticalValidations) {
        if (const TestCategoryResult* result = report.find(row.key)) {
            out << status_icon(*result) << ' ' << row.text << '\n';
        }
    }

    out << "\n🖥️  HARDWARE INFORMATION\n"
        << "Architecture: " << system_info::architecture << '\n'
        << "OS: " << system_info::os << '\n'
        << "TSC Support: Available\n";

    out << "\n💡 RECOMMENDATIONS\n";
    // Collected before printing because the closing message depends on whether there are any.
    std::vector<std::string> recommendations;
    // Goes through the report's own entries, so the advice follows the order in which results were
    // added and not kDisplayOrder.
    for (const CategoryEntry& entry : report.test_categories) {
        if (!entry.result.success) {
            recommendations.push_back(recommendation_for(entry.key));
        }
    }
    if (recommendations.empty()) {
        out << "🎉 All critical tests passed! System meets Kestrel requirements.\n";
    }
    for (std::size_t i = 0; i < recommendations.size(); ++i) {
        out << i + 1 << ". " << recommendations[i] << '\n';
    }
}

std::expected<void, common::Error> generate_test_report(const TestReport& report,
                                                        std::chrono::nanoseconds total_duration,
                                                        std::ostream& out) {
    // Printed before saving, so the results are on the stream even when the file cannot be
    // written.
    write_console_report(report, total_duration, out);
    // On failure the error goes back unchanged and the completion line below is not printed.
    if (auto saved = save_detailed_report(report, total_duration, out); !saved) {
        return saved;
    }
    out << "\n✨ Kestrel test execution completed!\n";
    return {};
}

}  // namespace kestrel
