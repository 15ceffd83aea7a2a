// The JSON report file "kestrel_test_report_{seconds}.json".
#pragma once

#include "common/error.hpp"
#include "suite/report.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>

namespace kestrel {

// The report document for a run saved at `timestamp` (seconds since the epoch).
std::string render_report_json(const TestReport& report, std::chrono::nanoseconds total_duration,
                               std::uint64_t timestamp);

// Whole seconds since the Unix epoch; an error when the clock stands before it.
[[nodiscard]] std::expected<std::uint64_t, common::Error> wall_clock_seconds();

// Writes the report file into the working directory and prints its name.
[[nodiscard]] std::expected<void, common::Error> save_detailed_report(
    const TestReport& report, std::chrono::nanoseconds total_duration, std::ostream& out);

}  // namespace kestrel
