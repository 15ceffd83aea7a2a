// A run read back from its saved report: every output it gives is the
// run's own, byte for byte.
#include "probe/record/report_reader.hpp"
#include "common/standard_output.hpp"
#include "probe/cli/render_mode.hpp"
#include "probe/record/finished_run.hpp"
#include "probe/record/report_schema.hpp"
#include "probe/report/console_report.hpp"
#include "probe/report/heatmap_svg.hpp"
#include "probe/report/html_report.hpp"
#include "probe/report/json_report.hpp"
#include "probe/report/prometheus_report.hpp"
#include "probe/report/svg_report.hpp"
#include "tests/probe/older_reports.hpp"
#include "tests/probe/sample_results.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tickprobe {
namespace {

using nlohmann::json;

// The run a report records, as render reads it.
std::expected<FinishedRun, common::Error> read_back(const json& doc) {
    auto saved = read_saved_report(doc, "run.json");
    if (!saved) return std::unexpected(saved.error());
    return std::move(saved->run);
}

std::string console_of(const FinishedRun& run, bool quiet) {
    std::ostringstream out;
    print_run_report(out, run, {quiet, false}, false);
    return out.str();
}

std::vector<std::pair<std::string, std::string>> svgs_of(const FinishedRun& run) {
    std::vector<std::pair<std::string, std::string>> files;
    const CpuRun& shown = run.cpus.at(run.detail);
    for (const SvgFile& f :
         render_svg_files(run.facts, shown.measured, shown.summary, run.limits)) {
        files.emplace_back(f.name, f.content);
    }
    for (const SvgFile& f : render_heatmap_files(run.facts, run.cpus)) {
        files.emplace_back(f.name, f.content);
    }
    return files;
}

// The runs the outputs are drawn from: counted and traced, one CPU and
// two, repeated, stopped by a signal and paused, with values equal to
// powers of two (which the metrics count apart).
std::vector<std::pair<std::string, FinishedRun>> runs() {
    std::vector<std::pair<std::string, FinishedRun>> out;
    const auto finished = [](std::vector<SampleCpu> cpus) {
        return finish_run(measurement_of(std::move(cpus)), sample_limits(), std::nullopt);
    };
    out.emplace_back("counted", finished({sample_results()}));
    out.emplace_back("traced", finished({traced_sample_results()}));
    out.emplace_back("two CPUs", finished({traced_sample_results(), quiet_sibling_results()}));
    out.emplace_back("repeated",
                     repeated_sample({traced_sample_results(), quiet_sibling_results()}));
    SampleCpu stopped = sample_results();
    stopped.facts.stop_signal = SIGTERM;
    stopped.facts.paused = 1;
    stopped.measured.paused_gaps = 1;
    stopped.measured.pause_in_gaps = {900'000, 1};
    for (int i = 0; i < 3; ++i) stopped.measured.gaps.gaps.record(4'000'000'000, 4096);
    stopped.facts.wakeups.rt = true;
    stopped.facts.wakeups.policy = {true, 50};
    out.emplace_back("stopped, paused, under --rt", finished({stopped}));
    return out;
}

TEST(RunReader, ARunReadBackFromItsReportGivesEveryOutputOfTheRun) {
    for (const auto& [name, run] : runs()) {
        SCOPED_TRACE(name);
        const std::string saved = render_json_report(report_document(run));
        const auto back = read_back(json::parse(saved));
        ASSERT_TRUE(back.has_value()) << back.error().context;
        EXPECT_EQ(render_json_report(report_document(*back)), saved);
        EXPECT_EQ(console_of(*back, false), console_of(run, false));
        EXPECT_EQ(console_of(*back, true), console_of(run, true));
        const PreviousTotals fresh = fresh_totals("there is no earlier file");
        EXPECT_EQ(render_prometheus(*back, fresh), render_prometheus(run, fresh));
        EXPECT_EQ(svgs_of(*back), svgs_of(run));
        EXPECT_EQ(render_html_page(*back), render_html_page(run));
    }
}

// Each version that render draws reads as a run, its newer members none:
// version 6, the oldest, without any member that came after it.
TEST(RunReader, ReadsEveryVersionThatRenderDraws) {
    const FinishedRun run = repeated_sample({traced_sample_results(), quiet_sibling_results()});
    json doc;
    for (int version = kJsonSchemaVersion - 1; version >= kOldestDrawnVersion; --version) {
        SCOPED_TRACE(version);
        doc = as_version(report_document(run), version);
        const auto back = read_back(doc);
        ASSERT_TRUE(back.has_value()) << back.error().context;
        EXPECT_EQ(back->cpus.size(), 2U);
        // The first CPU's model stands for each, as the host gave it.
        EXPECT_EQ(back->cpus[1].measured.facts.model, run.cpus[0].measured.facts.model);
        const std::string page = render_html_page(*back);
        EXPECT_NE(page.find("<section id=\"settings\">"), std::string::npos);
    }
    // `tickprobe render` draws the oldest version it names, and refuses the one before.
    const TempDir dir;
    for (const int version : {kOldestDrawnVersion, kOldestDrawnVersion - 1}) {
        SCOPED_TRACE(version);
        doc["schema_version"] = version;
        const std::string path = dir.file("v" + std::to_string(version) + ".json");
        std::ofstream(path) << doc.dump();
        common::StandardOutput out(1);
        const int status = run_render({path, "--html", path + ".html"}, {}, out);
        EXPECT_EQ(status, version == kOldestDrawnVersion ? 0 : 2);
        EXPECT_EQ(std::filesystem::exists(path + ".html"), version == kOldestDrawnVersion);
    }
}

// Each version read back and written again is a report of this version
// that reads back as the same run: on what a version holds, the reader and
// the writer are each the other's inverse.
TEST(RunReader, EveryVersionWrittenBackReadsBackAsTheSameRun) {
    const FinishedRun run = repeated_sample({traced_sample_results(), quiet_sibling_results()});
    for (int version = kJsonSchemaVersion; version >= 1; --version) {
        SCOPED_TRACE(version);
        const auto back = read_back(as_version(report_document(run), version));
        ASSERT_TRUE(back.has_value()) << back.error().context;
        const std::string written = render_json_report(report_document(*back));
        const auto again = read_back(json::parse(written));
        ASSERT_TRUE(again.has_value()) << again.error().context;
        EXPECT_EQ(render_json_report(report_document(*again)), written);
    }
}

// A document that is no report of this kind is an error that says what
// is wrong, not a crash.
TEST(RunReader, AReportWithoutWhatItNeedsIsRefusedSayingWhat) {
    const FinishedRun run =
        finish_run(measurement_of({sample_results()}), sample_limits(), std::nullopt);
    const json saved = report_document(run);
    json no_host = saved;
    no_host.erase("host");
    json foreign = saved;
    foreign["cpus"][0]["gaps"]["histogram"]["buckets"][0]["upper_ns"] = 3;
    json none = saved;
    none["cpus"] = json::array();
    // A count or CPU number that is a fraction, or beyond its type: reading
    // it as one would leave its range.
    json fraction = saved;
    fraction["settings"]["rows"][0]["cpu"] = 3.5;
    json beyond = saved;
    beyond["cpus"][0]["paused_gaps"] = 5'000'000'000U;
    for (const auto& [document, error] : std::vector<std::pair<json, std::string>>{
             {no_host, "run.json: host is missing"},
             {foreign, "run.json: cpus[0].gaps.histogram.buckets are not tickprobe's"},
             {none, "run.json: cpus is empty"},
             {fraction, "run.json: settings.rows[0].cpu is not a whole number"},
             {beyond, "run.json: cpus[0].paused_gaps is 5000000000, beyond what a report holds"}}) {
        const auto read = read_back(document);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().context.substr(0, error.size()), error) << read.error().context;
    }
}

// `j` and its members at any depth, for one to be changed in place.
void leaves(json& j, std::vector<json*>& out) {
    out.push_back(&j);
    if (j.is_object() || j.is_array()) {
        for (json& member : j) leaves(member, out);
    }
}

// Hundreds of reports, each with one member at any depth given a hostile
// value (a sign, a fraction, a count past any type, text, null, an empty
// list or object): each is refused naming the file, or read as a run that
// every output draws. Under the sanitizers in CI this finds what a crash
// or a value out of its range would hide.
TEST(RunReader, AnyMemberGivenAHostileValueIsRefusedOrDrawn) {
    const json report =
        report_document(repeated_sample({traced_sample_results(), quiet_sibling_results()}));
    const json hostile[] = {-1,      0.5,  18446744073709551615U, 1e300,          "x",
                            nullptr, true, json::array(),         json::object(), 0};
    std::mt19937 random(20270104);
    std::size_t read = 0;
    for (int i = 0; i < 600; ++i) {
        json doc = report;
        std::vector<json*> members;
        leaves(doc, members);
        *members[std::uniform_int_distribution<std::size_t>(1, members.size() - 1)(random)] =
            hostile[static_cast<std::size_t>(i) % std::size(hostile)];
        const auto saved = read_saved_report(doc, "hostile.json");
        if (!saved) {
            EXPECT_EQ(saved.error().context.rfind("hostile.json: ", 0), 0U);
            continue;
        }
        ++read;
        const FinishedRun& run = saved->run;
        static_cast<void>(render_html_page(run));
        static_cast<void>(console_of(run, false));
        static_cast<void>(render_prometheus(run, fresh_totals("none")));
        static_cast<void>(svgs_of(run));
        static_cast<void>(render_json_report(report_document(run)));
    }
    EXPECT_GT(read, 0U);
}

}  // namespace
}  // namespace tickprobe
