/*
 * Hands one report to the categories in turn, then attaches metrics from a separate set of
 * samples. Entries keep the order in which they were first added, so the order of the calls
 * decides how the categories are listed.
 */
#include "suite/runner.hpp"

#include "suite/categories.hpp"

#include <ostream>

namespace kestrel {

TestReport run_all_tests(const TestSuiteRunner& runner, std::ostream& out) {
    TestReport report;
    out << "🚀 Running Kestrel Test Suite\n"
           "========================================\n";
    run_timing_precision_tests(runner, report, out);
    run_strange_loop_tests(runner, report, out);
    run_temporal_window_tests(runner, report, out);
    run_identity_continuity_tests(runner, report, out);
    run_quantum_validation_tests(runner, report, out);
    run_performance_benchmarks(runner, report, out);
    run_edge_case_tests(runner, report, out);
    run_integration_tests(runner, report, out);
    // The samples are taken after the last category and feed only the metrics; the assertion
    // totals do not depend on them.
    const std::vector<std::uint64_t> samples = collect_performance_samples(runner);
    report.performance_metrics = PerformanceMetrics::from_samples(samples);
    return report;
}

}  // namespace kestrel
