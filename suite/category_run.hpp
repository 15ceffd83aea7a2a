// What every category runner keeps while it runs: its start instant, the
// assertions counted, whether all held, and the failure messages in order.
#pragma once

#include "suite/report.hpp"

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel {

struct CategoryRun {
    std::chrono::steady_clock::time_point start;
    std::uint64_t assertions = 0;
    bool passed = true;
    std::vector<std::string> failures;

    // Records a check that did not hold.
    void fail(std::string message);
    // Adds the result under `key`: whole elapsed milliseconds, failures joined with "; ".
    void finish(TestReport& report, std::string_view key) const;
};

// Reads the start instant, then prints the category's progress line.
CategoryRun start_category(std::ostream& out, std::string_view progress_line);

}  // namespace kestrel
