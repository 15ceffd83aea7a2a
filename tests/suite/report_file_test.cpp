/*
 * Renders reports to JSON and checks them in two ways: as exact text against golden files, and
 * parsed back with a JSON library to compare values. The time stamp and the duration are passed in
 * as arguments, so the text is the same on each run.
 */
#include "suite/report_file.hpp"
#include "tests/suite/sample_reports.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ReportFile, MatchesGoldenTexts) {
    EXPECT_EQ(render_report_json(full_report(), 1s + 999900us, 1766412345),
              golden("report_full.json"));
    EXPECT_EQ(render_report_json(passing_report(), 0ns, 1766412345), golden("report_passing.json"));
    EXPECT_EQ(render_report_json(TestReport{}, 0ns, 42), golden("report_empty.json"));
}

TEST(ReportFile, ParsesAsJsonWithTheReportsValues) {
    const json doc = json::parse(render_report_json(full_report(), 1999ms, 1766412345));
    EXPECT_EQ(doc["timestamp"], "1766412345");
    EXPECT_EQ(doc["summary"]["total_tests"], 30);
    // 3 + 4 + 4 + 6 = 17 of 30 assertions passed: 56.666...%, rounded to two decimals.
    EXPECT_DOUBLE_EQ(doc["summary"]["success_rate"].get<double>(), 56.67);
    EXPECT_EQ(doc["performance_metrics"]["max_tick_time_ns"], 1234);
    EXPECT_EQ(doc["test_categories"].size(), 8u);
    // Index 1 is timing_precision because full_report adds it second: the file keeps the order of
    // adding.
    EXPECT_EQ(doc["test_categories"][1]["failures"],
              "Basic timing measurement out of expected range; "
              "Sub-microsecond timing precision not achieved");

    const json slow = json::parse(render_report_json(slow_report(), 0ns, 1));
    // The average is exactly 1000 ns, which misses the strict target.
    EXPECT_EQ(slow["performance_metrics"]["target_1us_met"], false);
    EXPECT_EQ(slow["performance_metrics"]["memory_usage_mb"], 0.0);
    EXPECT_TRUE(
        json::parse(render_report_json(passing_report(), 0ns, 1))["performance_metrics"].is_null());
}

TEST(ReportFile, EscapesTextThatJsonCannotHoldBare) {
    TestReport report;
    const std::string odd = "quote \" backslash \\ newline \n tab \t bell \a";
    report.add_category_result(odd, {false, 0.0, 1, odd});
    const json doc = json::parse(render_report_json(report, 0ns, 1));
    EXPECT_EQ(doc["test_categories"][0]["category"], odd);
    EXPECT_EQ(doc["test_categories"][0]["failures"], odd);
}

}  // namespace
}  // namespace kestrel
