// test_kestrel: checks the assumptions of the Kestrel tick scheduler and
// reports them on the console and in a JSON report file.
#include "common/standard_output.hpp"
#include "common/system_io.hpp"
#include "suite/console_report.hpp"
#include "suite/runner.hpp"

#include <chrono>

// Runs the checks once and turns the outcome into an exit status. The banner, the run and the
// report writer share one console stream, whose write errors are collected when it is finished.
// The status is 1 when the report cannot be saved or the console cannot be written, otherwise 0.
int main() {
    common::system_io::report_file_size_limit_as_error();
    common::StandardOutput console;
    std::ostream& out = console.stream();
    out << "🚀 Starting Kestrel Comprehensive Test Suite\n"
           "===============================================\n"
           "This test suite validates:\n"
           "✓ Nanosecond precision timing with TSC\n"
           "✓ Strange loop convergence (Lipschitz < 1)\n"
           "✓ Temporal window overlap management\n"
           "✓ Identity continuity tracking\n"
           "✓ Quantum validation integration\n"
           "✓ Performance benchmarks (<1μs overhead)\n"
           "✓ Edge cases and error handling\n"
           "✓ Complete integration workflows\n"
           "\n";
    const auto start = std::chrono::steady_clock::now();
    const kestrel::TestSuiteRunner runner(kestrel::TestConfig{});
    const kestrel::TestReport report = kestrel::run_all_tests(runner, out);
    // Taken before the report is written, so the duration leaves out the saving.
    const auto total_duration = std::chrono::steady_clock::now() - start;

    const auto saved = kestrel::generate_test_report(report, total_duration, out);
    // Finished before the save result is judged, so a failed save still closes off the console
    // output. When both fail, only the save error is printed.
    const int console_error = console.finish();
    if (!saved) {
        common::write_error_line("Error: " + common::diagnostic(saved.error()));
        return 1;
    }
    if (console_error != 0) {
        common::write_error_line("Error: " + common::diagnostic(common::Error{
                                                 "cannot write standard output", console_error}));
        return 1;
    }
    return 0;
}
