// The console report that ends a test_kestrel run.
#pragma once

#include "common/error.hpp"
#include "suite/report.hpp"

#include <chrono>
#include <expected>
#include <iosfwd>

namespace kestrel {

// Prints the report from its header through the recommendations.
void write_console_report(const TestReport& report, std::chrono::nanoseconds total_duration,
                          std::ostream& out);

// Prints the console report, saves the report file and prints the closing
// line; an error from the report file is returned before the closing line.
[[nodiscard]] std::expected<void, common::Error> generate_test_report(
    const TestReport& report, std::chrono::nanoseconds total_duration, std::ostream& out);

}  // namespace kestrel
