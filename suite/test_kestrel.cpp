// test_kestrel: checks the assumptions of the Kestrel tick scheduler and
// reports them on the console and in a JSON report file.
#include "console_report.hpp"
#include "runner.hpp"
#include "standard_output.hpp"
#include "system_io.hpp"

#include <chrono>

int main() {
    system_io::report_file_size_limit_as_error();
    StandardOutput console;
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
    const TestSuiteRunner runner(TestConfig{});
    const TestReport report = run_all_tests(runner, out);
    const auto total_duration = std::chrono::steady_clock::now() - start;

    const auto saved = generate_test_report(report, total_duration, out);
    const int console_error = console.finish();
    if (!saved) {
        write_error_line("Error: " + diagnostic(saved.error()));
        return 1;
    }
    if (console_error != 0) {
        write_error_line("Error: " +
                         diagnostic(Error{"cannot write standard output", console_error}));
        return 1;
    }
    return 0;
}
