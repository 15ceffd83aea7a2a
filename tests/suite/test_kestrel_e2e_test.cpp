// Runs the built test_kestrel in fresh working directories.
#include "suite/report_file.hpp"
#include "tests/line_patterns.hpp"
#include "tests/run_program.hpp"
#include "tests/suite/sample_reports.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <csignal>

namespace kestrel {
namespace {

using nlohmann::json;

// These lines come before the report in each run whose output is checked. From the second rocket
// line on they repeat what run_all_tests prints, so a changed progress line must be changed here
// and in the table of categories_test.cpp.
const std::vector<std::string> kBanner = {
    "🚀 Starting Kestrel Comprehensive Test Suite",
    "===============================================",
    "This test suite validates:",
    "✓ Nanosecond precision timing with TSC",
    "✓ Strange loop convergence (Lipschitz < 1)",
    "✓ Temporal window overlap management",
    "✓ Identity continuity tracking",
    "✓ Quantum validation integration",
    "✓ Performance benchmarks (<1μs overhead)",
    "✓ Edge cases and error handling",
    "✓ Complete integration workflows",
    "",
    "🚀 Running Kestrel Test Suite",
    "========================================",
    "⏱️  Testing nanosecond precision timing with TSC...",
    "🔄 Testing strange loop convergence (Lipschitz < 1)...",
    "🪟 Testing temporal window overlap management...",
    "🆔 Testing identity continuity tracking...",
    "⚛️  Testing quantum validation integration...",
    "⚡ Running performance benchmarks...",
    "🧪 Testing edge cases and error handling...",
    "🔗 Running integration tests...",
};

// Timing precision and integration depend on the machine's timing: either outcome is valid.
const std::vector<std::string> kReport = {
    "",
    "📊 COMPREHENSIVE TEST REPORT",
    "============================",
    "",
    "🎯 OVERALL SUMMARY",
    "Total Duration: %intms",
    "Total Tests: 30",
    "Passed: %int ✅",
    "Failed: %int ❌",
    "Success Rate: %float%",
    "",
    "⚡ PERFORMANCE METRICS",
    "Average Tick Time: %floatμs",
    "Max Tick Time: %floatμs",
    "Throughput: %int ticks/sec",
    "Memory Usage: 50.00 MB",
    "Target (<1μs): %any",
    "",
    "📋 TEST CATEGORY RESULTS",
    "%icon timing_precision: %int.00ms (3 assertions)",
    "?   └─ %any",
    "✅ strange_loop: %int.00ms (3 assertions)",
    "✅ temporal_window: %int.00ms (3 assertions)",
    "❌ identity_continuity: %int.00ms (3 assertions)",
    "   └─ Failed to detect identity discontinuity",
    "✅ quantum_validation: %int.00ms (4 assertions)",
    "✅ performance_benchmarks: %int.00ms (4 assertions)",
    "✅ edge_cases: %int.00ms (6 assertions)",
    "%icon integration_tests: %int.00ms (4 assertions)",
    "?   └─ Long-running stability test failed",
    "",
    "🔍 CRITICAL VALIDATIONS",
    "%icon Timing Precision: TSC-based nanosecond accuracy validation",
    "✅ Strange Loop: Lipschitz < 1 constraint satisfaction",
    "✅ Quantum Validation: Physics constraints compliance",
    "✅ Performance: <1μs overhead and >1M ticks/sec targets",
    "",
    "🖥️  HARDWARE INFORMATION",
    "Architecture: x86_64",
    "OS: linux",
    "TSC Support: Available",
    "",
    "💡 RECOMMENDATIONS",
    "?1. Verify hardware TSC support and reduce system load",
    "%int. Investigate identity_continuity implementation issues",
    "?%int. Review component coordination and stability",
};

// `a` is taken by value, so the shared constants stay as they are and calls can be nested.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The whole console output of a run that saved its report.
std::vector<std::string> whole_run() {
    // The three added lines are what sets a saved run apart: expect_failed_save matches the same
    // text without them.
    return concat(concat(kBanner, kReport),
                  {"📄 Detailed report saved to: %any", "", "✨ Kestrel test execution completed!"});
}

// Hidden files are listed too, since the iterator skips only the dot and dot-dot entries; that
// lets the tests count temporaries left behind. The order is unspecified, so callers use the
// number of files, a single file, or look at each one.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files.push_back(entry.path());
    return files;
}

// Gives the rest of the first line that begins with `prefix`: "Total Duration: 107ms" yields
// "107ms". A missing line yields a marker with the prefix in it, so that a failed comparison says
// which line was not found.
std::string line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines) {
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return "<missing " + prefix + ">";
}

// The measured figures differ from run to run, so they cannot be compared with constants. The test
// reads them from the console and from the file of the same run and requires the two to agree.
TEST(TestKestrelEndToEnd, PrintsTheFullReportAndWritesAMatchingFile) {
    const TempDir dir;
    const RunResult run = run_program(TEST_KESTREL, {.cwd = dir.path().string()});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = split_lines(run.out);
    EXPECT_EQ(match_lines(lines, whole_run()), "");
    ASSERT_TRUE(run.out.ends_with("completed!\n"));

    const auto files = files_in(dir.path());
    // One file means that no temporary was left beside the report; the assertion also guards the
    // access to files[0].
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    std::smatch m;
    // The match refers to characters inside `name`, so `name` has to be a variable that outlives
    // `m`.
    ASSERT_TRUE(std::regex_match(name, m, std::regex("kestrel_test_report_([0-9]+)\\.json")));
    EXPECT_EQ(line_starting(lines, "📄 Detailed report saved to: "), name);

    const json doc = json::parse(read_file(files[0].string()));
    // The number in the file name and the time stamp inside must be the same second, even if the
    // clock moves on during the run.
    EXPECT_EQ(doc["timestamp"], m[1].str());
    const json& summary = doc["summary"];
    EXPECT_EQ(summary["total_tests"], 30);
    EXPECT_EQ(line_starting(lines, "Passed: "),
              std::to_string(summary["passed_tests"].get<int>()) + " ✅");
    EXPECT_EQ(std::to_string(doc["total_duration_ms"].get<long>()) + "ms",
              line_starting(lines, "Total Duration: "));
    EXPECT_GE(doc["total_duration_ms"].get<long>(), 101);  // the 100 ms busy loop and the sleep
    // get<long> drops any fraction of the stored number, so whole ticks per second are compared.
    EXPECT_EQ(
        std::to_string(doc["performance_metrics"]["throughput_tps"].get<long>()) + " ticks/sec",
        line_starting(lines, "Throughput: "));
    // The space after MET belongs to the printed line; without it here a met target would be taken
    // for a missed one.
    EXPECT_EQ(doc["performance_metrics"]["target_1us_met"].get<bool>(),
              line_starting(lines, "Target (<1μs): ") == "✅ MET ");

    ASSERT_EQ(doc["test_categories"].size(), 8u);
    // Rebuilds the console line of each category from its JSON entry. Durations are whole
    // milliseconds, so the integer followed by a fixed ".00ms" loses nothing.
    for (const json& category : doc["test_categories"]) {
        const std::string key = category["category"];
        const std::string expected = std::string(category["success"] ? "✅ " : "❌ ") + key + ": " +
                                     std::to_string(category["duration_ms"].get<long>()) +
                                     ".00ms (" + std::to_string(category["assertions"].get<int>()) +
                                     " assertions)";
        EXPECT_NE(std::ranges::find(lines, expected), lines.end()) << expected;
    }
    // Index 0 is timing_precision, the first category to run. Its outcome varies, so the summary
    // is compared with that entry and not with a constant.
    EXPECT_EQ(doc["validation_summary"]["timing_precision"], doc["test_categories"][0]["success"]);
}

// What a run prints when its report file cannot be written: everything up to
// the recommendations, then one error line, and status 1.
void expect_failed_save(const RunResult& run, const std::string& diagnostic_end) {
    // The file name in the message holds the second of the run, which the caller cannot know, so
    // only the start and the end of the line are compared.
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(match_lines(split_lines(run.out), concat(kBanner, kReport)), "");
    const std::vector<std::string> err = split_lines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_TRUE(err[0].starts_with("Error: cannot create kestrel_test_report_")) << err[0];
    EXPECT_TRUE(err[0].ends_with(diagnostic_end)) << err[0];
    EXPECT_TRUE(run.err.ends_with("\n"));
}

// The directory to be removed must be empty and is a subdirectory, so that the TempDir around it
// remains. The child has already entered it when it goes, so the suite still runs and only
// creating the report fails.
TEST(TestKestrelEndToEnd, RemovedWorkingDirectoryEndsWithStatus1) {
    const TempDir dir;
    const std::string cwd = dir.file("gone");
    std::filesystem::create_directory(cwd);
    const RunResult run = run_program(TEST_KESTREL, {.cwd = cwd, .remove_cwd = true});
    expect_failed_save(run, ".json: No such file or directory (errno 2, ENOENT)");
}

// The report names of the next 30 seconds: whichever second a run saves in.
std::vector<std::string> upcoming_report_names(const TempDir& dir) {
    // Whole seconds since the epoch, the unit used in the report's name.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::vector<std::string> names;
    // Covers `now` to `now + 29`. A run that saves later than that would find a free name, so the
    // tests must start their runs soon after this call.
    for (long s = now; s < now + 30; ++s) {
        names.push_back(dir.file("kestrel_test_report_" + std::to_string(s) + ".json"));
    }
    return names;
}

// A directory stands at each name the run might choose, so the save fails whichever second it
// falls in.
TEST(TestKestrelEndToEnd, ReportNameHeldByADirectoryEndsWithStatus1) {
    const TempDir dir;
    for (const std::string& name : upcoming_report_names(dir)) {
        std::filesystem::create_directory(name);
    }
    const RunResult run = run_program(TEST_KESTREL, {.cwd = dir.path().string()});
    expect_failed_save(run, ".json: Is a directory (errno 21, EISDIR)");
    EXPECT_EQ(files_in(dir.path()).size(), 30u);  // nothing partial was left behind
}

// The names are taken by small files that a write in place would damage. The limit lets a new file
// be created but not completed, which is why the message says "cannot write" where the tests above
// get "cannot create".
TEST(TestKestrelEndToEnd, EarlierReportSurvivesAFailedWrite) {
    const TempDir dir;
    const std::vector<std::string> names = upcoming_report_names(dir);
    for (const std::string& name : names) {
        std::ofstream(name) << "earlier";
    }
    // Files may not grow past 1 KiB: the report (about 1.9 KB) cannot be
    // written, and SIGXFSZ, left at its default, must not end the run.
    const RunResult run =
        run_program(TEST_KESTREL, {.cwd = dir.path().string(), .file_size_limit = 1024});
    // Had SIGXFSZ ended the run, the status would be -1 and not 1.
    EXPECT_EQ(run.exit_status, 1);
    const std::vector<std::string> err = split_lines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_TRUE(err[0].starts_with("Error: cannot write kestrel_test_report_")) << err[0];
    EXPECT_TRUE(err[0].ends_with(".json: File too large (errno 27, EFBIG)")) << err[0];
    // Still 30 entries: the unfinished new file is gone again.
    EXPECT_EQ(files_in(dir.path()).size(), 30u);
    // The second in which the run tried to save is unknown, so the content of each name is
    // checked.
    for (const std::string& name : names) {
        EXPECT_EQ(read_file(name), "earlier") << name;
    }
}

// Runs killed at random moments, some of them while the report is being
// written over an earlier one, leave every report whole and no temporary.
TEST(TestKestrelEndToEnd, RunsKilledAtRandomLeaveOnlyWholeReports) {
    const TempDir dir;
    const std::vector<std::string> names = upcoming_report_names(dir);
    const std::string earlier =
        render_report_json(passing_report(), std::chrono::nanoseconds{0}, 1);
    for (const std::string& name : names) {
        std::ofstream(name) << earlier;
    }
    // A fixed seed keeps the delays the same from one test run to the next with the same library;
    // where in its work a run is hit still varies.
    std::mt19937 random(20261222);
    // The range reaches past the length of a run, so about 105 of 150 runs would be killed and the
    // others finish. It starts at 1 because a `kill_after` of 0 means never.
    std::uniform_int_distribution<int> kill_after_us(1, 150000);  // a whole run takes about 105 ms
    int killed = 0;
    // 50 runs of about 105 ms take some 5 s, well within the 30 s that the prepared names cover.
    for (int run = 0; run < 50; ++run) {
        const RunResult result = run_program(
            TEST_KESTREL, {.cwd = dir.path().string(),
                           .kill_after = std::chrono::microseconds{kill_after_us(random)}});
        // A run that finished before its delay was over reports signal 0 and is not counted.
        killed += result.signal == SIGKILL ? 1 : 0;
    }
    // Without a single kill the checks below would prove nothing.
    EXPECT_GT(killed, 0);
    // A run killed while it wrote leaves its hidden temporary, which the next
    // run of that report's name removes; no visible file is ever partial.
    std::size_t visible = 0;
    for (const auto& file : files_in(dir.path())) {
        const std::string name = file.filename().string();
        // Both the leading dot and the ".json.tmp-" part are required, so some other hidden file
        // would be counted below and spoil the total.
        if (name.starts_with(".kestrel_test_report_") &&
            name.find(".json.tmp-") != std::string::npos) {
            continue;
        }
        ++visible;
        // Parsing throws on a file that was cut short. In a complete document without the key the
        // lookup gives null, whose type differs, so that fails as well.
        EXPECT_EQ(json::parse(read_file(file.string()))["summary"]["total_tests"].type(),
                  json::value_t::number_unsigned)
            << file;
    }
    // The number is unchanged because a run replaces the report that already has its name and adds
    // no other visible file.
    EXPECT_EQ(visible, names.size());
}

// Standard output that is a non-blocking pipe, read slowly, fills up many
// times: the run waits for it and loses nothing.
TEST(TestKestrelEndToEnd, SlowNonBlockingPipeGetsTheWholeOutput) {
    const TempDir dir;
    const RunResult run = run_program(
        TEST_KESTREL, {.cwd = dir.path().string(), .stdout_to = StdoutTo::slow_nonblocking_pipe});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(match_lines(split_lines(run.out), whole_run()), "");
}

TEST(TestKestrelEndToEnd, EarlierReportAndSymbolicLinkAreReplacedWhole) {
    const TempDir dir;
    const std::string target = dir.file("target.txt");
    std::ofstream(target) << "target";
    const std::vector<std::string> names = upcoming_report_names(dir);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The names alternate between a long file and a link, and the second of the run decides
        // which kind it meets; the checks below hold for both. 5000 bytes exceed a report's
        // roughly 1.9 KB, so an overwrite without truncation would leave trailing x's and break
        // the parsing.
        if (i % 2 == 0) {
            std::ofstream(names[i]) << std::string(5000, 'x');  // longer than a report
        } else {
            std::filesystem::create_symlink(target, names[i]);
        }
    }
    const RunResult run = run_program(TEST_KESTREL, {.cwd = dir.path().string()});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // The name really used is taken from the console, as 30 candidates lie in the directory.
    const std::string saved =
        dir.file(line_starting(split_lines(run.out), "📄 Detailed report saved to: "));
    // The link itself must have been replaced by a regular file. Writing through it would have
    // left a link here and changed the target, which is checked two lines below.
    EXPECT_FALSE(std::filesystem::is_symlink(saved));
    EXPECT_EQ(json::parse(read_file(saved))["summary"]["total_tests"], 30);
    EXPECT_EQ(read_file(target), "target");
    // The 30 names and target.txt: the report took the place of one of them.
    EXPECT_EQ(files_in(dir.path()).size(), 31u);
}

// With standard output unwritable the run still saves its report, then says so.
TEST(TestKestrelEndToEnd, UnwritableStandardOutputEndsWithStatus1) {
    struct Case {
        StdoutTo stdout_to;
        const char* diagnostic;
    };
    // /dev/full can be opened but refuses each write with ENOSPC, while a closed descriptor gives
    // EBADF at the first write.
    const Case cases[] = {
        {StdoutTo::dev_full, "No space left on device (errno 28, ENOSPC)"},
        {StdoutTo::closed, "Bad file descriptor (errno 9, EBADF)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        const TempDir dir;
        const RunResult run =
            run_program(TEST_KESTREL, {.cwd = dir.path().string(), .stdout_to = c.stdout_to});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(run.err,
                  std::string("Error: cannot write standard output: ") + c.diagnostic + "\n");
        const auto files = files_in(dir.path());
        ASSERT_EQ(files.size(), 1u);
        // With descriptor 1 closed, the next file opened may be given that number, and console
        // text would then land in the report. Parsing the whole file shows that it did not.
        const json doc = json::parse(read_file(files[0].string()));  // nothing else in it
        EXPECT_EQ(doc["summary"]["total_tests"], 30);
    }
}

// In a German locale the decimal sign is a comma, so locale-aware printing would turn the expected
// "50.00 MB" into "50,00 MB". Closing standard input frees descriptor 0, which a file opened by
// the run may then receive; the report must come out the same.
TEST(TestKestrelEndToEnd, ArgumentsClosedInputAndLocaleChangeNothing) {
    const TempDir dir;
    const RunResult run = run_program(
        TEST_KESTREL, {.cwd = dir.path().string(),
                       .args = {"--verbose", "extra"},
                       .env = {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8"},
                       .close_stdin = true});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(match_lines(split_lines(run.out), whole_run()), "");
    EXPECT_EQ(files_in(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace kestrel
