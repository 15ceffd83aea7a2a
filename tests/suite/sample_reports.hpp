// Hand-made reports that the console and report-file tests render.
#pragma once

#include "suite/report.hpp"
#include "tests/golden.hpp"

namespace kestrel {

// Every category present, added out of display order, with metrics that just
// meet the 1 us target.
inline TestReport full_report() {
    TestReport report;
    report.add_category_result("integration_tests",
                               {false, 5.0, 4, "Long-running stability test failed"});
    report.add_category_result("timing_precision",
                               {false, 2.0, 3,
                                "Basic timing measurement out of expected range; "
                                "Sub-microsecond timing precision not achieved"});
    report.add_category_result("strange_loop", {true, 0.0, 3, ""});
    report.add_category_result("temporal_window", {false, 0.0, 3, ""});
    report.add_category_result("identity_continuity",
                               {false, 0.0, 3, "Failed to detect identity discontinuity"});
    report.add_category_result("quantum_validation", {true, 0.0, 4, ""});
    report.add_category_result("performance_benchmarks", {true, 101.0, 4, ""});
    report.add_category_result("edge_cases", {true, 1.0, 6, "left over from a retried check"});
    report.performance_metrics = PerformanceMetrics{1234, 999.9, 1e9 / 999.9, 52428800};
    return report;
}

// Two passing categories, no metrics.
inline TestReport passing_report() {
    TestReport report;
    report.add_category_result("strange_loop", {true, 0.0, 3, ""});
    report.add_category_result("performance_benchmarks", {true, 100.0, 4, ""});
    return report;
}

// A failed category without assertions, and metrics exactly at 1000 ns.
inline TestReport slow_report() {
    TestReport report;
    report.add_category_result("edge_cases", {false, 0.0, 0, ""});
    report.performance_metrics = PerformanceMetrics{1000, 1000.0, 1e6, 0};
    return report;
}

}  // namespace kestrel
