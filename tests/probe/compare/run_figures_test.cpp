// The report reader: every layout tickprobe has written, and broken files
// refused saying what is wrong.
#include "probe/compare/run_figures.hpp"
#include "probe/record/finished_run.hpp"
#include "probe/record/report_schema.hpp"
#include "probe/report/json_report.hpp"
#include "tests/golden.hpp"
#include "tests/probe/older_reports.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tickprobe {
namespace {

using nlohmann::json;

TEST(ReportReader, ReadsEveryLayoutTickprobeWrote) {
    const auto current = read_report(golden("report_cpus.json"), "cpus.json");
    ASSERT_TRUE(current.has_value()) << current.error().context;
    EXPECT_EQ(current->schema_version, kJsonSchemaVersion);
    ASSERT_EQ(current->cpus.size(), 2U);
    EXPECT_EQ(current->cpus[1].cpu, 11);
    const auto keys = [](const RunFigures& run) {
        std::vector<std::string> names;
        for (const CauseFigure& cause : run.cpus[0].causes) names.push_back(cause.name);
        return names;
    };
    // Causes are matched by their keys, which hold from run to run.
    EXPECT_EQ(keys(*current),
              (std::vector<std::string>{"outside", "uncovered", "LOC", "kworker/3:*"}));
    // Version 4 had no keys: its task names are read without their ids.
    json four = json::parse(golden("report.json"));
    with_wakeup_setup_per_cpu(four);
    four["schema_version"] = 4;
    for (json& cause : four.at("cpus").at(0).at("causes").at("gaps").at(1).at("causes")) {
        cause.erase("key");
        if (cause.at("kind") == "task") cause["name"] = "kworker/3:1 (pid 211)";
    }
    const auto older = read_report(four.dump(), "four.json");
    ASSERT_TRUE(older.has_value()) << older.error().context;
    EXPECT_EQ(keys(*older).back(), "kworker/3:*");
    // The wake-ups' interval, the run's from version 13 and each CPU's before.
    EXPECT_EQ(current->interval_ns, 1'000'000U);
    EXPECT_EQ(older->interval_ns, current->interval_ns);
    EXPECT_EQ(older->rt, current->rt);
    const auto& four_cpu = *older;
    // Version 3: one CPU at the top level, as the schema had it.
    json three = four;
    json cpu = three.at("cpus").at(0);
    three.erase("cpus");
    three["schema_version"] = 3;
    for (const char* key : {"cpu", "gaps", "wakeups", "warp", "causes", "verdict"}) {
        three[key] = cpu.at(key);
    }
    const auto old = read_report(three.dump(), "three.json");
    ASSERT_TRUE(old.has_value()) << old.error().context;
    ASSERT_EQ(old->cpus.size(), 1U);
    EXPECT_EQ(old->cpus[0].gaps.count, four_cpu.cpus[0].gaps.count);
    EXPECT_EQ(keys(*old), keys(*older));  // a version 3 report keeps its causes
    // Version 1 had no stability interval and no causes: read without them.
    three["schema_version"] = 1;
    const auto first = read_report(three.dump(), "one.json");
    ASSERT_TRUE(first.has_value()) << first.error().context;
    EXPECT_FALSE(first->cpus[0].stability.has_value());
    EXPECT_TRUE(first->cpus[0].causes.empty());
}

// Each version tickprobe wrote, made from a report of this one, gives the
// figures this one does, less what that version did not hold: stretches
// before 5 (its causes matched by their names then), a CPU list before 4
// (the first CPU alone), causes before 3, the host's hypervisor and load,
// the duration asked for and the stability before 2.
TEST(ReportReader, EveryVersionGivesTheFiguresItHeld) {
    const json now = json::parse(golden("report_cpus.json"));
    const auto current = read_report(now.dump(), "old.json");
    ASSERT_TRUE(current.has_value()) << current.error().context;
    for (int version = kJsonSchemaVersion; version >= 1; --version) {
        SCOPED_TRACE(version);
        const auto read = read_report(as_version(now, version).dump(), "old.json");
        ASSERT_TRUE(read.has_value()) << read.error().context;
        RunFigures held = *current;
        held.schema_version = version;
        for (std::size_t i = 0; i < held.cpus.size(); ++i) {
            CpuFigures& cpu = held.cpus[i];
            if (version < kStretchesVersion) {
                cpu.gaps.stretches.reset();
                cpu.wakeups.stretches.reset();
                // Matched by name: a task's without its ids, which its key is.
                for (CauseFigure& cause : cpu.causes) {
                    cause.stretch_ns.reset();
                    const json& table = now.at("cpus").at(i).at("causes").at("gaps").at(1);
                    for (const json& line : table.at("causes")) {
                        if (line.at("key") == cause.name && line.at("kind") != "task") {
                            cause.name = line.at("name");
                        }
                    }
                }
            }
            if (version < kCausesVersion) {
                cpu.causes.clear();
                cpu.gaps_10us = 0;
            }
            if (version < kRunFactsVersion) cpu.stability.reset();
        }
        if (version < kCpusVersion) held.cpus.resize(1);
        if (version < kRunFactsVersion) {
            held.hypervisor.clear();
            held.load_1min.reset();
            held.requested_s = 0.0;
        }
        EXPECT_EQ(*read, held);
    }
}

// The first version held little more than compare reads: one CPU at the
// top level, each phase's counts, percentiles and histogram, the rules met,
// the host's name, kernel and CPU model. Such a report is read whole.
TEST(ReportReader, TheFirstLayoutIsReadFromWhatItHeld) {
    const json now = json::parse(golden("report_cpus.json"));
    const json& cpu = now.at("cpus").at(0);
    const auto phase = [](const json& values) {
        json kept = {{"histogram", {{"buckets", values.at("histogram").at("buckets")}}}};
        for (const char* key : {"count", "min_ns", "p50_ns", "p99_ns", "p99_9_ns", "p99_99_ns",
                                "max_ns", "above_1us", "above_10us"}) {
            kept[key] = values.at(key);
        }
        return kept;
    };
    json first = {{"schema_version", 1},
                  {"started_at", now.at("started_at")},
                  {"cpu", cpu.at("cpu")},
                  {"gaps", phase(cpu.at("gaps"))},
                  {"wakeups", phase(cpu.at("wakeups"))},
                  {"verdict", {{"rules", json::array()}}}};
    for (const char* key : {"hostname", "kernel", "cpu_model"}) {
        first["host"][key] = now.at("host").at(key);
    }
    for (const char* key : {"interval_ns", "rt"}) {
        first["wakeups"][key] = now.at("wakeup_setup").at(key);
    }
    for (const json& rule : cpu.at("verdict").at("rules")) {
        first["verdict"]["rules"].push_back({{"id", rule.at("id")}, {"ok", rule.at("ok")}});
    }
    const auto read = read_report(first.dump(), "one.json");
    ASSERT_TRUE(read.has_value()) << read.error().context;
    const auto whole = read_report(as_version(now, 1).dump(), "one.json");
    ASSERT_TRUE(whole.has_value()) << whole.error().context;
    RunFigures held = *whole;
    // The duration of each phase came with the first version that kept it.
    held.cpus[0].gaps.duration_ns = 0;
    held.cpus[0].wakeups.duration_ns = 0;
    EXPECT_EQ(*read, held);
    // And what it held is required of it.
    for (const char* pointer : {"/gaps/p99_ns", "/gaps/histogram", "/verdict/rules", "/host"}) {
        json without = first;
        const json::json_pointer at(pointer);
        without[at.parent_pointer()].erase(at.back());
        const auto refused = read_report(without.dump(), "one.json");
        ASSERT_FALSE(refused.has_value()) << pointer;
        EXPECT_NE(refused.error().context.find(" is missing"), std::string::npos)
            << refused.error().context;
    }
}

TEST(ReportReader, RefusesBadFilesSayingWhatIsWrong) {
    const std::string report = golden("report.json");
    json wrong = json::parse(report);
    wrong["cpus"][0]["gaps"]["p99_ns"] = "41";
    // A percentile or bound that is not the histogram's was changed since it was written.
    json changed = json::parse(report);
    const std::uint64_t p99 = changed["cpus"][0]["wakeups"]["p99_ns"];
    changed["cpus"][0]["wakeups"]["p99_ns"] = p99 * 2;
    // A kept gap no longer than the longest gap measured.
    json longest = json::parse(report);
    longest["cpus"][0]["causes"]["largest_gaps"][0]["gap_ns"] = 41'001;
    json crossed = json::parse(report);
    crossed["cpus"][0]["gaps"]["min_ns"] = crossed["cpus"][0]["gaps"]["max_ns"].get<int>() + 1;
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "x.json: empty"},
        {"  \n", "x.json: empty"},
        {report.substr(0, report.size() / 2), "x.json: not JSON ("},
        {"[1, 2]", "x.json: not a report of tickprobe (not a JSON object)"},
        {"{\"a\": 1}", "x.json: no schema_version, so not a report of tickprobe"},
        {"{\"schema_version\": " + std::to_string(kJsonSchemaVersion + 1) + "}",
         "x.json: schema_version " + std::to_string(kJsonSchemaVersion + 1) +
             " is not one that tickprobe has written (1 to " + std::to_string(kJsonSchemaVersion) +
             ")"},
        {wrong.dump(), "x.json: cpus[0].gaps.p99_ns is not a whole number"},
        {changed.dump(), "x.json: cpus[0].wakeups.p99_ns is " + std::to_string(p99 * 2) +
                             ", where its histogram gives " + std::to_string(p99)},
        {crossed.dump(), "x.json: cpus[0].gaps.min_ns is "},
        {longest.dump(),
         "x.json: cpus[0].causes.largest_gaps[0].gap_ns is 41001, beyond what a run can measure "
         "(the gaps' max_ns at most)"},
        {std::string(100, '[') + std::string(100, ']'),
         "x.json: nested deeper than 32 levels, as no report of tickprobe is"},
        {std::string(kLargestReport + 1, ' '),
         "x.json: larger than the 64 MiB that compare and render read"},
    };
    for (const auto& c : cases) {
        const auto read = read_report(c.text, "x.json");
        ASSERT_FALSE(read.has_value()) << c.error;
        EXPECT_EQ(read.error().context.rfind(c.error, 0), 0U) << read.error().context;
    }
}

// A counted cause of a report before version 11 held the whole phase's
// time; read, it holds its part of the long gaps as version 11 writes it,
// so that reports of either version compare. A wait of waits too short to
// tell from the switches' cost has no share, whichever version gave it one.
TEST(ReportReader, ReadsAnOlderCountedCauseAsItsPartOfTheLongGaps) {
    struct Case {
        std::uint64_t switches;
        std::optional<std::uint64_t> read_ns;  // nullopt: not among the causes
    };
    // 250 of the 400 µs; of the 81 shorter gaps its 2 switches hold 20 µs at most.
    for (const Case& c : {Case{2, 230'000}, Case{4, std::nullopt}}) {
        SCOPED_TRACE(c.switches);
        SampleCpu run = sample_results();
        run.measured.gaps.gaps.above_1us_ns = 400'000;
        run.measured.gaps.gaps.above_10us_ns = 300'000;
        run.measured.gap_interference.steal_ns = 0;
        run.measured.gap_interference.run_queue_wait_ns = 250'000;
        run.measured.gap_interference.involuntary_switches = c.switches;
        const json now =
            report_document(finish_run(measurement_of({run}), sample_limits(), std::nullopt));
        json before = now;
        with_wakeup_setup_per_cpu(before);
        before["schema_version"] = 10;
        for (json& table : before["cpus"][0]["causes"]["gaps"]) {
            for (json& cause : table["causes"]) {
                if (cause["phase_ns"].is_number()) {
                    cause["ns"] = cause["phase_ns"];
                    // an older report gave every timed counter a share of its phase's time
                    cause["share"] = std::min(
                        1.0, cause["phase_ns"].get<double>() / table["lost_ns"].get<double>());
                    cause["evidence"] = "counted";
                }
                cause.erase("phase_ns");
                cause.erase("owned_uncovered_ns");
            }
        }
        const auto times = [](const json& doc) {
            const auto read = read_report(doc.dump(), "run.json");
            std::vector<std::pair<std::string, std::optional<std::uint64_t>>> out;
            if (!read) return out;
            for (const CauseFigure& cause : read->cpus[0].causes)
                out.emplace_back(cause.name, cause.ns);
            return out;
        };
        const auto read_now = times(now);
        ASSERT_FALSE(read_now.empty());
        EXPECT_EQ(times(before), read_now);
        const auto wait =
            std::ranges::find(read_now, "run-queue wait (another task ran)",
                              &std::pair<std::string, std::optional<std::uint64_t>>::first);
        if (!c.read_ns) {
            EXPECT_EQ(wait, read_now.end());
            continue;
        }
        ASSERT_NE(wait, read_now.end());
        EXPECT_EQ(wait->second, c.read_ns);
    }
}

// A report of --repeat is read as its runs, each with the report's host;
// any other report as one run.
TEST(ReportReader, ReadsARepeatedReportAsItsRuns) {
    const json doc =
        report_document(repeated_sample({traced_sample_results(), quiet_sibling_results()}));
    ASSERT_EQ(doc.at("repeat"), 2);
    const auto runs = read_report_runs(doc.dump(), "repeat.json");
    ASSERT_TRUE(runs.has_value()) << runs.error().context;
    ASSERT_EQ(runs->size(), 2U);
    const RunFigures& second = runs->at(1);
    EXPECT_EQ(second.hostname, "lab-7");
    EXPECT_EQ(second.requested_s, 10.0);
    ASSERT_EQ(second.cpus.size(), 2U);
    EXPECT_EQ(second.cpus[1].cpu, 11);
    EXPECT_EQ(runs->at(0).cpus[0].gaps.count + 40, second.cpus[0].gaps.count);
    EXPECT_EQ(second.cpus[0].gaps.max_ns, 900'000U);
    // The pool itself is the report's top level, as read_report reads it.
    const auto pooled = read_report(doc.dump(), "repeat.json");
    ASSERT_TRUE(pooled.has_value());
    EXPECT_EQ(pooled->cpus[0].gaps.count,
              runs->at(0).cpus[0].gaps.count + second.cpus[0].gaps.count);
    const auto alone = read_report_runs(golden("report_cpus.json"), "cpus.json");
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(alone->size(), 1U);

    const struct {
        const char* pointer;
        json value;
        const char* error;
    } broken[] = {
        {"/runs", json::array(), "repeat.json: runs is empty"},
        {"/runs/1", 7, "repeat.json: runs[1] is not an object"},
        {"/runs/0/cpus", json::array(), "repeat.json: runs[0].cpus is empty"},
        {"/runs/1/cpus/0/gaps/p99_ns", "41", "repeat.json: runs[1].cpus[0].gaps.p99_ns is"},
        {"/runs/0/requested_duration_s", nullptr, "repeat.json: runs[0].requested_duration_s"},
        {"/runs/1/cpus/0/gaps/stability/share", 2.5,
         "repeat.json: runs[1].cpus[0].gaps.stability.share is 2.5, beyond what a run can"},
    };
    for (const auto& c : broken) {
        json wrong = doc;
        wrong[json::json_pointer(c.pointer)] = c.value;
        const auto read = read_report_runs(wrong.dump(), "repeat.json");
        ASSERT_FALSE(read.has_value()) << c.pointer;
        EXPECT_EQ(read.error().context.rfind(c.error, 0), 0U) << read.error().context;
    }
}

// One CPU's run of `n` stretches: in each, 1000000 gaps of which `above`
// of stretch i are above 10 µs (and above 1 µs), its largest gap `max`,
// 100 stability windows with `failed` of them failed, and one traced cause
// with `cause_ns` of time.
}  // namespace
}  // namespace tickprobe
