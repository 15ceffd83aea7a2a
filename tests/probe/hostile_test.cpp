// tickprobe against what users and hosts feed it: targets that are no
// regular file, standard output as an output, helper threads and the
// measured CPU, a failed output among others, host text with control bytes
// and invalid UTF-8, and SIGINT, SIGTERM or SIGHUP in the middle of a run.
#include "common/text.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/report/json_report.hpp"
#include "tests/golden.hpp"
#include "tests/run_program.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tickprobe {
namespace {

using nlohmann::json;

TEST(HostileTargets, DevicesFifosAndStandardStreamsAreWrittenInPlace) {
    const TempDir dir;
    // A FIFO, read by a thread of the test while tickprobe writes it.
    const std::string fifo = dir.file("metrics.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string from_fifo;
    std::thread reader([&] { from_fifo = read_file(fifo); });
    const RunResult run =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--duration", "0.1", "--quiet", "--json", "/dev/null",
                                         "--prometheus", fifo, "--svg", "."}});
    reader.join();
    EXPECT_LE(run.exit_status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    struct stat null_device {};
    ASSERT_EQ(::stat("/dev/null", &null_device), 0);
    EXPECT_TRUE(S_ISCHR(null_device.st_mode)) << "/dev/null was replaced";
    struct stat still_fifo {};
    ASSERT_EQ(::lstat(fifo.c_str(), &still_fifo), 0);
    EXPECT_TRUE(S_ISFIFO(still_fifo.st_mode));
    EXPECT_NE(from_fifo.find("\nkestrel_tickprobe_verdict_ok "), std::string::npos) << from_fifo;

    // /dev/stderr is this process's descriptor 2, whatever it is.
    const RunResult to_stderr = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--duration", "0.1", "--quiet", "--prometheus", "/dev/stderr"}});
    EXPECT_LE(to_stderr.exit_status, 1);
    EXPECT_TRUE(to_stderr.err.starts_with("# HELP kestrel_tickprobe_info ")) << to_stderr.err;
    struct stat link {};
    ASSERT_EQ(::lstat("/dev/stderr", &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode)) << "/dev/stderr was replaced";
}

// A FIFO that no process reads is opened without blocking: that output
// fails at once, named, and every other output is written.
TEST(HostileTargets, AFifoWithNoReaderHoldsUpNoOtherOutput) {
    const TempDir dir;
    const std::string fifo = dir.file("unread.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const char* option : {"--json", "--histfile", "--prometheus"}) {
        SCOPED_TRACE(option);
        std::vector<std::string> args{"--duration", "0.1",    "--quiet", option,
                                      fifo,         "--html", "run.html"};
        if (std::string(option) != "--json") args.insert(args.end(), {"--json", "run.json"});
        const RunResult run = run_program(TICKPROBE, {.cwd = dir.path().string(), .args = args});
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.err, "tickprobe: cannot open " + fifo +
                               ": no process reads this pipe: No such device or address (errno 6, "
                               "ENXIO)\n");
        EXPECT_TRUE(read_file(dir.file("run.html")).ends_with("</html>\n"));
        if (std::string(option) != "--json") {
            EXPECT_TRUE(read_file(dir.file("run.json")).ends_with("}\n"));
        }
        std::filesystem::remove(dir.file("run.html"));
    }
}

// A regular file bind-mounted over /dev/cpu_dma_latency, in a mount
// namespace of the test's own: the run refuses to hold PM QoS there, and
// the file is not written.
TEST(HostileTargets, PmQosIsNotHeldOnAFileInTheDevicesPlace) {
    if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "a mount namespace needs root and unshare";
    }
    const TempDir dir;
    const std::string file = dir.file("latency");
    std::ofstream(file).close();
    const std::string script =
        R"(mount --bind "$0" /dev/cpu_dma_latency && exec "$1" --pm-qos --duration 0.1 --quiet)";
    const RunResult run =
        run_program("/usr/bin/unshare", {.args = {"--mount", "--propagation", "private", "/bin/sh",
                                                  "-c", script, file, TICKPROBE}});
    if (!run.err.starts_with("tickprobe:")) {  // unshare or mount refused, or no device
        GTEST_SKIP() << "no mount namespace with the file bound here: " << run.err;
    }
    EXPECT_EQ(run.exit_status, 2) << run.out;
    EXPECT_NE(run.err.find("tickprobe: --pm-qos cannot hold a latency target: "
                           "/dev/cpu_dma_latency is not the kernel's PM QoS device"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(std::filesystem::file_size(file), 0U);
}

TEST(HostileTargets, AnUnwritableInPlaceTargetIsRefusedBeforeMeasuring) {
    const TempDir dir;
    const std::string fifo = dir.file("closed.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0400), 0);
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    // As root the test drops to an unprivileged user, for whom the mode holds.
    const RunResult run = run_program(
        TICKPROBE, {.args = {"--json", fifo},
                    .as_user = ::geteuid() == 0 ? std::optional<unsigned>(65534) : std::nullopt});
    if (run.exit_status == 126 || run.exit_status == 127) {
        GTEST_SKIP() << "cannot run the program as an unprivileged user here";
    }
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "tickprobe: --json: cannot write " + fifo +
                           ": Permission denied (errno 13, EACCES)\n");
}

TEST(StandardOutputAsAnOutput, HoldsTheDocumentAloneAndTheConsoleGoesToStandardError) {
    const TempDir dir;
    const RunResult json_run = run_program(
        TICKPROBE, {.cwd = dir.path().string(), .args = {"--duration", "0.1", "--json", "-"}});
    EXPECT_LE(json_run.exit_status, 1) << json_run.err;
    const json doc = json::parse(json_run.out);  // the whole of standard output
    EXPECT_EQ(doc.at("schema_version"), kJsonSchemaVersion);
    EXPECT_TRUE(json_run.err.starts_with("Host\n")) << json_run.err;
    EXPECT_NE(json_run.err.find("\nVerdict"), std::string::npos);

    const RunResult quiet =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--duration", "0.1", "--quiet", "--prometheus", "-"}});
    EXPECT_TRUE(quiet.out.starts_with("# HELP kestrel_tickprobe_info ")) << quiet.out;
    EXPECT_EQ(quiet.out.find("Verdict"), std::string::npos);
    EXPECT_TRUE(quiet.err.starts_with("Verdict")) << quiet.err;
    EXPECT_TRUE(is_empty_dir(dir.path()));
}

TEST(HelperThreads, NeverRunOnTheMeasuredCpu) {
    const std::vector<int> allowed = allowed_cpus();
    if (allowed.size() < 2) {
        GTEST_SKIP() << "one allowed CPU: the helpers share it";
    }
    const int measured = allowed.back();
    // Every thread's affinity, read from /proc while the run goes on.
    std::map<std::string, std::set<std::string>> seen;  // thread id to its CPU lists
    const auto watch = [&](pid_t pid) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        // Until the run ends (its main thread a zombie, or gone), however slow.
        const auto running = [&] {
            const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            const auto state = stat.find(") ");
            return state != std::string::npos && stat[state + 2] != 'Z';
        };
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             running() && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
                std::istringstream status(read_file(task.path().string() + "/status"));
                for (std::string line; std::getline(status, line);) {
                    if (line.starts_with("Cpus_allowed_list:")) {
                        seen[task.path().filename().string()].insert(line.substr(19));
                    }
                }
            }
        }
    };
    RunResult run;
    std::string pid_text;
    run = run_program(TICKPROBE,
                      {.args = {"--duration", "1", "--quiet", "--cpu", std::to_string(measured)},
                       .env = {"TERM=xterm"},
                       .stderr_to_terminal = true,
                       .while_running = [&](pid_t pid) {
                           pid_text = std::to_string(pid);
                           watch(pid);
                       }});
    EXPECT_LE(run.exit_status, 1);
    std::size_t helpers = 0;
    for (const auto& [tid, lists] : seen) {
        if (tid == pid_text) continue;  // the measuring thread
        ++helpers;
        for (const std::string& list : lists) {
            // A list without the measured CPU: parse it as the kernel writes it.
            std::istringstream items(list);
            for (std::string item; std::getline(items, item, ',');) {
                const auto dash = item.find('-');
                const int low = std::stoi(item.substr(0, dash));
                const int high = dash == std::string::npos ? low : std::stoi(item.substr(dash + 1));
                EXPECT_FALSE(measured >= low && measured <= high)
                    << "thread " << tid << " may run on CPU " << measured << ": " << list;
            }
        }
    }
    EXPECT_GE(helpers, 1u) << "no progress or partner thread was seen";
}

TEST(FailedOutputs, OneFailureKeepsNoOtherFromBeingWritten) {
    const TempDir dir;
    const RunResult run =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--duration", "0.1", "--quiet", "--json", "/dev/full",
                                         "--svg", ".", "--prometheus", "run.prom"}});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err,
              "tickprobe: cannot write /dev/full: No space left on device (errno 28, ENOSPC)\n");
    const std::string metrics = read_file(dir.file("run.prom"));
    EXPECT_NE(metrics.find("\nkestrel_tickprobe_verdict_ok "), std::string::npos);
    EXPECT_TRUE(metrics.ends_with("\n"));
    EXPECT_TRUE(read_file(dir.file("gaps.svg")).ends_with("</svg>\n"));
    EXPECT_TRUE(read_file(dir.file("wakeups.svg")).ends_with("</svg>\n"));
}

TEST(HostText, ControlBytesAndInvalidUtf8AreShownEscaped) {
    const TempDir dir;
    const std::string name = "lab\x1b]0;owned\x07\xff";
    const std::string shown = R"(lab\x1b]0;owned\x07\xff)";
    const RunResult run = run_in_child([&] {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) {
            return 77;
        }
        if (::chdir(dir.path().c_str()) != 0) return 125;
        ::execl(TICKPROBE, TICKPROBE, "--duration", "0.1", "--json", "run.json", "--svg", ".",
                "--prometheus", "run.prom", static_cast<char*>(nullptr));
        return 127;
    });
    if (run.exit_status == 77) {
        GTEST_SKIP() << "no UTS namespace may be made here (it needs CAP_SYS_ADMIN)";
    }
    EXPECT_LE(run.exit_status, 1) << run.err;
    EXPECT_NE(run.out.find("  Host name              " + shown + "\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(run.out.find('\xff'), std::string::npos);
    EXPECT_EQ(json::parse(read_file(dir.file("run.json"))).at("host").at("hostname"), shown);
    const std::string svg = read_file(dir.file("gaps.svg"));
    EXPECT_NE(svg.find("host " + shown + ", CPU"), std::string::npos);
    // The metrics carry no host name (the scrape's instance names the host),
    // and nothing raw from the host either.
    const std::string metrics = read_file(dir.file("run.prom"));
    for (const std::string* file : {&svg, &metrics}) {
        EXPECT_EQ(file->find('\x1b'), std::string::npos);
        EXPECT_EQ(file->find('\xff'), std::string::npos);
    }
}

// Waits until the measuring thread, busy through the gap phase, sleeps
// through the wake-up phase: running seen, then sleeping three times in a
// row, 10 ms apart. Whatever the machine's load, the wake-ups then run.
void wait_for_wakeup_phase(pid_t pid) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    const auto state = [&] {
        const std::string text = read_file(stat);
        const std::size_t close = text.rfind(')');
        return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
    };
    bool ran = false;
    int sleeping = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sleeping < 3 && std::chrono::steady_clock::now() < give_up) {
        const char now = state();
        ran = ran || now == 'R';
        sleeping = ran && now == 'S' ? sleeping + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST(Interruption, TheFirstSignalGivesTheReportSoFarAndItsStatus) {
    const struct {
        const char* name;
        const char* duration;
        int signal;
        int status;
        int after_ms;  // in the gap phase; 0: once the wake-up phase runs
    } signals[] = {{"SIGINT", "20", SIGINT, 130, 700},
                   {"SIGTERM", "20", SIGTERM, 143, 700},
                   {"SIGHUP", "20", SIGHUP, 129, 700},
                   {"SIGINT", "6", SIGINT, 130, 0}};
    for (const auto& s : signals) {
        const TempDir dir;
        std::chrono::steady_clock::time_point signalled_at;
        const RunResult run = run_program(
            TICKPROBE,
            {.cwd = dir.path().string(),
             .args = {"--duration", s.duration, "--json", "run.json", "--prometheus", "run.prom"},
             .while_running = [&](pid_t pid) {
                 if (s.after_ms > 0) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(s.after_ms));
                 } else {
                     wait_for_wakeup_phase(pid);
                 }
                 signalled_at = std::chrono::steady_clock::now();
                 ::kill(pid, s.signal);
             }});
        EXPECT_EQ(run.exit_status, s.status) << s.name << ": " << run.err;
        EXPECT_EQ(run.err, "");
        // The report's own duration shows that measuring stopped; the wall
        // time, which a loaded machine stretches, only catches a run that
        // went on to its end.
        EXPECT_LT(std::chrono::steady_clock::now() - signalled_at, std::chrono::seconds(15))
            << s.name << ": it went on measuring";
        EXPECT_TRUE(run.out.starts_with("Interrupted after ")) << run.out;
        EXPECT_NE(run.out.find(" s of " + std::string(s.duration) + " s by " + s.name + ": "),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("\nVerdict of what was measured: "), std::string::npos);
        const json doc = json::parse(read_file(dir.file("run.json")));
        EXPECT_TRUE(doc.at("interrupted").get<bool>());
        EXPECT_EQ(doc.at("interrupted_by"), s.name);
        EXPECT_LT(doc.at("duration_s").get<double>(), std::stod(s.duration) * 0.95);
        EXPECT_EQ(doc.at("cpus").at(0).at("warp").at("skipped"), "interrupted");
        const bool in_wakeups = s.after_ms == 0;
        EXPECT_EQ(doc.at("cpus").at(0).at("wakeups").at("count").get<std::uint64_t>() > 0,
                  in_wakeups);
        for (const json& rule : doc.at("cpus").at(0).at("verdict").at("rules")) {
            EXPECT_NE(rule.at("id"), "warp") << "the cross-CPU phase was never reached";
            if (!in_wakeups) {
                EXPECT_NE(rule.at("id"), "sleep_1ms") << "the 1 ms sleeps were never reached";
            }
        }
        EXPECT_NE(read_file(dir.file("run.prom")).find("\nkestrel_tickprobe_interrupted 1\n"),
                  std::string::npos);
    }
}

// Waits until the first of repeated runs is over: a thread of the
// cross-CPU phase begun, then ended, so that the second run measures (a
// run of one CPU without tracing or progress has no other thread).
void wait_for_second_run(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const auto count = [&] {
        std::error_code error;
        const auto listed = std::filesystem::directory_iterator(tasks, error);
        return error ? 0 : std::distance(begin(listed), end(listed));
    };
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool crossing = false;
    while (std::chrono::steady_clock::now() < give_up) {
        const auto n = count();
        if (n >= 2) crossing = true;
        // A moment more, so that the signal comes in the next run's gaps,
        // not in the steps between the runs.
        if (crossing && n == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Ctrl-C after the first of three runs keeps the runs finished and the one
// it cut short, marked as a run alone is; the figures pool them. (On a
// loaded machine the watch may see the second run's end first: then the
// third is the one cut short.)
TEST(Interruption, ASignalInARepeatedRunKeepsTheRunsSoFar) {
    const TempDir dir;
    const RunResult run = run_program(TICKPROBE, {.cwd = dir.path().string(),
                                                  .args = {"--repeat", "3", "--duration", "3",
                                                           "--no-trace", "--json", "run.json"},
                                                  .while_running = [&](pid_t pid) {
                                                      wait_for_second_run(pid);
                                                      ::kill(pid, SIGINT);
                                                  }});
    EXPECT_EQ(run.exit_status, 130) << run.err;
    EXPECT_TRUE(run.out.starts_with("Interrupted after ")) << run.out.substr(0, 300);
    EXPECT_NE(run.out.find(" s of 9 s by SIGINT: "), std::string::npos) << run.out.substr(0, 300);
    const json doc = json::parse(read_file(dir.file("run.json")));
    EXPECT_EQ(doc.at("repeat"), 3);
    EXPECT_EQ(doc.at("requested_duration_s"), 9.0);
    EXPECT_EQ(doc.at("interrupted_by"), "SIGINT");
    const json& runs = doc.at("runs");
    ASSERT_GE(runs.size(), 2U) << "the signal came after the first run";
    EXPECT_NE(run.out.find("\nRuns\n  " + std::to_string(runs.size()) +
                           " of 3 runs of 3 s made back to back"),
              std::string::npos)
        << run.out.substr(0, 600);
    std::uint64_t gaps = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const bool last = r + 1 == runs.size();
        EXPECT_EQ(runs[r].at("interrupted").get<bool>(), last) << r;
        if (last) {
            EXPECT_EQ(runs[r].at("cpus").at(0).at("warp").at("skipped"), "interrupted");
        }
        gaps += runs[r].at("cpus").at(0).at("gaps").at("count").get<std::uint64_t>();
    }
    EXPECT_EQ(doc.at("cpus").at(0).at("gaps").at("count"), gaps);
}

// Whether `signal`, sent to process `pid`, has left its shared pending set
// (a thread took it) within a few seconds.
bool wait_until_taken(pid_t pid, int signal) {
    for (int tries = 0; tries < 20000; ++tries) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        bool pending = false;
        bool read = false;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("ShdPnd:")) {
                read = true;
                pending = ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1U) != 0;
            }
        }
        if (!read) return false;
        if (!pending) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

TEST(Interruption, ASecondSignalEndsTheRunAtOnce) {
    for (const auto& [signal, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(signal);
        const TempDir dir;
        const RunResult run =
            run_program(TICKPROBE, {.cwd = dir.path().string(),
                                    .args = {"--duration", "20", "--json", "run.json"},
                                    .while_running = [signal](pid_t pid) {
                                        if (!wait_until_it_catches(pid, signal)) return;
                                        ::kill(pid, signal);
                                        // Two pending signals of a kind merge into one:
                                        // the second goes once the first was taken.
                                        if (!wait_until_taken(pid, signal)) return;
                                        ::kill(pid, signal);
                                    }});
        EXPECT_EQ(run.exit_status, status);
        // Either signal may have come first to the report; none leaves a temporary.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path().filename(), "run.json");
        }
    }
}

// The main thread of process `pid` blocked in poll(2), as /proc/PID/syscall
// says (root): the run is waiting for room in its output FIFO.
bool blocked_in_poll(pid_t pid) {
    for (int tries = 0, stable = 0; tries < 2000; ++tries) {
        std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
        std::string number;
        if (!(syscall >> number)) return false;
        stable = number == "7" ? stable + 1 : 0;  // poll
        if (stable == 5) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// What a FIFO's writer writes until it closes, or for 10 s at most; the
// FIFO is opened without waiting, so that a writer that never comes leaves
// it empty rather than hanging the test.
std::string drain_fifo(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    std::array<char, 65536> chunk{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            out.append(chunk.data(), static_cast<std::size_t>(n));
        } else if (n == 0 && !out.empty()) {
            break;  // the writer closed it
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::close(fd);
    return out;
}

// A SIGTERM or SIGHUP after measuring, while an output is written (here its
// FIFO waits for a reader), is honoured: every output is written whole, the
// console says so, and the status is 128 + the signal.
TEST(Interruption, ASignalWhileTheOutputsAreWrittenIsHonoured) {
    if (::geteuid() != 0) GTEST_SKIP() << "reads /proc/PID/syscall, which needs root";
    for (const auto& [signal, name] :
         {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        const TempDir dir;
        ASSERT_EQ(::mkfifo(dir.file("run.json").c_str(), 0600), 0);
        // A reader that opens the FIFO and reads nothing until the signal:
        // the report fills the pipe, and the run waits for room.
        const int held = ::open(dir.file("run.json").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(held, 0);
        bool waiting = false;
        std::string document;
        const RunResult run = run_program(
            TICKPROBE,
            {.cwd = dir.path().string(),
             .args = {"--duration", "0.2", "--no-trace", "--quiet", "--json", "run.json"},
             .while_running = [&, signal = signal](pid_t pid) {
                 waiting = blocked_in_poll(pid);
                 if (!waiting) return;
                 ::kill(pid, signal);
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 document = drain_fifo(dir.file("run.json"));
             }});
        ::close(held);
        if (!waiting) GTEST_SKIP() << "the run was not seen waiting for its reader";
        EXPECT_EQ(run.exit_status, 128 + signal) << run.err;
        EXPECT_FALSE(nlohmann::json::parse(document, nullptr, false).is_discarded());
        EXPECT_NE(run.out.find("Interrupted by " + std::string(name) +
                               " after measuring, while the report was written: "
                               "the run and each output are whole\n"),
                  std::string::npos)
            << run.out;
    }
}

// Under a tight address-space limit (ulimit -v) a run of several CPUs ends
// with its report (1 or 0), or with a line that says why (2): never by a
// signal, not in a library that does not check its allocations, not by
// std::terminate at a barrier. The limits span set-up, thread starts and
// the tracing's set-up on this machine.
// While another run holds the metrics file's lock, the report and the page
// are written first; a signal during the wait ends it as any signal after
// measuring does, the metrics named as not written.
TEST(Interruption, ASignalWhileWaitingForTheMetricsLockKeepsTheOtherOutputs) {
    const TempDir dir;
    const std::string metrics = dir.file("run.prom");
    const int lock = ::open((metrics + ".lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    bool json_before_the_wait = false;
    const RunResult run = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--duration", "0.2", "--no-trace", "--quiet", "--json", "run.json",
                             "--html", "run.html", "--prometheus", metrics},
                    .while_running = [&](pid_t pid) {
                        const auto deadline =
                            std::chrono::steady_clock::now() + std::chrono::seconds(20);
                        while (std::chrono::steady_clock::now() < deadline &&
                               !std::filesystem::exists(dir.file("run.html"))) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        }
                        json_before_the_wait = std::filesystem::exists(dir.file("run.json"));
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in the wait
                        ::kill(pid, SIGINT);
                    }});
    ::close(lock);
    EXPECT_TRUE(json_before_the_wait);
    EXPECT_EQ(run.exit_status, 128 + SIGINT) << run.err;
    EXPECT_FALSE(std::filesystem::exists(metrics));
    EXPECT_FALSE(
        nlohmann::json::parse(read_file(dir.file("run.json")), nullptr, false).is_discarded());
    EXPECT_EQ(run.err, "tickprobe: the metrics were not written to " + metrics +
                           ": a stop signal came while waiting for another run's lock on it\n");
    EXPECT_NE(run.out.find("Interrupted by SIGINT after measuring, while the report was written: "
                           "the run is whole, and each output but those named below\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("each output are whole"), std::string::npos);
}

TEST(MemoryLimits, ARunUnderATightUlimitEndsWithAReportOrALine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    std::vector<int> allowed = allowed_cpus();
    allowed.resize(std::min<std::size_t>(allowed.size(), 4));
    const std::string cpus = common::cpu_list_text(allowed);
    for (int mib = 12; mib <= 84; mib += 4) {
        SCOPED_TRACE(std::to_string(mib) + " MiB");
        const TempDir dir;
        const RunResult run =
            run_program("/usr/bin/prlimit",
                        {.cwd = dir.path().string(),
                         .args = {"--as=" + std::to_string(mib << 20), TICKPROBE, "--duration",
                                  "0.1", "--no-progress", "--cpus", cpus, "--json", "run.json"}});
        EXPECT_EQ(run.signal, 0) << run.err;
        EXPECT_TRUE(run.exit_status == 0 || run.exit_status == 1 || run.exit_status == 2)
            << run.exit_status << run.err;
        if (run.exit_status == 2) {
            EXPECT_TRUE(run.err.starts_with("tickprobe: ")) << run.err;
        }
        EXPECT_EQ(run.err.find("terminate called"), std::string::npos) << run.err;
    }
}

TEST(ClosedStandardOutput, IsFoundBeforeMeasuring) {
    const auto start = std::chrono::steady_clock::now();
    const RunResult run =
        run_program(TICKPROBE, {.args = {"--duration", "20"}, .stdout_to = StdoutTo::closed});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err,
              "tickprobe: cannot write standard output: Bad file descriptor (errno 9, EBADF)\n");
}

}  // namespace
}  // namespace tickprobe
