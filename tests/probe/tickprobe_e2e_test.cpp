// Runs the built tickprobe as a user would, with short durations.
#include "common/text.hpp"
#include "probe/record/report_schema.hpp"
#include "tests/probe/older_reports.hpp"
#include "tests/run_program.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tickprobe {
namespace {

// The titles in the order in which a full report prints them. The report's titles are compared
// with this list as a whole, so a missing, doubled or moved section fails. The last one stands for
// the line that begins "Verdict: ", whose remaining words vary.
const std::vector<std::string> kSections = {"Host",      "Clock reads",  "Gaps",   "Wake-ups",
                                            "Cross-CPU", "Interference", "Verdict"};

// Returns the lines from the first one that begins "Verdict: " to the end of the output. Without
// such a line the search gives the end iterator and the result is empty, which callers have to
// check before they read the first element.
std::vector<std::string> verdict_lines(const std::vector<std::string>& lines) {
    const auto start = std::ranges::find_if(
        lines, [](const std::string& line) { return line.starts_with("Verdict: "); });
    return {start, lines.end()};
}

// Rule lines ("  ✓ id ..." or "  ✗ id ...") of a verdict, and whether each holds.
std::vector<std::pair<std::string, bool>> rules_of(const std::vector<std::string>& verdict) {
    // Keeps the order of the report, as callers compare the ids in sequence. Lines with neither
    // mark, such as the verdict's headline and its indented explanations, are passed over.
    std::vector<std::pair<std::string, bool>> rules;
    for (const std::string& line : verdict) {
        for (const auto& [mark, ok] : {std::pair{"  ✓ ", true}, std::pair{"  ✗ ", false}}) {
            if (line.starts_with(mark)) {
                // The length is counted in bytes: the mark is three bytes long in UTF-8, so the
                // prefix has six and not four. The id then runs to the next blank, so "  ✗ warp
                // ..." gives warp and false.
                const std::string rest = line.substr(std::string(mark).size());
                rules.emplace_back(rest.substr(0, rest.find(' ')), ok);
            }
        }
    }
    return rules;
}

// The exit status says what the verdict lines say: 0 when every rule is met.
void expect_status_matches_verdict(const RunResult& run, const std::vector<std::string>& ids) {
    const std::vector<std::string> verdict = verdict_lines(split_lines(run.out));
    // An ASSERT in a helper returns from the helper alone, and the calling test goes on. It guards
    // the use of verdict[0] below.
    ASSERT_FALSE(verdict.empty()) << run.out;
    const auto rules = rules_of(verdict);
    std::vector<std::string> seen;
    bool all_met = true;
    for (const auto& [id, ok] : rules) {
        seen.push_back(id);
        all_met = all_met && ok;
    }
    // Checked as well as the marks, because a verdict that lists no rules would otherwise count as
    // all met.
    EXPECT_EQ(seen, ids);
    // Only 0 and 1 can pass here, so a run that ended with 2, the status for errors, fails
    // whatever its verdict says.
    EXPECT_EQ(run.exit_status, all_met ? 0 : 1) << run.out;
    EXPECT_EQ(verdict[0].starts_with("Verdict: every rule met"), all_met) << verdict[0];
}

// The rules that a run reports without optional limits, in their order. --max-gap and --max-wakeup
// put theirs after these five.
const std::vector<std::string> kBaseRules = {"vdso", "warp", "sub_microsecond", "sleep_1ms",
                                             "stability"};

// Checks the layout of a whole report and not its figures, which depend on the machine. The
// verdict may go either way, as long as the exit status agrees with it.
TEST(TickprobeEndToEnd, ShortRunPrintsEverySectionAndAVerdictThatMatchesTheStatus) {
    const TempDir dir;
    const RunResult run =
        run_program(TICKPROBE, {.cwd = dir.path().string(), .args = {"--duration", "0.3"}});
    EXPECT_EQ(run.err, "");  // no progress line: standard error is no terminal
    const std::vector<std::string> lines = split_lines(run.out);
    std::vector<std::string> titles;
    for (const std::string& line : lines) {
        // A title has to be the whole line, so a row or sentence that merely contains a word such
        // as Host or Gaps is not taken for one.
        if (std::ranges::find(kSections, line) != kSections.end() ||
            line.starts_with("Verdict: ")) {
            titles.push_back(line.starts_with("Verdict: ") ? "Verdict" : line);
        }
    }
    EXPECT_EQ(titles, kSections);
    // The start of at least one row from the sections between the host and the verdict, so a title
    // printed over an empty section does not pass.
    for (const char* row : {"  Kernel ", "  CLOCK_MONOTONIC ", "  TSC (rdtscp) ", "  gap ",
                            "  latency ", "  1 ms sleeps: ", "  Involuntary context switches "}) {
        EXPECT_NE(run.out.find(row), std::string::npos) << row;
    }
    EXPECT_EQ(run.out.find('\033'), std::string::npos);  // no colour off a terminal
    expect_status_matches_verdict(run, kBaseRules);
    EXPECT_TRUE(is_empty_dir(dir.path()));  // the console report alone: no file is written
}

// --repeat 3: each run in runs[], and the report's figures the pool of
// them: its histograms the runs' merged, its counts their sums; the
// metrics count every run.
TEST(TickprobeEndToEnd, RepeatedRunsAreEachInTheReportAndPooledInItsFigures) {
    const TempDir dir;
    const RunResult run =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--repeat", "3", "--duration", "0.3", "--no-trace",
                                         "--json", "run.json", "--prometheus", "run.prom"}});
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
    EXPECT_TRUE(run.out.starts_with("Runs\n  3 of 3 runs of 0.3 s made back to back")) << run.out;
    const nlohmann::json doc = nlohmann::json::parse(std::ifstream(dir.file("run.json")));
    EXPECT_EQ(doc.at("repeat"), 3);
    EXPECT_EQ(doc.at("requested_duration_s"), 0.9);
    const nlohmann::json& runs = doc.at("runs");
    ASSERT_EQ(runs.size(), 3U);
    for (const char* phase : {"gaps", "wakeups"}) {
        SCOPED_TRACE(phase);
        const nlohmann::json& pool = doc.at("cpus").at(0).at(phase);
        std::uint64_t count = 0;
        std::uint64_t above = 0;
        std::uint64_t max = 0;
        std::map<std::uint64_t, std::uint64_t> buckets;  // by lower bound
        for (const nlohmann::json& one : runs) {
            EXPECT_FALSE(one.at("interrupted").get<bool>());
            const nlohmann::json& figures = one.at("cpus").at(0).at(phase);
            count += figures.at("count").get<std::uint64_t>();
            above += figures.at("above_1us").get<std::uint64_t>();
            max = std::max(max, figures.at("max_ns").get<std::uint64_t>());
            for (const nlohmann::json& b : figures.at("histogram").at("buckets")) {
                buckets[b.at("lower_ns")] += b.at("count").get<std::uint64_t>();
            }
        }
        EXPECT_EQ(pool.at("count"), count);
        EXPECT_EQ(pool.at("above_1us"), above);
        EXPECT_EQ(pool.at("max_ns"), max);
        std::map<std::uint64_t, std::uint64_t> pooled;
        for (const nlohmann::json& b : pool.at("histogram").at("buckets")) {
            pooled[b.at("lower_ns")] = b.at("count");
        }
        EXPECT_EQ(pooled, buckets);
    }
    std::ifstream prom(dir.file("run.prom"));
    const std::string metrics(std::istreambuf_iterator<char>(prom), {});
    EXPECT_NE(metrics.find("\nkestrel_tickprobe_runs_total 3\n"), std::string::npos);
}

// One limit is certain to hold and the other certain to be broken, so both marks appear and the
// status is 1 on any machine. 10000000000 ns is 10 s, far more than the run lasts, and no sleeping
// thread wakes within 1 ns.
TEST(TickprobeEndToEnd, QuietPrintsTheVerdictLinesOnlyWithTheOptionalRules) {
    const RunResult run =
        run_program(TICKPROBE, {.args = {"--duration", "0.2", "--quiet", "--max-gap", "10000000000",
                                         "--max-wakeup", "1"}});
    const std::vector<std::string> lines = split_lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("Verdict: ")) << lines[0];
    for (const std::string& line : lines) {
        // The last of the four forms, six blanks, is the continuation of a rule line. Anything
        // else would be a part of the report that --quiet should leave out.
        EXPECT_TRUE(line.starts_with("Verdict: ") || line.starts_with("  ✓ ") ||
                    line.starts_with("  ✗ ") || line.starts_with("      "))
            << line;
    }
    // The optional rules follow the basic ones, which puts max_gap at index 5 and max_wakeup at
    // index 6 of the list checked below.
    std::vector<std::string> ids = kBaseRules;
    ids.insert(ids.end(), {"max_gap", "max_wakeup"});
    expect_status_matches_verdict(run, ids);
    const auto rules = rules_of(lines);
    EXPECT_TRUE(rules[5].second);   // no gap reaches 10 s in 0.09 s
    EXPECT_FALSE(rules[6].second);  // no wake-up is within 1 ns
}

// A bad command line ends with its one line and status 2, before anything
// is measured or written; the messages themselves are held in process by
// command_line_test.
TEST(TickprobeEndToEnd, BadCommandLinesEndWithStatus2AndMeasureNothing) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "The following argument was not expected: --bogus (see --help)"},
        {{"--duration", "abc"},
         "--duration must be from 0.1 s to 24 h: a number of seconds, or with units "
         "(500ms, 30s, 20m, 2h, 1m30s), not 'abc'"},
        {{"--json", "m.prom", "--prometheus", "./m.prom"},
         "--json and --prometheus both name ./m.prom; give each output a file of its own"},
        // An option with '=' and no value names the option, not the word after it.
        {{"--repeat=", "11"},
         "--repeat= has no value: give --repeat=VALUE or --repeat VALUE (see --help)"},
        // A report its readers could not read is refused before measuring.
        {{"--repeat", "400", "--duration", "0.1", "--json", "r.json"},
         "--repeat 400 on 1 CPU makes a report of up to 76 MiB, more than the 64 MiB that "
         "compare and render read: give --repeat 340 at most, or write each run's report into a "
         "directory (one --json FILE a run), which compare takes as one side"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const TempDir dir;
        const RunResult run = run_program(TICKPROBE, {.cwd = dir.path().string(), .args = c.args});
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "tickprobe: " + c.message + "\n");
        EXPECT_TRUE(is_empty_dir(dir.path()));
    }
}

// A socket, or a directory standing where a picture goes, cannot take a
// file: both are refused before measuring, not found at the end of a run.
TEST(TickprobeEndToEnd, AnOutputThatCannotBeAFileIsRefusedBeforeMeasuring) {
    const TempDir dir;
    // Binding a Unix socket creates its file, which is all that the case needs. No one listens or
    // connects.
    const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir.file("socket.json");
    // sun_path is an array of fixed size. The path has to be shorter than it, so that the zero
    // byte left by the initialisation ends the string.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    socket_path.copy(address.sun_path, socket_path.size());
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // --svg is given the directory pictures and would write wakeups.svg into it, where a directory
    // of that name is already in the way. The option's own argument is valid; the clash lies one
    // level down.
    std::filesystem::create_directories(dir.path() / "pictures" / "wakeups.svg");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--json", "socket.json"}, "tickprobe: --json: socket.json is a socket; give a file\n"},
        {{"--svg", "pictures"},
         "tickprobe: --svg: pictures/wakeups.svg is a directory; give a file\n"},
    };
    // The whole of standard error is compared, and the paths in it are relative just as they were
    // given, since the program runs inside `dir`.
    for (const auto& c : cases) {
        const RunResult run = run_program(TICKPROBE, {.cwd = dir.path().string(), .args = c.args});
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    ::close(listening);
}

// --rt with the right to run under SCHED_FIFO but a memory-lock limit too
// small for the run is refused before measuring, not after it. Raising the
// limit to 96 MiB needs CAP_SYS_RESOURCE, which a container may not give.
// prlimit's arguments that run `command` as nobody with CAP_SYS_NICE alone,
// under an RLIMIT_MEMLOCK of 8 MiB (Debian's default).
std::vector<std::string> as_nobody_locking(std::uint64_t bytes,
                                           const std::vector<std::string>& command) {
    const std::string limit = std::to_string(bytes);
    std::vector<std::string> args{"--memlock=" + limit + ":" + limit,
                                  "setpriv",
                                  "--reuid=65534",
                                  "--regid=65534",
                                  "--clear-groups",
                                  "--inh-caps=+sys_nice",
                                  "--ambient-caps=+sys_nice"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

std::vector<std::string> as_nobody_locking_8_mib(const std::vector<std::string>& command) {
    return as_nobody_locking(8U << 20U, command);
}

TEST(TickprobeEndToEnd, RealTimeWithTooSmallAMemoryLockLimitIsRefusedAtOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give nobody CAP_SYS_NICE alone";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's mlockall locks nothing, so the limit is never met";
#endif
    const auto started = std::chrono::steady_clock::now();
    const ReachableCopy tickprobe(TICKPROBE);
    // One CPU counted fits in 8 MiB; what 100 runs of it keep does not.
    const RunResult run =
        run_program("/usr/bin/prlimit",
                    {.args = as_nobody_locking_8_mib({tickprobe.path(), "--rt", "--duration", "1",
                                                      "--repeat", "100", "--no-progress"})});
    if (run.err.starts_with("prlimit:") || run.err.starts_with("setpriv:")) {
        GTEST_SKIP() << run.err;
    }
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("tickprobe: --rt: the run locks up to ")) << run.err;
    EXPECT_NE(run.err.find(" MiB more (the stacks of its 1 thread and the buffers of 1 CPU, and "
                           "what the earlier of its runs keep), beyond what RLIMIT_MEMLOCK (8 "
                           "MiB) allows"),
              std::string::npos)
        << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Below what the process maps as it starts, mlockall itself fails: the
    // refusal still gives the sizes.
    const RunResult tiny = run_program(
        "/usr/bin/prlimit",
        {.args = as_nobody_locking(
             1U << 20U, {tickprobe.path(), "--rt", "--duration", "1", "--no-progress"})});
    EXPECT_EQ(tiny.exit_status, 2);
    EXPECT_TRUE(
        tiny.err.starts_with("tickprobe: --rt needs the right to lock memory: the run "
                             "locks the "))
        << tiny.err;
    EXPECT_NE(tiny.err.find(" MiB it maps as it starts and up to "), std::string::npos) << tiny.err;
    EXPECT_NE(tiny.err.find("beyond what RLIMIT_MEMLOCK (1 MiB) allows"), std::string::npos)
        << tiny.err;
}

// A run stopped and continued says so, in the console and in the JSON: the
// pause is no cause on the host. In the gap phase, counted, the gap it was
// continued in is a cause of its own, the run's pause, and nothing else is
// said to be the pause.
TEST(TickprobeEndToEnd, ARunStoppedAndContinuedSaysItWasPausedAndCountsThePause) {
    const TempDir dir;
    const RunResult run =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--duration", "3", "--no-trace", "--json", "run.json"},
                                .while_running = [&](pid_t pid) {
                                    if (!wait_until_it_catches(pid, SIGCONT)) return;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(600));
                                    ::kill(pid, SIGSTOP);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                    ::kill(pid, SIGCONT);
                                }});
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
    EXPECT_TRUE(
        run.out.starts_with("Paused 1 time (stopped, then continued by SIGCONT): the "
                            "figures hold the pauses, which are no cause on the host.\n"))
        << run.out.substr(0, 300);
    const auto report = nlohmann::json::parse(std::ifstream(dir.file("run.json")));
    EXPECT_EQ(report["paused"], 1);
    const auto& cpu = report.at("cpus").at(0);
    const auto largest = cpu.at("gaps").at("max_ns").get<std::uint64_t>();
    if (largest < 300'000'000) GTEST_SKIP() << "the pause fell outside the gap phase";
    for (const auto& table : cpu.at("causes").at("gaps")) {
        const auto& causes = table.at("causes");
        const auto pause =
            std::ranges::find_if(causes, [](const auto& c) { return c.at("key") == "pause"; });
        ASSERT_NE(pause, causes.end()) << table.dump();
        EXPECT_EQ(pause->at("evidence"), "counted");
        EXPECT_GE(pause->at("ns").get<std::uint64_t>(), largest);
        for (const auto& c : causes) {
            if (c.at("key") != "pause") {
                EXPECT_EQ(c.at("detail").get<std::string>().find("pause"), std::string::npos);
            }
        }
    }
}

// A host's history as both sides: --since and --until split it by the runs'
// start, last week against the last day.
TEST(TickprobeEndToEnd, CompareTakesTwoTimeRangesOfOneHistory) {
    const TempDir dir;
    std::filesystem::create_directories(dir.file("runs"));
    const auto now = std::chrono::system_clock::now();
    int old_runs = 0;
    int new_runs = 0;
    for (int k = 0; k < 48; ++k) {
        // Every 4 hours back from now: 6 in the last day, then 36 more in the week.
        const auto started = now - std::chrono::hours(4 * k + 1);
        nlohmann::json report =
            nlohmann::json::parse(std::ifstream(GOLDEN_DIR "/report_counted.json"));
        report["started_at"] = common::rfc3339_utc(started);
        std::ofstream(dir.file("runs/" + std::to_string(1000 + k) + ".json")) << report.dump();
        const auto age = now - started;
        if (age < std::chrono::hours(24)) ++new_runs;
        if (age >= std::chrono::hours(24) && age < std::chrono::hours(24 * 7)) ++old_runs;
    }
    const RunResult compared = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"compare", "--since", "7d", "--until", "1d", "runs", "runs"}});
    EXPECT_EQ(compared.exit_status, 0) << compared.out << compared.err;
    EXPECT_TRUE(compared.out.starts_with("Comparing runs (old, " + std::to_string(old_runs) +
                                         " runs) with runs (new, " + std::to_string(new_runs) +
                                         " runs)\n"))
        << compared.out.substr(0, 200);
    const RunResult bare = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(), .args = {"compare", "--until", "1", "runs", "runs"}});
    EXPECT_EQ(bare.exit_status, 2);
    EXPECT_EQ(bare.err,
              "tickprobe: --until must be an age with its unit (7d, 12h, 30m), not '1'\n");
    const RunResult empty = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"compare", "--since", "30d", "--until", "20d", "runs", "runs"}});
    EXPECT_EQ(empty.exit_status, 2);
    EXPECT_TRUE(empty.err.starts_with("tickprobe: compare: no run of runs started from "))
        << empty.err;
}

// A pause is no break: a run stopped and continued under --break-on goes
// on, and keeps every run of a --repeat, the pause said as a pause.
TEST(TickprobeEndToEnd, APauseNeverTripsBreakOn) {
    const TempDir dir;
    const RunResult run = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--duration", "1", "--repeat", "3", "--break-on", "100ms",
                             "--no-trace", "--quiet", "--json", "run.json"},
                    .while_running = [&](pid_t pid) {
                        if (!wait_until_it_catches(pid, SIGCONT)) return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // in run 2
                        ::kill(pid, SIGSTOP);
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                        ::kill(pid, SIGCONT);
                    }});
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
    const auto report = nlohmann::json::parse(std::ifstream(dir.file("run.json")));
    EXPECT_TRUE(report.at("stopped_at").is_null()) << report.at("stopped_at").dump();
    EXPECT_EQ(report.at("runs").size(), 3U);
    EXPECT_EQ(report.at("paused"), 1);
}

// compare's status: 1 against a louder run, 0 against a quieter one (better
// passes a gate), and 2 when its JSON cannot be written, whatever it found.
// The reports are fixed data, a saved run with its rate of long gaps set,
// so that whether the change is significant never depends on this machine.
// Each side is a directory of three runs, or one report.
// Sides that compare must not take: copies of a run counted as runs, the
// same runs on both sides, figures no run can measure, and files that are
// not there. Each ends with its status, and every refusal names the file.
TEST(TickprobeEndToEnd, CompareTakesRunsThatAreRunsAndNamesEveryFileItRefuses) {
    const TempDir dir;
    const auto report = [] {
        return nlohmann::json::parse(std::ifstream(GOLDEN_DIR "/report_counted.json"));
    };
    const auto write = [&](const std::string& name, const nlohmann::json& doc) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        std::ofstream(dir.file(name)) << doc.dump();
    };
    // Three runs a side, each started at its own second; and copies of one.
    for (const int run : {1, 2, 3}) {
        nlohmann::json doc = report();
        doc["started_at"] = "2027-01-0" + std::to_string(run) + "T10:00:00Z";
        write("old/run" + std::to_string(run) + ".json", doc);
        doc["started_at"] = "2027-01-0" + std::to_string(run) + "T11:00:00Z";
        write("new/run" + std::to_string(run) + ".json", doc);
        write("copies/copy" + std::to_string(run) + ".json", report());
    }
    std::ofstream(dir.file("old/notes.txt")) << "not a report";
    std::filesystem::create_directory_symlink(dir.file("old"), dir.file("old-link"));
    const auto with = [&](const std::string& name, const auto& change) {
        nlohmann::json doc = report();
        change(doc);
        write(name, doc);
    };
    with("bad/share.json",
         [](nlohmann::json& d) { d["cpus"][0]["gaps"]["stability"]["share"] = 2.5; });
    with("bad/count.json", [](nlohmann::json& d) {
        d["cpus"][0]["gaps"]["count"] = std::numeric_limits<std::uint64_t>::max();
    });
    with("bad/long.json", [](nlohmann::json& d) {
        d["cpus"][0]["causes"]["gaps"][1]["gaps"] =
            d["cpus"][0]["gaps"]["count"].get<std::uint64_t>() * 10;
    });
    with("bad/max.json",
         [](nlohmann::json& d) { d["cpus"][0]["gaps"]["max_ns"] = 10'000'000'000'000'000'000ULL; });
    std::filesystem::create_directories(dir.file("dangling"));
    std::filesystem::copy(dir.file("old/run1.json"), dir.file("dangling/run1.json"));
    std::filesystem::create_symlink(dir.file("nowhere.json"), dir.file("dangling/z.json"));
    std::filesystem::create_directories(dir.file("loop"));
    std::filesystem::create_symlink(dir.file("loop/a.json"), dir.file("loop/b.json"));
    std::filesystem::create_symlink(dir.file("loop/b.json"), dir.file("loop/a.json"));
    std::filesystem::copy(dir.file("old"), dir.file("stray"));
    with("stray/other.json", [](nlohmann::json& d) { d["host"]["hostname"] = "otherhost"; });
    const struct {
        std::vector<std::string> args;
        int status;
        std::string words;  // on standard output, or standard error for status 2
    } cases[] = {
        {{"old", "new"}, 0, "Nothing is worse"},
        {{"old", "old-link"}, 3, "Not judged: the same runs on both sides.\n"},
        {{"old/run1.json", "old/run1.json"}, 3, "Not judged: the same runs on both sides.\n"},
        {{"copies", "new"}, 3, "too few runs to judge: 1 old and 3 new"},
        {{"copies", "new"},
         3,
         "copies/copy2.json is a copy of the run of copies/copy1.json (lab-7, started "},
        {{"old", "bad/share.json"},
         2,
         "tickprobe: bad/share.json: cpus[0].gaps.stability.share is 2.5, beyond what a run can "
         "measure (0 to 1)\n"},
        {{"old", "bad/count.json"},
         2,
         "tickprobe: bad/count.json: cpus[0].gaps.count is 18446744073709551615, where its "
         "histogram holds "},
        {{"old", "bad/long.json"}, 2, "tickprobe: bad/long.json: cpus[0].causes.gaps[1].gaps is "},
        {{"old", "bad/max.json"},
         2,
         "tickprobe: bad/max.json: cpus[0].gaps.max_ns is 10000000000000000000, beyond what a "
         "run can measure (duration_ns at most)\n"},
        {{"dangling", "new"}, 2, "tickprobe: dangling/z.json: No such file or directory"},
        {{"loop", "new"}, 2, "tickprobe: loop/a.json: Too many levels of symbolic links"},
        {{"stray", "new"},
         2,
         "tickprobe: compare: stray/other.json is of host otherhost, where stray/run1.json of the "
         "old side is of lab-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args{"compare"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult compared =
            run_program(TICKPROBE, {.cwd = dir.path().string(), .args = args});
        EXPECT_EQ(compared.exit_status, c.status) << compared.out << compared.err;
        const std::string& said = c.status == 2 ? compared.err : compared.out;
        EXPECT_NE(said.find(c.words), std::string::npos) << said;
    }
}

TEST(TickprobeEndToEnd, CompareEndsByWhatItFoundAndWhetherItsJsonWasWritten) {
    const TempDir dir;
    const auto write_run = [&](const std::string& name, std::uint64_t base) {
        nlohmann::json report =
            nlohmann::json::parse(std::ifstream(GOLDEN_DIR "/report_counted.json"));
        nlohmann::json& gaps = report.at("cpus").at(0).at("gaps");
        nlohmann::json& above = gaps.at("stretches").at("above_10us");
        nlohmann::json& above_1us = gaps.at("stretches").at("above_1us");
        std::uint64_t total = 0;
        std::uint64_t total_1us = 0;
        for (std::size_t i = 0; i < above.size(); ++i) {
            above[i] = base + i % 3;
            total += base + i % 3;
            // A gap above 10 µs is above 1 µs too: the report stays one a run can give.
            above_1us[i] = std::max(above_1us[i].get<std::uint64_t>(), base + i % 3);
            total_1us += above_1us[i].get<std::uint64_t>();
        }
        gaps["above_10us"] = total;
        gaps["above_1us"] = total_1us;
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        std::ofstream(dir.file(name)) << report.dump();
    };
    for (const int run : {1, 2, 3}) {
        write_run("quiet/run" + std::to_string(run) + ".json", 2 + run);
        write_run("louder/run" + std::to_string(run) + ".json", 60 + run);
    }
    write_run("other/run1.json", 4);
    write_run("other/run2.json", 5);
    // The quiet runs as one report of --repeat 3, as tickprobe writes it.
    const auto parsed = [&](const std::string& name) {
        return nlohmann::json::parse(std::ifstream(dir.file(name)));
    };
    nlohmann::json repeated = parsed("quiet/run1.json");
    repeated["repeat"] = 3;
    for (const int run : {1, 2, 3}) {
        const nlohmann::json one = parsed("quiet/run" + std::to_string(run) + ".json");
        nlohmann::json entry;
        for (const char* key : {"started_at", "duration_s", "requested_duration_s", "interrupted",
                                "interrupted_by", "paused", "stopped_at", "verdict", "cpus"}) {
            entry[key] = one.at(key);
        }
        repeated["runs"].push_back(entry);
    }
    std::filesystem::create_directories(dir.file("repeated"));
    std::ofstream(dir.file("repeated/quiet.json")) << repeated.dump();
    const struct {
        std::vector<std::string> args;
        int status;
        std::string words;
    } cases[] = {
        {{"compare", "quiet", "louder"}, 1, " worse\n"},
        {{"compare", "louder", "quiet"}, 0, " better\n"},
        {{"compare", "quiet", "quiet"}, 3, "Not judged: the same runs on both sides.\n"},
        // One run a side, or two without --min-runs 2: no judgement.
        {{"compare", "quiet/run1.json", "louder/run1.json"},
         3,
         "Not judged: too few runs to judge: 1 old and 1 new, where each side needs 3.\n"},
        {{"compare", "quiet/run1.json", "louder/run1.json"},
         3,
         "give each side at least 3 runs, as one report of them (tickprobe --repeat 3 --json "
         "FILE)"},
        // A report of --repeat is its runs.
        {{"compare", "repeated/quiet.json", "louder"}, 1, " worse\n"},
        {{"compare", "repeated", "quiet"}, 0, "Nothing is worse"},
        {{"compare", "other", "louder"}, 3, "Not judged: too few runs"},
        {{"compare", "--min-runs", "2", "other", "louder"},
         1,
         "Warning: with 2 runs a side only large changes can be seen"},
        {{"compare", "--within-runs", "quiet/run1.json", "louder/run1.json"},
         1,
         "Warning: judged within runs only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const RunResult compared =
            run_program(TICKPROBE, {.cwd = dir.path().string(), .args = c.args});
        EXPECT_EQ(compared.exit_status, c.status) << compared.out << compared.err;
        EXPECT_NE(compared.out.find("  gaps above 10 µs"), std::string::npos) << compared.out;
        EXPECT_NE(compared.out.find(c.words), std::string::npos) << compared.out;
    }
    const RunResult unwritten =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"compare", "louder", "quiet", "--json", "/dev/full"}});
    EXPECT_EQ(unwritten.exit_status, 2);
    EXPECT_EQ(unwritten.err,
              "tickprobe: cannot write /dev/full: No space left on device (errno 28, ENOSPC)\n");
    const RunResult empty = run_program(
        TICKPROBE, {.cwd = dir.path().string(), .args = {"compare", "quiet", dir.path().string()}});
    EXPECT_EQ(empty.exit_status, 2);
}

TEST(TickprobeEndToEnd, UnwritableOutputDirectoryIsRefusedBeforeMeasuring) {
    const TempDir dir;
    // Read and search stay allowed while write is taken away, so the directory can be entered but
    // no file can be created in it.
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    // As root the test drops to an unprivileged user, for whom the mode holds.
    const RunResult run = run_program(
        TICKPROBE, {.args = {"--json", dir.file("report.json")},
                    .as_user = ::geteuid() == 0 ? std::optional<unsigned>(65534) : std::nullopt});
    // Given back before the skip and the checks, so the directory is writable again on each way
    // out of the test.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    // By the shell's convention 126 means that a program could not be executed and 127 that it was
    // not found. tickprobe did not run then, so its answer is not known.
    if (run.exit_status == 126 || run.exit_status == 127) {
        GTEST_SKIP() << "cannot run the program as an unprivileged user here";
    }
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tickprobe: --json: cannot write into " + dir.path().string() +
                           ": Permission denied (errno 13, EACCES)\n");
}

// A disk whose fsync fails (EIO) may not hold the new file: the write
// fails with status 2 and its reason, and the old file stays as it was.
TEST(TickprobeEndToEnd, AFailedFlushToDiskFailsTheWriteAndKeepsTheOldFile) {
    const TempDir dir;
    // Known words, so that the check at the end can tell an untouched file from a rewritten or
    // truncated one.
    std::ofstream(dir.file("run.json")) << "the old report";
    // Options that are set already are put in front of the added one, because setting the variable
    // anew would lose them. Unset gives a null pointer, which must not go into a std::string.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // LD_PRELOAD makes the dynamic linker load this library ahead of the C library, so its
    // functions are the ones called. The failure can then be had without a broken disk.
    const RunResult run = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--duration", "0.1", "--no-trace", "--quiet", "--json", "run.json"},
                    .env = {std::string("LD_PRELOAD=") + FAIL_FSYNC,
                            // The sanitizer's runtime no longer comes first: let it be.
                            std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") +
                                ":verify_asan_link_order=0"}});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "tickprobe: cannot write run.json: Input/output error (errno 5, EIO)\n");
    std::ifstream kept(dir.file("run.json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the old report");
    // One entry in the directory: the old report. A temporary file left over from the failed write
    // would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(TickprobeEndToEnd, AFailedWriteOfAnyOutputEndsWithStatus2) {
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--json", "run.json"},
         "tickprobe: cannot write run.json: File too large (errno 27, EFBIG)\n"},
        {{"--svg", "."},
         "tickprobe: cannot write ./gaps.svg: File too large (errno 27, EFBIG)\n"
         "tickprobe: cannot write ./wakeups.svg: File too large (errno 27, EFBIG)\n"
         "tickprobe: cannot write ./gaps-heatmap.svg: File too large (errno 27, EFBIG)\n"
         "tickprobe: cannot write ./wakeups-heatmap.svg: File too large (errno 27, EFBIG)\n"},
        {{"--prometheus", "run.prom"},
         "tickprobe: cannot write run.prom: File too large (errno 27, EFBIG)\n"},
    };
    for (const auto& c : cases) {
        const TempDir dir;
        std::vector<std::string> args{"--duration", "0.1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A file-size limit below any output: every file write fails with
        // EFBIG, while the console goes to /dev/null and the one error line
        // still fits.
        const RunResult run = run_program(TICKPROBE, {.cwd = dir.path().string(),
                                                      .args = args,
                                                      .stdout_to = StdoutTo::dev_null,
                                                      .file_size_limit = 400});
        EXPECT_EQ(run.exit_status, 2) << c.args[0];
        EXPECT_EQ(run.err, c.err);
        // Nothing but the metrics' lock file, which stays as lock files do.
        if (c.args[0] == "--prometheus") std::filesystem::remove(dir.file("run.prom.lock"));
        EXPECT_TRUE(is_empty_dir(dir.path())) << c.args[0];
    }
}

TEST(TickprobeEndToEnd, HelpAndVersionPrintAndExit0) {
    const RunResult help = run_program(TICKPROBE, {.args = {"--help"}});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    // Only fragments are looked for, so the help's layout and explanations can change without
    // touching the test, while dropping one of these options from it is noticed.
    for (const char* text :
         {"--duration TIME", "--cpu N", "--interval US", "--rt", "--warp-cpus A,B", "--max-gap NS",
          "--max-wakeup NS", "--quiet", "--no-progress", "--version",
          "Exit status: 0 when every rule is met"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    const RunResult version = run_program(TICKPROBE, {.args = {"--version"}});
    EXPECT_EQ(version.exit_status, 0);
    // Compared whole, so a new version number has to be entered here as well.
    EXPECT_EQ(version.out, "tickprobe 1.0.0\n");
}

// The CPUs that the test process may run on, in ascending order. A child process inherits the
// affinity mask, so tickprobe sees the same set unless taskset narrows it. Tests pick from this
// list and not from CPU 0 upwards, as a container may allow only some of the CPUs.
std::vector<int> test_allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    // Cleared first, so the list is empty and not made of random bits if the call below fails.
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

// taskset narrows the mask to one CPU and tickprobe is asked for another. That CPU exists and was
// allowed to the test itself, so the refusal can only come from the mask.
TEST(TickprobeEndToEnd, CpuOutsideTheAffinityMaskIsRefused) {
    const std::vector<int> cpus = test_allowed_cpus();
    if (cpus.size() < 2) {
        GTEST_SKIP() << "needs two CPUs to allow one and ask for the other";
    }
    const std::string allowed = std::to_string(cpus[0]);
    const std::string other = std::to_string(cpus[1]);
    const RunResult run =
        run_program("/usr/bin/taskset",
                    {.args = {"-c", allowed, TICKPROBE, "--cpu", other, "--duration", "0.1"}});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tickprobe: --cpu: CPU " + other +
                  " does not exist or this process may not run on it (allowed: " + allowed + ")\n");
    // A pair with one allowed CPU and one that is not: the message has to name the second.
    const RunResult warp =
        run_program("/usr/bin/taskset",
                    {.args = {"-c", allowed, TICKPROBE, "--warp-cpus", allowed + "," + other}});
    EXPECT_EQ(warp.exit_status, 2);
    EXPECT_TRUE(warp.err.starts_with("tickprobe: --warp-cpus: CPU " + other)) << warp.err;
    // With one CPU allowed, the cross-CPU phase is skipped, with its reason.
    const RunResult one =
        run_program("/usr/bin/taskset", {.args = {"-c", allowed, TICKPROBE, "--duration", "0.1"}});
    EXPECT_NE(one.out.find("Cross-CPU\n  Skipped: only one CPU is allowed.\n"), std::string::npos)
        << one.out;
}

TEST(TickprobeEndToEnd, RealTimeWithoutTheRightStopsBeforeMeasuring) {
    // As root the test drops to an unprivileged user; others are one already.
    const std::optional<unsigned> user =
        ::geteuid() == 0 ? std::optional<unsigned>(65534) : std::nullopt;
    const RunResult run =
        run_program(TICKPROBE, {.args = {"--rt", "--duration", "0.1"}, .as_user = user});
    if (run.exit_status == 126 || run.exit_status == 127) {
        GTEST_SKIP() << "cannot run the program as an unprivileged user here";
    }
    // An ordinary user may have the right through RLIMIT_RTPRIO, in which case the run goes ahead
    // and ends with 0 or 1. After the drop from root there is no such excuse, and the status has
    // to be 2.
    if (run.exit_status != 2 && ::geteuid() != 0) {
        GTEST_SKIP() << "this user may run under SCHED_FIFO, so --rt is not refused";
    }
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    // Without --policy and --priority the defaults named here apply: SCHED_FIFO and 90.
    EXPECT_EQ(run.err,
              "tickprobe: --rt needs the right to run under SCHED_FIFO priority 90 "
              "(CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least 90): Operation not permitted "
              "(errno 1, EPERM)\n");
    // The priority asked for is the one checked.
    const RunResult fifty = run_program(
        TICKPROBE, {.args = {"--rt", "--policy", "rr", "--priority", "50", "--duration", "0.1"},
                    .as_user = user});
    EXPECT_EQ(fifty.err,
              "tickprobe: --rt needs the right to run under SCHED_RR priority 50 "
              "(CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least 50): Operation not permitted "
              "(errno 1, EPERM)\n");
}

// Neither out nor out/pictures exists at the start, so both levels have to be made.
TEST(TickprobeEndToEnd, SvgMakesItsDirectoryWithItsParents) {
    const TempDir dir;
    const RunResult run = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--duration", "100ms", "--no-trace", "--svg", "out/pictures"}});
    // 0 and 1 are the two verdicts; 2 would mean that the pictures could not be written.
    EXPECT_LE(run.exit_status, 1) << run.err;
    for (const char* name :
         {"gaps.svg", "wakeups.svg", "gaps-heatmap.svg", "wakeups-heatmap.svg"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "out" / "pictures" / name))
            << name;
    }
}

// The metrics' totals: afresh without an earlier file or with one of an
// older tickprobe, carried on from its own, and the console's last line says which.
// --break-on ends the run at the first gap beyond it: here a busy process
// started on the measured CPU during the run takes it from the measuring
// thread for a scheduler slice.
TEST(TickprobeEndToEnd, BreakOnStopsAtTheFirstSpikeAndSaysWhere) {
    const int cpu = test_allowed_cpus().front();
    const TempDir dir;
    pid_t busy = -1;
    const auto started = std::chrono::steady_clock::now();
    const RunResult run = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--cpus", std::to_string(cpu), "--duration", "60", "--no-trace",
                             "--no-progress", "--break-on", "500us", "--json", "run.json"},
                    .while_running = [&](pid_t) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        busy = ::fork();
                        if (busy == 0) {
                            cpu_set_t set;
                            CPU_ZERO(&set);
                            CPU_SET(cpu, &set);
                            ::sched_setaffinity(0, sizeof set, &set);
                            for (;;) {
                            }
                        }
                    }});
    if (busy > 0) {
        ::kill(busy, SIGKILL);
        ::waitpid(busy, nullptr, 0);
    }
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    EXPECT_NE(run.out.find("Stopped at a "), std::string::npos) << run.out.substr(0, 300);
    EXPECT_NE(run.out.find(" on CPU " + std::to_string(cpu) + " after "), std::string::npos);
    std::ifstream in(dir.file("run.json"));
    const nlohmann::json doc = nlohmann::json::parse(in);
    const nlohmann::json& stopped = doc.at("stopped_at");
    ASSERT_TRUE(stopped.is_object()) << doc.at("stopped_at");
    EXPECT_EQ(stopped.at("cpu"), cpu);
    EXPECT_GT(stopped.at("value_ns").get<std::uint64_t>(), 500'000U);
    EXPECT_FALSE(doc.at("interrupted").get<bool>());
    EXPECT_LT(doc.at("duration_s").get<double>(), 50.0);
}

TEST(TickprobeEndToEnd, MetricsTotalsSayWhereTheyComeFrom) {
    const TempDir dir;
    const auto run = [&] {
        return run_program(TICKPROBE, {.cwd = dir.path().string(),
                                       .args = {"--duration", "100ms", "--no-trace", "--cpus",
                                                std::to_string(test_allowed_cpus().front()),
                                                "--prometheus", "t.prom"}});
    };
    const auto last_line = [](const RunResult& r) { return split_lines(r.out).back(); };
    RunResult first = run();
    EXPECT_LE(first.exit_status, 1) << first.err;
    EXPECT_EQ(last_line(first),
              "Metrics: the counters in t.prom start afresh: there is no earlier file.");
    RunResult second = run();
    EXPECT_TRUE(last_line(second).starts_with(
        "Metrics: the counters in t.prom carry on from the totals it held, begun "))
        << last_line(second);
    std::ofstream(dir.file("t.prom"))
        << "# TYPE kestrel_tickprobe_above_1us gauge\n"
           "kestrel_tickprobe_above_1us{cpu=\"0\",phase=\"gaps\"} 3\n";
    RunResult older = run();
    EXPECT_EQ(last_line(older),
              "Metrics: the counters in t.prom start afresh: it was written by an older "
              "tickprobe, without running totals.");
    // A link is replaced, so its target's totals are not read as this file's.
    std::filesystem::rename(dir.file("t.prom"), dir.file("target.prom"));
    std::filesystem::create_symlink("target.prom", dir.file("t.prom"));
    RunResult linked = run();
    EXPECT_EQ(last_line(linked),
              "Metrics: the counters in t.prom start afresh: it is a symbolic link, which the "
              "run replaces with its own file.");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("t.prom")));
    std::filesystem::remove(dir.file("target.prom"));
    // An earlier file this user may not read says why (root reads any, so
    // the run is nobody's, in a directory it may write).
    namespace fs = std::filesystem;
    fs::permissions(dir.file("t.prom"), fs::perms::owner_write);
    fs::permissions(dir.path(), fs::perms::all);
    const RunResult unreadable = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--duration", "100ms", "--no-trace", "--cpus",
                             std::to_string(test_allowed_cpus().front()), "--prometheus", "t.prom"},
                    .as_user = ::geteuid() == 0 ? std::optional<unsigned>(65534) : std::nullopt});
    EXPECT_LE(unreadable.exit_status, 1) << unreadable.err;
    EXPECT_EQ(last_line(unreadable),
              "Metrics: the counters in t.prom start afresh: the earlier file cannot be read: "
              "Permission denied (errno 13, EACCES).");
}

// --pm-qos holds /dev/cpu_dma_latency open while it measures, and closes
// it before it ends, which releases the request: the host is as it was.
TEST(TickprobeEndToEnd, PmQosHoldsTheLatencyFileOpenForTheRunAlone) {
    if (::geteuid() != 0 || ::access("/dev/cpu_dma_latency", W_OK) != 0) {
        GTEST_SKIP() << "needs root and /dev/cpu_dma_latency";
    }
    const auto holds = [](pid_t pid) {
        std::error_code error;
        const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
        for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
            if (std::filesystem::read_symlink(fd.path(), error) == "/dev/cpu_dma_latency") {
                return true;
            }
        }
        return false;
    };
    const TempDir dir;
    bool held = false;
    const RunResult run = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--pm-qos", "--duration", "1", "--no-trace", "--json", "run.json"},
                    .while_running = [&](pid_t pid) {
                        for (int i = 0; i < 400 && !held; ++i) {
                            held = holds(pid);
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        }
                    }});
    EXPECT_LE(run.exit_status, 1) << run.err;
    EXPECT_TRUE(held) << "the file was never seen open";
    std::ifstream in(dir.file("run.json"));
    const nlohmann::json doc = nlohmann::json::parse(in);
    EXPECT_TRUE(doc.at("pm_qos").get<bool>());
    EXPECT_EQ(doc.at("pm_qos_latency_us"), 0);
    EXPECT_NE(run.out.find(", /dev/cpu_dma_latency held at 0 (--pm-qos)"), std::string::npos);
    // --latency holds its own target, and the report says which.
    const RunResult latency = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(),
         .args = {"--latency", "50", "--duration", "0.2", "--no-trace", "--json", "latency.json"}});
    EXPECT_LE(latency.exit_status, 1) << latency.err;
    std::ifstream latency_in(dir.file("latency.json"));
    EXPECT_EQ(nlohmann::json::parse(latency_in).at("pm_qos_latency_us"), 50);
    EXPECT_NE(latency.out.find(", /dev/cpu_dma_latency held at 50 µs (--latency)"),
              std::string::npos);
}

TEST(TickprobeEndToEnd, ColourAndProgressOnlyOnATerminal) {
    const struct {
        std::vector<std::string> env;
        bool colour;
    } terminals[] = {
        {{"TERM=xterm", "NO_COLOR"}, true},  {{"TERM=xterm", "NO_COLOR=1"}, false},
        {{"TERM=xterm", "NO_COLOR="}, true},  // set but empty: no-color.org says colour
        {{"TERM=dumb", "NO_COLOR"}, false},  {{"TERM", "NO_COLOR"}, false},
    };
    for (const auto& t : terminals) {
        const RunResult run = run_program(TICKPROBE, {.args = {"--duration", "0.1", "--quiet"},
                                                      .env = t.env,
                                                      .stdout_to = StdoutTo::terminal});
        EXPECT_NE(run.terminal.find(t.colour ? "\033[1mVerdict\033[0m: " : "Verdict: "),
                  std::string::npos)
            << t.env[0] << " " << t.env[1] << ": " << run.terminal;
        if (!t.colour) {
            EXPECT_EQ(run.terminal.find('\033'), std::string::npos) << t.env[0] << " " << t.env[1];
        }
    }

    const RunResult progress = run_program(TICKPROBE, {.args = {"--duration", "0.3", "--quiet"},
                                                       .env = {"TERM=xterm"},
                                                       .stderr_to_terminal = true});
    EXPECT_NE(progress.terminal.find("\r\033[Kgaps: "), std::string::npos) << progress.terminal;
    EXPECT_NE(progress.terminal.find("\r\033[Kwake-ups: "), std::string::npos);
    EXPECT_TRUE(progress.terminal.ends_with("\r\033[K")) << progress.terminal;  // erased
    // Repeated runs: the line says which run it is in.
    const RunResult repeated =
        run_program(TICKPROBE, {.args = {"--repeat", "2", "--duration", "0.3", "--quiet"},
                                .env = {"TERM=xterm"},
                                .stderr_to_terminal = true});
    EXPECT_NE(repeated.terminal.find("\r\033[Krun 2 of 2, gaps: "), std::string::npos)
        << repeated.terminal;
    // TERM=dumb: the line is redrawn with carriage returns and blanks alone.
    const RunResult dumb = run_program(TICKPROBE, {.args = {"--duration", "0.3", "--quiet"},
                                                   .env = {"TERM=dumb"},
                                                   .stderr_to_terminal = true});
    EXPECT_NE(dumb.terminal.find("\rgaps: "), std::string::npos) << dumb.terminal;
    EXPECT_EQ(dumb.terminal.find('\033'), std::string::npos) << dumb.terminal;
    EXPECT_TRUE(dumb.terminal.ends_with(" \r")) << dumb.terminal;
    const RunResult none = run_program(
        TICKPROBE,
        {.args = {"--duration", "0.1", "--quiet", "--no-progress"}, .stderr_to_terminal = true});
    EXPECT_EQ(none.terminal, "");
}

// The measuring succeeds and only its report is lost, so the error status has to take the place of
// the 0 or 1 of the verdict.
TEST(TickprobeEndToEnd, UnwritableStandardOutputEndsWithStatus2) {
    const RunResult run =
        run_program(TICKPROBE, {.args = {"--duration", "0.1"}, .stdout_to = StdoutTo::dev_full});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err,
              "tickprobe: cannot write standard output: No space left on device (errno 28, "
              "ENOSPC)\n");
}

// With a document on standard output the console report goes to standard
// error: lost there, the status says so (2), whatever the verdict or the
// comparison; the document itself is whole.
TEST(TickprobeEndToEnd, AConsoleReportLostOnAFullStandardErrorEndsWithStatus2) {
    const TempDir dir;
    // With sh -c, the first argument after the command becomes $0, which is how the path of the
    // program gets into the script without quoting. The second command first measures silently to
    // make a.json and then compares it with itself, so both modes that can put a document on
    // standard output are covered.
    for (const std::string command :
         {"exec \"$0\" --duration 0.1 --no-trace --json - 2>/dev/full",
          "\"$0\" --duration 0.1 --no-trace --json a.json >/dev/null 2>&1; "
          "exec \"$0\" compare a.json a.json --json - 2>/dev/full"}) {
        SCOPED_TRACE(command);
        const RunResult run = run_program(
            "/bin/sh", {.cwd = dir.path().string(), .args = {"-c", command, TICKPROBE}});
        EXPECT_EQ(run.exit_status, 2);
        // The document still has to parse as a whole, so losing the console report must not cut it
        // short.
        EXPECT_TRUE(nlohmann::json::parse(run.out, nullptr, false).is_object()) << run.out;
    }
}

}  // namespace
}  // namespace tickprobe

namespace tickprobe {
namespace {

// Throws on a file that is missing or no JSON, which GoogleTest reports as a failure. Callers
// check the exit status first, so the reason for a failed run is shown before that.
nlohmann::json read_json(const std::string& path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// A number of a process's status ("VmLck:", "Threads:"), or none once it is gone.
std::optional<std::uint64_t> status_number(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name)) return std::stoull(line.substr(name.size()));
    }
    return std::nullopt;
}

// The kB of a process's memory that is locked (VmLck), or none once it is gone.
std::optional<std::uint64_t> locked_kib(pid_t pid) { return status_number(pid, "VmLck:"); }

// What --rt says it locks beyond what is mapped at its start is enough, and
// not much more: on one CPU and on every allowed one (up to 15), what a run
// locks after its first moments stays within what its check asks
// RLIMIT_MEMLOCK for, and the check asks at most 1.25 times that.
TEST(TickprobeEndToEnd, RealTimeLocksNoMoreThanItsCheckAsksFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give nobody CAP_SYS_NICE alone";
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's mlockall locks nothing";
#endif
    const ReachableCopy tickprobe(TICKPROBE);
    std::vector<int> all = test_allowed_cpus();
    all.resize(std::min<std::size_t>(all.size(), 15));
    // One CPU, every CPU, and one CPU's runs of --repeat, which are kept
    // until the report: as many as make their records count.
    const struct {
        std::vector<int> cpus;
        const char* duration;
        const char* repeat;
    } shapes[] = {{{all.front()}, "1", "1"}, {all, "1", "1"}, {{all.front()}, "0.1", "60"}};
    for (const auto& [cpus, duration, repeat] : shapes) {
        std::string list;
        for (const int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);
        SCOPED_TRACE("CPUs " + list + ", --repeat " + repeat);
        const std::vector<std::string> args{
            tickprobe.path(), "--rt",       "--cpus",  list,       "--duration", duration,
            "--no-progress",  "--no-trace", "--quiet", "--repeat", repeat};
        // As root, nothing refuses: the locked memory, from its first moments to its end.
        // The lock adds each mapping in turn, and a look while it does sees
        // part of it: its first moments are the first look that finds every
        // mapping locked but the few that never are (the vDSO's), as few
        // as any look of the run found.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> looks;  // locked, mapped
        const RunResult run = run_program(
            args.front(), {.args = {args.begin() + 1, args.end()}, .while_running = [&](pid_t pid) {
                               for (auto kib = locked_kib(pid); kib; kib = locked_kib(pid)) {
                                   const auto mapped = status_number(pid, "VmSize:");
                                   if (*kib > 0 && mapped && *mapped >= *kib)
                                       looks.emplace_back(*kib, *mapped);
                                   std::this_thread::sleep_for(std::chrono::microseconds(500));
                               }
                           }});
        std::uint64_t unlocked = std::numeric_limits<std::uint64_t>::max();
        for (const auto& [locked, mapped] : looks) unlocked = std::min(unlocked, mapped - locked);
        std::uint64_t first = 0;
        std::uint64_t most = 0;
        for (const auto& [locked, mapped] : looks) {
            if (first == 0 && mapped - locked == unlocked) first = locked;
            if (first != 0) most = std::max(most, locked);
        }
        ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
        ASSERT_GT(first, 0U) << "the run was never seen locked";
        // What the check asks for, in whole MiB, from its refusal as nobody
        // under a limit just above what the run locks at first.
        const RunResult refused = run_program(
            "/usr/bin/prlimit", {.args = as_nobody_locking((first + 256) << 10U, args)});
        const std::size_t at = refused.err.find(" MiB more (the stacks of");
        if (at == std::string::npos) GTEST_SKIP() << "no refusal to read: " << refused.err;
        const std::uint64_t asked_kib =
            std::stoull(refused.err.substr(refused.err.rfind(' ', at - 1) + 1)) * 1024;
        EXPECT_LE(most - first, asked_kib + 1024) << most << " kB locked, " << first << " at first";
        // And it asks for little more: within 1.25 times, and the MiB it is
        // rounded up to, and the stack of the cross-CPU phase's partner, which
        // on a loaded machine may come and go between two reads.
        EXPECT_LE(static_cast<double>(asked_kib),
                  1.25 * static_cast<double>(most - first) + 1024 + 512)
            << asked_kib << " kB asked, " << most - first << " locked";
    }
}

// -m locks memory for the measuring only, as --rt does: by the time an
// output is being written, nothing is locked.
TEST(TickprobeEndToEnd, MemoryLockedByMlockIsReleasedBeforeTheOutputsAreWritten) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's mlockall locks nothing";
#endif
    // The report goes to a FIFO of one page, which holds its writing up
    // until the test reads it: the lock is seen while the output is
    // written, however long the test's own thread waits to run.
    const TempDir dir;
    const std::string fifo = dir.file("run.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int pipe = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pipe, 0);
    ::fcntl(pipe, F_SETPIPE_SZ, 4096);
    std::uint64_t while_measuring = 0;
    std::optional<std::uint64_t> at_writing;
    std::string report;
    const RunResult run = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"-m", "--duration", "1", "--no-trace", "--quiet", "--json", fifo},
                    .while_running = [&](pid_t pid) {
                        pollfd ready{pipe, POLLIN, 0};
                        for (auto kib = locked_kib(pid); kib && !at_writing;
                             kib = locked_kib(pid)) {
                            while_measuring = std::max(while_measuring, *kib);
                            // Read again once the writing began: the one above may be older.
                            if (::poll(&ready, 1, 1) == 1 && (ready.revents & POLLIN) != 0) {
                                at_writing = locked_kib(pid);
                            }
                        }
                        std::array<char, 4096> buffer{};
                        while (at_writing) {  // to the writer's end
                            const ssize_t n = ::read(pipe, buffer.data(), buffer.size());
                            if (n == 0) break;
                            if (n > 0) report.append(buffer.data(), static_cast<std::size_t>(n));
                            if (n < 0 && errno != EAGAIN) break;
                            if (n < 0) ::poll(&ready, 1, 10);
                        }
                    }});
    ::close(pipe);
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
    if (while_measuring == 0) GTEST_SKIP() << "-m could not lock memory here: " << run.err;
    ASSERT_TRUE(at_writing.has_value()) << "the output was never seen being written";
    EXPECT_EQ(*at_writing, 0U);
    EXPECT_TRUE(report.ends_with("}\n")) << "the report was not read whole";
}

TEST(SeveralCpus, EachHasItsRowAndItsEntry) {
    const std::vector<int> cpus = test_allowed_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    const TempDir dir;
    const std::string list = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
    const RunResult run =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--cpus", list, "--duration", "1", "--json", "run.json"}});
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
    const auto report = read_json(dir.file("run.json"));
    // An ASSERT, as the loop below takes both entries by index.
    ASSERT_EQ(report.at("cpus").size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& cpu = report.at("cpus").at(i);
        // The entries are expected in the order in which --cpus named the CPUs.
        EXPECT_EQ(cpu.at("cpu"), cpus[i]);
        EXPECT_GT(cpu.at("gaps").at("count").get<std::uint64_t>(), 0U);
        // The line break, the indent and the blank after the number make this the start of a row,
        // so CPU 1 is not found in the row of CPU 11.
        EXPECT_NE(run.out.find("\n  " + std::to_string(cpus[i]) + " "), std::string::npos)
            << run.out;  // its row in the table
    }
    // The report's verdict covers the CPUs together and has to say the same as the exit status.
    EXPECT_EQ(report.at("verdict").at("ok").get<bool>(), run.exit_status == 0);
    EXPECT_NE(run.out.find("\nCPUs\n"), std::string::npos);
    EXPECT_NE(run.out.find("quietest: "), std::string::npos);
}

// A histogram file read as a cyclictest plotting script reads it: the lines
// without '#' as columns, the summary lines by their names.
struct Histfile {
    std::vector<std::vector<std::uint64_t>> rows;
    std::map<std::string, std::vector<std::uint64_t>> summary;
};

Histfile read_histfile(const std::string& path) {
    Histfile out;
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        const std::size_t colon = line.find(':');
        std::vector<std::uint64_t> numbers;
        std::istringstream fields(line.substr(colon == std::string::npos ? 0 : colon + 1));
        for (std::uint64_t n = 0; fields >> n;) numbers.push_back(n);
        if (!line.starts_with("#")) {
            out.rows.push_back(numbers);
        } else if (colon != std::string::npos) {
            out.summary[line.substr(2, colon - 2)] = numbers;
        }
    }
    return out;
}

// The histogram files held to the JSON's figures of the same run.
TEST(SeveralCpus, TheHistogramFilesHoldTheWakeUpsAndGapsOfTheJson) {
    const std::vector<int> cpus = test_allowed_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    const TempDir dir;
    const RunResult run = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(),
         .args = {"--cpus", std::to_string(cpus[0]) + "," + std::to_string(cpus[1]), "-D", "0.4",
                  "-i", "200", "--no-trace", "--histfile", "h.txt", "--histogram", "150",
                  "--gap-histfile", "g.txt", "--json", "run.json"}});
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
    const auto [rows, summary] = read_histfile(dir.file("h.txt"));
    ASSERT_EQ(rows.size(), 150U);
    const auto report = read_json(dir.file("run.json"));
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE("column " + std::to_string(c + 1));
        const auto& w = report.at("cpus").at(c).at("wakeups");
        std::uint64_t total = 0;
        for (std::size_t us = 0; us < rows.size(); ++us) {
            ASSERT_EQ(rows[us].size(), 3U);
            EXPECT_EQ(rows[us][0], us);
            total += rows[us][c + 1];
            // Between the JSON's buckets that lie within this µs and those that meet it.
            std::uint64_t within = 0;
            std::uint64_t meeting = 0;
            for (const auto& b : w.at("histogram").at("buckets")) {
                const auto lower = b.at("lower_ns").get<std::uint64_t>();
                const auto upper = b.at("upper_ns").get<std::uint64_t>();
                const auto count = b.at("count").get<std::uint64_t>();
                within += lower >= us * 1000 && upper <= (us + 1) * 1000 ? count : 0;
                meeting += lower < (us + 1) * 1000 && upper > us * 1000 ? count : 0;
            }
            EXPECT_GE(rows[us][c + 1], within) << us << " µs";
            EXPECT_LE(rows[us][c + 1], meeting) << us << " µs";
        }
        EXPECT_EQ(summary.at("Total").at(c), total);
        EXPECT_EQ(total + summary.at("Histogram Overflows").at(c),
                  w.at("count").get<std::uint64_t>());
        EXPECT_EQ(summary.at("Min Latencies").at(c), w.at("min_ns").get<std::uint64_t>() / 1000);
        EXPECT_EQ(summary.at("Max Latencies").at(c), w.at("max_ns").get<std::uint64_t>() / 1000);
        EXPECT_EQ(summary.at("CPUs").at(c), static_cast<std::uint64_t>(cpus[c]));
    }
    // The gaps' file: the JSON's buckets, each on the line of its lower bound.
    const Histfile gaps = read_histfile(dir.file("g.txt"));
    for (std::size_t c = 0; c < 2; ++c) {
        SCOPED_TRACE("gaps, column " + std::to_string(c + 1));
        const auto& g = report.at("cpus").at(c).at("gaps");
        std::map<std::uint64_t, std::uint64_t> shown;
        for (const auto& row : gaps.rows) {
            ASSERT_EQ(row.size(), 3U);
            if (row[c + 1] > 0) shown[row[0]] = row[c + 1];
        }
        std::map<std::uint64_t, std::uint64_t> in_json;
        for (const auto& b : g.at("histogram").at("buckets")) {
            in_json[b.at("lower_ns").get<std::uint64_t>()] = b.at("count").get<std::uint64_t>();
        }
        EXPECT_EQ(shown, in_json);
        EXPECT_EQ(gaps.summary.at("Total").at(c), g.at("count").get<std::uint64_t>());
        EXPECT_EQ(gaps.summary.at("Min Gaps").at(c), g.at("min_ns").get<std::uint64_t>());
        EXPECT_EQ(gaps.summary.at("Max Gaps").at(c), g.at("max_ns").get<std::uint64_t>());
    }
    // --histogram alone prints the file on standard output, the console on standard error.
    const RunResult printed =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--cpu", std::to_string(cpus[0]), "-D", "0.1",
                                         "--no-trace", "--histogram", "3", "-q"}});
    ASSERT_TRUE(printed.exit_status == 0 || printed.exit_status == 1) << printed.err;
    EXPECT_TRUE(printed.out.starts_with("# Histogram\n000000 ")) << printed.out;
    EXPECT_NE(printed.out.find("\n000002 "), std::string::npos) << printed.out;
    EXPECT_EQ(printed.out.find("\n000003 "), std::string::npos) << printed.out;
    EXPECT_NE(printed.err.find("Verdict: "), std::string::npos) << printed.err;
}

// taskset leaves one CPU of at least two. "all" must then mean that one and not every CPU of the
// host, and asking for another by its number must be refused.
TEST(SeveralCpus, AllMeansTheAllowedOnesAndOthersAreRefused) {
    const std::vector<int> cpus = test_allowed_cpus();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
    const TempDir dir;
    const std::string one = std::to_string(cpus[0]);
    const RunResult all =
        run_program("/usr/bin/taskset", {.cwd = dir.path().string(),
                                         .args = {"-c", one, TICKPROBE, "--cpus", "all",
                                                  "--duration", "0.2", "--json", "run.json"}});
    ASSERT_TRUE(all.exit_status == 0 || all.exit_status == 1) << all.err;
    const auto report = read_json(dir.file("run.json"));
    ASSERT_EQ(report.at("cpus").size(), 1U);
    EXPECT_EQ(report.at("cpus").at(0).at("cpu"), cpus[0]);
    // One CPU of the list is allowed and one is not. The whole run is refused, and the message
    // names the one outside.
    const RunResult outside = run_program(
        "/usr/bin/taskset",
        {.args = {"-c", one, TICKPROBE, "--cpus", one + "," + std::to_string(cpus[1])}});
    EXPECT_EQ(outside.exit_status, 2);
    EXPECT_EQ(outside.out, "");
    EXPECT_EQ(outside.err, "tickprobe: --cpus: CPU " + std::to_string(cpus[1]) +
                               " is outside this process's affinity (allowed: " + one + ")\n");
}

TEST(Compare, AFileThatIsNoReportEndsWithStatus2AndItsName) {
    const TempDir dir;
    std::ofstream(dir.file("empty.json")).flush();
    ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"compare", "empty.json", "empty.json"}, "tickprobe: empty.json: empty\n"},
        {{"compare", "missing.json", "empty.json"},
         "tickprobe: missing.json: No such file or directory (errno 2, ENOENT)\n"},
        {{"compare", "-", "-"},
         "tickprobe: compare: OLD and NEW cannot both be standard input (-)\n"},
        {{"compare", "."}, "tickprobe: NEW is required (see tickprobe compare --help)\n"},
        // A device is read to the bound and no further.
        {{"compare", "/dev/zero", "empty.json"},
         "tickprobe: /dev/zero: larger than the 64 MiB that compare and render read\n"},
        // A pipe named twice could be read only once: refused, not waited on.
        {{"compare", "pipe", "pipe"},
         "tickprobe: compare: OLD and NEW name the same pipe or device, which can be read only "
         "once; give one of them a file\n"},
    };
    for (const auto& c : cases) {
        const RunResult run = run_program(TICKPROBE, {.cwd = dir.path().string(), .args = c.args});
        EXPECT_EQ(run.exit_status, 2) << c.err;
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
    }
}

// render draws the versions the page can, and says why not otherwise. It
// reads a report through the reader compare uses: a broken member, or a
// report of --repeat whose runs are missing, empty or of other CPUs, ends
// both with status 2 and a line that names it, never with an abort or a
// page drawn from a value out of its range.
TEST(Render, AFileThatIsNoReportOfThisVersionEndsWithStatus2AndSaysWhy) {
    const TempDir dir;
    const nlohmann::json report = nlohmann::json::parse(std::ifstream(GOLDEN_DIR "/report.json"));
    const auto broken = [&](const std::string& name,
                            const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json doc = report;
        edit(doc);
        std::ofstream(dir.file(name)) << doc.dump();
    };
    std::ofstream(dir.file("empty.json")).flush();
    broken("old.json", [](nlohmann::json& d) {
        with_wakeup_setup_per_cpu(d);
        d["schema_version"] = 5;
    });
    broken("rule.json",
           [](nlohmann::json& d) { d["cpus"][0]["verdict"]["rules"][0]["id"] = "bogus"; });
    broken("huge.json",
           [](nlohmann::json& d) { d["cpus"][0]["gaps"]["count"] = 1.180591620717411e21; });
    broken("negative.json", [](nlohmann::json& d) { d["cpus"][0]["gaps"]["count"] = -5; });
    broken("detail.json", [](nlohmann::json& d) { d["detail_cpu"] = 99; });
    broken("none.json", [](nlohmann::json& d) { d["cpus"] = nlohmann::json::array(); });
    broken("page.json", [](nlohmann::json& d) {
        d["cpus"][0]["causes"]["largest_gaps"][0]["gap_ns"] = -7;  // drawn by the page alone
    });
    std::ofstream(dir.file("padded.json")) << report.dump() << std::string(65U << 20U, ' ');
    // A report of two runs made from one of two CPUs, then broken in its runs.
    nlohmann::json repeated = nlohmann::json::parse(std::ifstream(GOLDEN_DIR "/report_cpus.json"));
    nlohmann::json one = {{"started_at", repeated["started_at"]},
                          {"duration_s", repeated["duration_s"]},
                          {"requested_duration_s", repeated["requested_duration_s"]},
                          {"interrupted", false},
                          {"interrupted_by", nullptr},
                          {"paused", 0},
                          {"stopped_at", nullptr},
                          {"verdict", repeated["verdict"]},
                          {"cpus", repeated["cpus"]}};
    repeated["repeat"] = 2;
    repeated["runs"] = {one, one};
    const auto broken_runs = [&](const std::string& name,
                                 const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json doc = repeated;
        edit(doc);
        std::ofstream(dir.file(name)) << doc.dump();
    };
    broken_runs("runs.json", [](nlohmann::json&) {});
    broken_runs("runs_empty.json", [](nlohmann::json& d) { d["runs"] = nlohmann::json::array(); });
    broken_runs("runs_object.json",
                [](nlohmann::json& d) { d["runs"] = nlohmann::json::object(); });
    broken_runs("runs_null.json", [](nlohmann::json& d) { d["runs"] = nullptr; });
    broken_runs("runs_relabelled.json", [](nlohmann::json& d) {
        d["runs"][1]["cpus"][0]["cpu"] = 12;
        d["runs"][1]["cpus"][1]["cpu"] = 13;
    });
    broken_runs("runs_cut.json", [](nlohmann::json& d) { d["runs"][1]["cpus"].erase(1); });
    const RunResult whole = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(), .args = {"render", "runs.json", "--html", "r.html"}});
    EXPECT_EQ(whole.exit_status, 0) << whole.err;
    const struct {
        std::string file;
        std::string err;
        bool compare_refuses;  // compare too, which reads every version
    } cases[] = {
        {"empty.json", "empty.json: empty", true},
        {"old.json",
         "old.json: a report of schema version 5; render draws versions 6 to " +
             std::to_string(kJsonSchemaVersion) +
             " only: measure "
             "again with --html",
         false},
        {"rule.json", "rule.json: cpus[0].verdict.rules[0].id 'bogus' is no rule of tickprobe",
         true},
        {"huge.json", "huge.json: cpus[0].gaps.count is not a whole number", true},
        {"negative.json", "negative.json: cpus[0].gaps.count is not a whole number", true},
        {"detail.json", "detail.json: detail_cpu 99 is none of the CPUs measured", true},
        {"none.json", "none.json: cpus is empty", true},
        {"page.json", "page.json: cpus[0].causes.largest_gaps[0].gap_ns is not a whole number",
         true},
        {"padded.json", "padded.json: larger than the 64 MiB that compare and render read", true},
        {"missing.json", "missing.json: No such file or directory (errno 2, ENOENT)", true},
        {"runs_empty.json", "runs_empty.json: runs is empty", true},
        {"runs_object.json", "runs_object.json: runs is not a list", true},
        {"runs_null.json", "runs_null.json: runs is not a list", true},
        {"runs_relabelled.json",
         "runs_relabelled.json: runs[1] measured CPU 12-13, not the report's CPU 3,11", true},
        {"runs_cut.json", "runs_cut.json: runs[1] measured CPU 3, not the report's CPU 3,11", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const RunResult run = run_program(
            TICKPROBE,
            {.cwd = dir.path().string(), .args = {"render", c.file, "--html", "out.html"}});
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.err, "tickprobe: " + c.err + "\n");
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.html")));
        if (!c.compare_refuses) continue;
        const RunResult compared = run_program(
            TICKPROBE, {.cwd = dir.path().string(), .args = {"compare", c.file, c.file}});
        EXPECT_EQ(compared.exit_status, 2);
        EXPECT_EQ(compared.err, run.err);
    }
    const RunResult usage =
        run_program(TICKPROBE, {.cwd = dir.path().string(), .args = {"render", "old.json"}});
    EXPECT_EQ(usage.err, "tickprobe: --html is required (see tickprobe render --help)\n");
}

// A counted cause counts its counter's events over the whole phase, which
// may be more than the long gaps (switches that made shorter gaps): such a
// report is read by render and compare; a traced cause's count is its gaps,
// and more than the table's is refused.
TEST(Render, ACountedCauseMayCountMoreEventsThanTheLongGaps) {
    const TempDir dir;
    nlohmann::json counted =
        nlohmann::json::parse(std::ifstream(GOLDEN_DIR "/report_counted.json"));
    nlohmann::json& table = counted["cpus"][0]["causes"]["gaps"][1];
    for (nlohmann::json& cause : table["causes"]) {
        if (cause["evidence"] != "counted" || !cause["share"].is_null()) {
            cause["count"] = table["gaps"].get<std::uint64_t>() + 30;
        }
    }
    std::ofstream(dir.file("counted.json")) << counted.dump();
    nlohmann::json traced = nlohmann::json::parse(std::ifstream(GOLDEN_DIR "/report.json"));
    nlohmann::json& long_gaps = traced["cpus"][0]["causes"]["gaps"][1];
    long_gaps["causes"][0]["count"] = long_gaps["gaps"].get<std::uint64_t>() + 1;
    std::ofstream(dir.file("traced.json")) << traced.dump();
    const RunResult drawn = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(), .args = {"render", "counted.json", "--html", "c.html"}});
    EXPECT_EQ(drawn.exit_status, 0) << drawn.err;
    const RunResult compared = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(), .args = {"compare", "counted.json", "counted.json"}});
    EXPECT_EQ(compared.exit_status, 3) << compared.err;
    const RunResult refused = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(), .args = {"render", "traced.json", "--html", "t.html"}});
    EXPECT_EQ(refused.exit_status, 2);
    EXPECT_NE(refused.err.find("count is"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("the table's gaps at most"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace tickprobe

namespace tickprobe_settings_e2e {

// Whether process `pid` holds /dev/cpu_dma_latency open; nothing once it is gone.
std::optional<bool> holds_latency_file(pid_t pid) {
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    bool held = false;
    bool any = false;
    for (const auto& fd : std::filesystem::directory_iterator(fds, error)) {
        any = true;
        if (std::filesystem::read_symlink(fd.path(), error) == "/dev/cpu_dma_latency") held = true;
    }
    return any ? std::optional(held) : std::nullopt;
}

// --pm-qos holds the latency target through the measuring only: by the time
// an output is being written, the file is closed.
TEST(Settings, PmQosIsReleasedBeforeTheOutputsAreWritten) {
    if (::access("/dev/cpu_dma_latency", W_OK) != 0) {
        GTEST_SKIP() << "/dev/cpu_dma_latency cannot be written here (root)";
    }
    const TempDir dir;
    bool held_while_measuring = false;
    std::optional<bool> held_at_writing;
    const RunResult run = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(),
         .args = {"--duration", "1", "--no-trace", "--quiet", "--pm-qos", "--json", "run.json"},
         .while_running = [&](pid_t pid) {
             for (;;) {
                 const std::optional<bool> held = holds_latency_file(pid);
                 if (!held) return;
                 if (*held) held_while_measuring = true;
                 if (!std::filesystem::is_empty(dir.path())) {  // the output, or its temporary
                     held_at_writing = held;
                     return;
                 }
                 std::this_thread::sleep_for(std::chrono::microseconds(200));
             }
         }});
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
    EXPECT_TRUE(held_while_measuring);
    if (held_at_writing) {
        EXPECT_FALSE(*held_at_writing);
    }
}

// The host's files faked in a private mount namespace of the test, never
// the machine's own: CPU slots that are not online and a command line that
// isolates CPU 0 with managed_irq alone. The checklist names no CPU that
// is not online and isolates no housekeeping CPU.
TEST(Settings, AFakedHostGetsAChecklistThatIsSafeToPaste) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 ||
        std::system("unshare --mount true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root and unshare --mount for a private mount namespace";
    }
    const TempDir dir;
    std::ofstream(dir.file("possible")) << "0-1023\n";
    std::ofstream(dir.file("cmdline")) << "root=/dev/vda ro quiet isolcpus=managed_irq,0\n";
    const std::string script =
        "mount --bind possible /sys/devices/system/cpu/possible && "
        "mount --bind cmdline /proc/cmdline && exec \"$0\" \"$@\"";
    const RunResult run =
        run_program("/usr/bin/unshare",
                    {.cwd = dir.path().string(),
                     .args = {"--mount", "--propagation", "private", "sh", "-c", script, TICKPROBE,
                              "--duration", "0.1", "--no-trace", "--quiet", "--json", "run.json"}});
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
    const nlohmann::json settings =
        nlohmann::json::parse(std::ifstream(dir.file("run.json"))).at("settings");
    EXPECT_EQ(settings.at("current_cmdline"), "root=/dev/vda ro quiet isolcpus=managed_irq,0");
    const std::vector<std::string> notes = settings.at("housekeeping").at("notes");
    EXPECT_TRUE(std::ranges::any_of(notes, [](const std::string& n) {
        return n.find("-1023 can be plugged in but are offline: no list names them") !=
               std::string::npos;
    })) << settings.at("housekeeping").dump();
    const std::vector<int> housekeeping = settings.at("housekeeping").at("cpus");
    EXPECT_EQ(std::ranges::find(housekeeping, 0), housekeeping.end());
    for (const std::string parameter : settings.at("parameters")) {
        EXPECT_EQ(parameter.find("1023"), std::string::npos) << parameter;
    }
}

// A run's checklist and `tickprobe settings` come from the same code: on
// the same host and CPU they show the same rows, alike but where a row
// needs the run ("measure to know").
TEST(Settings, ARunAndTheSettingsModeShowTheSameRows) {
    const TempDir dir;
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = static_cast<int>(cpus) - 1;
    while (cpu > 0 && CPU_ISSET(cpu, &allowed) == 0) --cpu;
    const std::string listed = std::to_string(cpu);
    const RunResult run =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--duration", "0.2", "--no-trace", "--quiet", "--cpus",
                                         listed, "--json", "run.json"}});
    ASSERT_TRUE(run.exit_status == 0 || run.exit_status == 1) << run.err;
    const RunResult alone =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"settings", "--cpus", listed, "--json", "settings.json"}});
    ASSERT_EQ(alone.exit_status, 0) << alone.err;
    EXPECT_NE(alone.out.find("for CPU " + listed + ", without measuring"), std::string::npos);
    const auto rows = [&](const std::string& name) {
        const auto doc = nlohmann::json::parse(std::ifstream(dir.file(name)));
        return doc.at("settings").at("rows");
    };
    const nlohmann::json measured = rows("run.json");
    const nlohmann::json unmeasured = rows("settings.json");
    ASSERT_EQ(measured.size(), unmeasured.size());
    for (std::size_t i = 0; i < measured.size(); ++i) {
        const nlohmann::json& a = measured[i];
        const nlohmann::json& b = unmeasured[i];
        SCOPED_TRACE(a.at("id").get<std::string>());
        EXPECT_EQ(a.at("id"), b.at("id"));
        EXPECT_EQ(a.at("recommended"), b.at("recommended"));
        if (b.at("current") == "measure to know") {
            EXPECT_TRUE(b.at("met").is_null());
            continue;
        }
        EXPECT_EQ(a.at("current"), b.at("current"));
        EXPECT_EQ(a.at("cannot"), b.at("cannot"));
    }
}

}  // namespace tickprobe_settings_e2e
