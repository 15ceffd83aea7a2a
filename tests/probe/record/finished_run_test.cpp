// What a whole run comes to is computed once, and every output shows it:
// the measured time (the longest CPU's own phases and the shared cross-CPU
// phase), the CPUs that failed, the stop signal.
#include "probe/record/finished_run.hpp"

#include "common/numfmt.hpp"
#include "probe/report/console_report.hpp"
#include "probe/report/json_report.hpp"
#include "probe/report/prometheus_report.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <string>

namespace tickprobe {
namespace {

TEST(FinishedRun, EveryOutputShowsTheRunsOwnFigures) {
    Measurement measured = measurement_of({traced_sample_results(), quiet_sibling_results()});
    measured.cpus[1].gaps.duration_ns += 700'000'000;  // the second CPU measured longest
    measured.facts.stop_signal = SIGINT;
    const FinishedRun run = finish_run(measured, sample_limits(), measured.cpus[0].cpu);
    ASSERT_EQ(run.detail, 0U);  // shown in detail: not the longest
    ASSERT_GT(run.measured_ns, run.cpus[0].summary.measured_ns);
    EXPECT_EQ(run.measured_ns, run.cpus[1].summary.measured_ns);
    const double seconds = static_cast<double>(run.measured_ns) / 1e9;

    const nlohmann::json doc = report_document(run);
    EXPECT_EQ(doc.at("duration_s").get<double>(), seconds);
    EXPECT_EQ(doc.at("verdict").at("failed_cpus"), nlohmann::json(run.failed_cpus));
    EXPECT_EQ(doc.at("verdict").at("ok").get<bool>(), run.all_met);
    EXPECT_EQ(doc.at("interrupted_by"), "SIGINT");

    const std::string metrics = render_prometheus(run, fresh_totals(""));
    EXPECT_NE(metrics.find("\nkestrel_tickprobe_duration_seconds "), std::string::npos);
    const auto at = metrics.find("\nkestrel_tickprobe_duration_seconds ") + 36;
    EXPECT_DOUBLE_EQ(std::stod(metrics.substr(at, metrics.find('\n', at) - at)), seconds);

    std::ostringstream console;
    print_run_report(console, run, {false, true}, false);
    EXPECT_TRUE(console.str().starts_with("Interrupted after " + common::numfmt::fixed(seconds, 1) +
                                          " s of "))
        << console.str().substr(0, 200);
}

// Three CPUs: the first two share the turn (3,4), the third has (3,11).
// The run measured the longest CPU's own phases and each turn once, so an
// uninterrupted run says it measured what was asked.
TEST(FinishedRun, TheSharedCrossCpuPhaseCountsEachTurnOnce) {
    Measurement measured =
        measurement_of({traced_sample_results(), quiet_sibling_results(), quiet_sibling_results()});
    std::vector<CpuMeasurement>& results = measured.cpus;
    results[2].cpu = 11;
    results[2].warp.cpus = {3, 11};
    results[2].warp.duration_ns = 400'000'000;
    results[1].gaps.duration_ns += 5'000;
    const CpuMeasurement& longest = results[1];
    const FinishedRun run = finish_run(measured, sample_limits(), std::nullopt);
    EXPECT_EQ(run.measured_ns, longest.gaps.duration_ns + longest.wakeups.duration_ns +
                                   results[0].warp.duration_ns + 400'000'000);
    results[2].warp.skipped = "interrupted";
    EXPECT_EQ(finish_run(measured, sample_limits(), std::nullopt).measured_ns,
              longest.gaps.duration_ns + longest.wakeups.duration_ns + results[0].warp.duration_ns);
}

}  // namespace
}  // namespace tickprobe
