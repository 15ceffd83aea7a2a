// Every output of tickprobe rendered from the hand-made run and compared
// with its golden file. After an intended change, rewrite them with
//   KESTREL_UPDATE_GOLDENS=1 build/tests/probe/probe_test --gtest_filter='Golden*'
#include "probe/report/console_report.hpp"
#include "probe/report/json_report.hpp"
#include "probe/report/prometheus_report.hpp"
#include "probe/report/svg_report.hpp"
#include "probe/summary.hpp"
#include "probe/verdict.hpp"
#include "tests/golden.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace tickprobe {
namespace {

// Renders hand-made runs through the console, JSON, SVG and Prometheus writers and compares the
// text with stored golden files. The tests build a Rendered, which holds a run with the summary
// and verdict computed from it, and hand those three to a renderer. Member order carries the
// computation: the constructor sets results, summary reads it, and verdict reads both. Moving a
// member up would make its initializer read something not yet built.
struct Rendered {
    explicit Rendered(ProbeResults run = sample_results()) : results(std::move(run)) {}
    ProbeResults results;
    Summary summary = summarize(results);
    Verdict verdict = judge(results, summary, sample_limits());
};

TEST(GoldenOutputs, Console) {
    const Rendered run;
    std::ostringstream plain;
    print_console_report(plain, run.results, run.summary, run.verdict, {false, false});
    EXPECT_TRUE(matches_golden("console.txt", plain.str()));
    std::ostringstream quiet;
    print_console_report(quiet, run.results, run.summary, run.verdict, {true, true});
    EXPECT_TRUE(matches_golden("console_quiet_colour.txt", quiet.str()));
    // The flags are the same as for the plain run, so what differs from console.txt comes from the
    // traced data and not from the options.
    const Rendered traced(traced_sample_results());
    std::ostringstream causes;
    print_console_report(causes, traced.results, traced.summary, traced.verdict, {false, false});
    EXPECT_TRUE(matches_golden("console_traced.txt", causes.str()));
}

TEST(GoldenOutputs, Json) {
    const Rendered traced(traced_sample_results());
    EXPECT_TRUE(matches_golden("report.json",
                               render_json_report(traced.results, traced.summary, traced.verdict)));
    const Rendered counted;
    EXPECT_TRUE(
        matches_golden("report_counted.json",
                       render_json_report(counted.results, counted.summary, counted.verdict)));
}

TEST(GoldenOutputs, Svg) {
    const Rendered run;
    // The renderer's own file names pick the goldens, so renaming an output there means renaming
    // its golden as well.
    for (const SvgFile& file : render_svg_files(run.results, run.summary, run.verdict)) {
        EXPECT_TRUE(matches_golden(file.name, file.content));
    }
}

TEST(GoldenOutputs, Prometheus) {
    const Rendered run(traced_sample_results());
    EXPECT_TRUE(
        matches_golden("metrics.prom", render_prometheus(run.results, run.summary, run.verdict)));
}

}  // namespace
}  // namespace tickprobe
