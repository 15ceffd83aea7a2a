/*
 * Checks how a TestReport becomes JSON text and how that text reaches the disk. The rendering
 * tests compare whole texts with golden files and also parse them, so both the exact layout and
 * the values are held. The writing tests work in a TempDir and look at the directory afterwards,
 * because a failed write must keep the old file and leave no temporary behind. One of them lowers
 * a limit of the whole process and has to restore it before its checks.
 */
#include "report_file.hpp"
#include "sample_reports.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "system_io.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sorted because a directory is listed in no particular order. Comparing the full list also
// exposes a leftover temporary whose name the test doesn't know.
std::vector<std::string> entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

TEST(ReportFile, MatchesGoldenTexts) {
    // The duration and the timestamp are passed in and not read from a clock, so the text is the
    // same on every run.
    EXPECT_EQ(render_report_json(full_report(), 1s + 999900us, 1766412345),
              golden("report_full.json"));
    EXPECT_EQ(render_report_json(passing_report(), 0ns, 1766412345), golden("report_passing.json"));
    EXPECT_EQ(render_report_json(TestReport{}, 0ns, 42), golden("report_empty.json"));
}

TEST(ReportFile, ParsesAsJsonWithTheReportsValues) {
    const json doc = json::parse(render_report_json(full_report(), 1999ms, 1766412345));
    EXPECT_EQ(doc["timestamp"], "1766412345");
    EXPECT_EQ(doc["summary"]["total_tests"], 30);
    // 17 of 30 is 56.666...%, which gives 56.67 at two decimals.
    EXPECT_DOUBLE_EQ(doc["summary"]["success_rate"].get<double>(), 56.67);
    EXPECT_EQ(doc["performance_metrics"]["max_tick_time_ns"], 1234);
    EXPECT_EQ(doc["test_categories"].size(), 8u);
    // Several failures of one category share a single string, joined with "; ".
    EXPECT_EQ(doc["test_categories"][1]["failures"],
              "Basic timing measurement out of expected range; "
              "Sub-microsecond timing precision not achieved");

    const json slow = json::parse(render_report_json(slow_report(), 0ns, 1));
    EXPECT_EQ(slow["performance_metrics"]["target_1us_met"], false);
    EXPECT_EQ(slow["performance_metrics"]["memory_usage_mb"], 0.0);
    // A report without performance figures gives null, not an object of zeros.
    EXPECT_TRUE(
        json::parse(render_report_json(passing_report(), 0ns, 1))["performance_metrics"].is_null());
}

TEST(ReportFile, EscapesTextThatJsonCannotHoldBare) {
    TestReport report;
    // Holds a quote, a backslash and control characters, which JSON forbids bare inside a string.
    // Reading it back through a parser accepts any valid escape form.
    const std::string odd = "quote \" backslash \\ newline \n tab \t bell \a";
    report.add_category_result(odd, {false, 0.0, 1, odd});
    const json doc = json::parse(render_report_json(report, 0ns, 1));
    EXPECT_EQ(doc["test_categories"][0]["category"], odd);
    EXPECT_EQ(doc["test_categories"][0]["failures"], odd);
}

TEST(WriteReportFile, CreatesAndReplacesTheWholeFile) {
    const TempDir dir;
    const std::string name = dir.file("report.json");
    ASSERT_TRUE(write_report_file(name, "a much longer first text"));
    // The second text is shorter, so bytes left over from the first would show.
    ASSERT_TRUE(write_report_file(name, "second"));
    EXPECT_EQ(read_file(name), "second");
}

TEST(WriteReportFile, NameHeldByADirectoryFailsAndLeavesNothing) {
    const TempDir dir;
    std::filesystem::create_directory(dir.file("taken.json"));
    const auto result = write_report_file(dir.file("taken.json"), "{}");
    ASSERT_FALSE(result);
    // A plain file cannot replace a directory, so the existing directory makes the call fail.
    EXPECT_EQ(result.error().errno_value, EISDIR);
    EXPECT_EQ(diagnostic(result.error()),
              "cannot create " + dir.file("taken.json") + ": Is a directory (errno 21, EISDIR)");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken.json"});
}

TEST(WriteReportFile, FailedWriteKeepsTheEarlierFileAndLeavesNoTemporary) {
    const TempDir dir;
    const std::string name = dir.file("report.json");
    ASSERT_TRUE(write_report_file(name, "earlier"));
    // A file size limit makes the write fail part-way, with EFBIG.
    std::signal(SIGXFSZ, SIG_IGN);
    // Saved so that the limit can be put back. SIGXFSZ is ignored first, because its default
    // action would end the test process before write could return EFBIG.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Lowers the soft limit alone; an unprivileged process could not raise a lowered hard limit
    // again.
    const rlimit small{16, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    // 16 of the 100 bytes fit, so the failure comes after data has already been written.
    const auto result = write_report_file(name, std::string(100, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Checked after the limit is restored, since a failing ASSERT returns from the test at once.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().errno_value, EFBIG);
    EXPECT_EQ(diagnostic(result.error()),
              "cannot write " + name + ": File too large (errno 27, EFBIG)");
    EXPECT_EQ(read_file(name), "earlier");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.json"});
}

TEST(WriteReportFile, ReplacesASymbolicLinkWithoutFollowingIt) {
    const TempDir dir;
    const std::string target = dir.file("elsewhere.txt");
    ASSERT_TRUE(write_report_file(target, "untouched"));
    std::filesystem::create_symlink(target, dir.file("report.json"));
    ASSERT_TRUE(write_report_file(dir.file("report.json"), "new report"));
    // The link itself must be gone, with a regular file in its place and the old target unchanged.
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("report.json")));
    EXPECT_EQ(read_file(dir.file("report.json")), "new report");
    EXPECT_EQ(read_file(target), "untouched");
}

TEST(WriteAll, DeviceWithoutSpaceFailsWithEnospc) {
    // Opening /dev/full works and each write to it fails with ENOSPC, so no disk has to be filled.
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto result = system_io::write_all(fd, "some text");
    ::close(fd);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ENOSPC);
}

}  // namespace
