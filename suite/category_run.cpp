/*
 * Keeps the record of one category from its start to its entry in the report. start_category hands
 * out the record, the runner counts assertions and calls fail as checks break, and finish files
 * the result once at the end.
 */
#include "suite/category_run.hpp"

#include "common/text.hpp"

#include <ostream>

namespace kestrel {

void CategoryRun::fail(std::string message) {
    // The assertion count is left alone, so the caller has to count the check itself.
    passed = false;
    failures.push_back(std::move(message));
}

void CategoryRun::finish(TestReport& report, std::string_view key) const {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The cast cuts off the fraction: 12.9 ms is filed as 12.
    const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::string joined = common::join(failures, "; ");
    report.add_category_result(std::string(key), {.success = passed,
                                                  .duration_ms = static_cast<double>(whole_ms),
                                                  .assertions = assertions,
                                                  .failures = std::move(joined)});
}

CategoryRun start_category(std::ostream& out, std::string_view progress_line) {
    CategoryRun run;
    run.start = std::chrono::steady_clock::now();
    out << progress_line << '\n';
    return run;
}

}  // namespace kestrel
