// test_kestrel: checks the assumptions of the Kestrel tick scheduler and
// reports them on the console and in a JSON report file.
#include "console_report.hpp"
#include "runner.hpp"

#include <chrono>
#include <iostream>

int main() {
    std::cout << "🚀 Starting Kestrel Comprehensive Test Suite\n"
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
    const TestReport report = run_all_tests(runner, std::cout);
    const auto total_duration = std::chrono::steady_clock::now() - start;

    if (auto result = generate_test_report(report, total_duration, std::cout); !result) {
        std::cout.flush();
        std::cerr << "Error: " << diagnostic(result.error()) << '\n';
        return 1;
    }
    return 0;
}
