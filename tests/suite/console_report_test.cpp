/*
 * Renders the hand-made reports as console text and compares the whole text with stored golden
 * files, then checks the success rate line on a small report of its own.
 */
#include "suite/console_report.hpp"
#include "tests/suite/sample_reports.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace kestrel {
namespace {

using namespace std::chrono_literals;

std::string render(const TestReport& report, std::chrono::nanoseconds total) {
    std::ostringstream out;
    write_console_report(report, total, out);
    return out.str();
}

TEST(ConsoleReport, MatchesGoldenTexts) {
    struct Case {
        const char* golden;
        TestReport report;
        std::chrono::nanoseconds total;
    };
    // In the first case 1 s + 999.9 ms makes 1999.9 ms, which is to appear as 1999.
    const Case cases[] = {
        {"console_full.txt", full_report(), 1s + 999900us},  // the fraction of a ms is cut
        {"console_passing.txt", passing_report(), 0ns},
        {"console_slow.txt", slow_report(), 1ms},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(render(c.report, c.total), golden(c.golden)) << c.golden;
    }
}

TEST(ConsoleReport, SuccessRateHasOneDecimal) {
    TestReport report;
    report.add_category_result("strange_loop", {true, 0.0, 3, ""});
    report.add_category_result("edge_cases", {false, 0.0, 1, ""});
    // 3 of 4 assertions passed, so 75.0; the newlines around the text make the search match a
    // whole line.
    EXPECT_NE(render(report, 0ns).find("\nSuccess Rate: 75.0%\n"), std::string::npos);
}

}  // namespace
}  // namespace kestrel
