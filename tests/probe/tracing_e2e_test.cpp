// tickprobe's tracing end to end: its instance lives for the run alone, on
// every way out, and its causes name what really ran. As root where tracefs
// can be mounted; the unprivileged run needs root to drop to nobody.
#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"
#include "probe/measure/trace_instances.hpp"
#include "probe/measure/tracing.hpp"
#include "tests/run_program.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tickprobe {
namespace {

using nlohmann::json;

// The tracing instances of the machine, read through a tracefs mount of a
// mount namespace of the listing's own; unknown where none can be made.
std::optional<std::vector<std::string>> instances() {
    // The mount is made in a private mount namespace: `--make-rprivate` comes first, so a tracefs
    // mounted here does not propagate back to the machine, and it goes away with the shell.
    // `mountpoint -q` leaves a tracefs that is already there alone, since it shows the same
    // instances.
    const RunResult list = run_program(
        "/usr/bin/unshare",
        {.args = {
             "--mount", "/bin/sh", "-c",
             "mount --make-rprivate / && { mountpoint -q /sys/kernel/tracing || "
             "mount -t tracefs nodev /sys/kernel/tracing; } && ls /sys/kernel/tracing/instances"}});
    // The chain of `&&` makes the exit status cover the mount as well as the listing, so nullopt
    // means "could not look", while a machine without instances still gives a value.
    if (list.exit_status != 0) return std::nullopt;
    return split_lines(list.out);
}

// True when some listed name parses as an instance name and carries `pid`; names that do not parse
// are passed over. False also stands for a listing that could not be made, so an absence says
// something only where `instances()` works, which is what the skip macro establishes.
bool has_instance_of(pid_t pid) {
    const auto now = instances();
    return now && std::ranges::any_of(*now, [&](const std::string& name) {
               const auto owner = parse_instance_name(name);
               return owner && owner->pid == pid;
           });
}

// A file of the live instance of `pid`, read as `instances()` lists them;
// empty where there is none.
std::string instance_file(pid_t pid, const std::string& file) {
    const auto now = instances();
    if (!now) return "";
    const auto found = std::ranges::find_if(*now, [&](const std::string& name) {
        const auto owner = parse_instance_name(name);
        return owner && owner->pid == pid;
    });
    if (found == now->end()) return "";
    const RunResult read =
        run_program("/usr/bin/unshare",
                    {.args = {"--mount", "/bin/sh", "-c",
                              "mount --make-rprivate / && { mountpoint -q /sys/kernel/tracing || "
                              "mount -t tracefs nodev /sys/kernel/tracing; } && cat "
                              "/sys/kernel/tracing/instances/" +
                                  *found + "/" + file}});
    return read.exit_status == 0 ? read.out : "";
}

// The CPUs that another tickprobe process has a thread pinned to: its
// measuring threads and helpers.
std::vector<int> cpus_of_other_runs() {
    std::vector<int> taken;
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(::getpid())) {
            continue;
        }
        std::ifstream comm(process.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "tickprobe") continue;
        for (const auto& task :
             std::filesystem::directory_iterator(process.path() / "task", error)) {
            std::ifstream status(task.path() / "status");
            for (std::string line; std::getline(status, line);) {
                if (!line.starts_with("Cpus_allowed_list:")) continue;
                const std::string list = line.substr(line.find_first_not_of(" \t", 18));
                if (list.find_first_not_of("0123456789") == std::string::npos) {
                    taken.push_back(std::stoi(list));
                }
            }
        }
    }
    return taken;
}

// A CPU claimed for one traced test: no other tickprobe run uses it, and no
// other test of this suite holds its lock file while this one lives.
class ClaimedCpu {
public:
    ClaimedCpu() {
        const std::vector<int> taken = cpus_of_other_runs();
        std::vector<int> allowed = allowed_cpus();
        std::ranges::reverse(allowed);
        for (const int cpu : allowed) {
            if (std::ranges::find(taken, cpu) != taken.end()) continue;
            const std::string path = "/tmp/kestrel-traced-test-cpu" + std::to_string(cpu) + ".lock";
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                cpu_ = cpu;
                return;
            }
            ::close(fd);
        }
    }
    ClaimedCpu(const ClaimedCpu&) = delete;
    ClaimedCpu& operator=(const ClaimedCpu&) = delete;
    ~ClaimedCpu() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] std::optional<int> cpu() const { return cpu_; }

private:
    int fd_ = -1;
    std::optional<int> cpu_;
};

#define CLAIM_CPU(claim)                                                                \
    const ClaimedCpu claim;                                                             \
    if (!(claim).cpu()) {                                                               \
        GTEST_SKIP() << "every CPU this test may use is measured by another tickprobe " \
                        "run or claimed by another traced test";                        \
    }

#define SKIP_WITHOUT_TRACING()                                   \
    if (::geteuid() != 0 || !instances()) {                      \
        GTEST_SKIP() << "needs root and a tracefs it can mount"; \
    }

// A missing or cut-off report makes `json::parse` throw, which googletest counts as a failure of
// the test; `at()` on an absent key does the same for the callers.
json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

// A session on the first allowed CPU, measured by the calling thread; in a
// child process, which alone may make its mount namespace.
std::expected<std::unique_ptr<TraceSession>, common::Error> start_session() {
    const TracingAccess access = open_tracing_access();
    const std::vector<int> allowed = allowed_cpus();
    return TraceSession::start(access, {allowed.front()}, {static_cast<int>(::gettid())},
                               helper_cpus(allowed, {allowed.front()}), 256);
}

TEST(TracingInstance, LivesForTheRunAndIsGoneAfterIt) {
    SKIP_WITHOUT_TRACING();
    const TempDir dir;
    bool seen = false;
    std::string clock;
    const RunResult run =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--duration", "2", "--json", "run.json"},
                                .while_running = [&](pid_t pid) {
                                    // Looks up to 20 times, 100 ms apart, and stops at the first
                                    // sighting. The waits add up to 2 s, as long as the run itself
                                    // is asked to measure.
                                    for (int i = 0; i < 20 && !seen; ++i) {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                        seen = has_instance_of(pid);
                                    }
                                    // Has to be read while the program still runs, as the instance
                                    // and its files are gone afterwards. The kernel lists every
                                    // clock it offers in this file and puts the selected one in
                                    // brackets, hence the search for `[mono]` below.
                                    clock = instance_file(pid, "trace_clock");
                                }});
    ASSERT_EQ(run.exit_status, 1) << run.err;
    EXPECT_TRUE(seen);
    // The events are stamped on the clock that the measuring threads read.
    EXPECT_NE(clock.find("[mono]"), std::string::npos) << clock;
    const json report = read_json(dir.file("run.json"));
    // The pid comes from the instance name in the report, not from the callback, so this also
    // checks that the reported name is well formed and that the instance it names is the one that
    // is gone.
    const auto owner = parse_instance_name(
        report.at("cpus").at(0).at("causes").at("trace").at("instance").get<std::string>());
    ASSERT_TRUE(owner.has_value());
    EXPECT_FALSE(has_instance_of(owner.value_or(InstanceOwner{}).pid));
    EXPECT_EQ(report.at("cpus").at(0).at("causes").at("method"), "traced");
    EXPECT_NE(run.out.find("\nCauses\n  Traced: the kernel's events on CPU "), std::string::npos);
}

TEST(TracingInstance, IsGoneAfterAStopSignal) {
    SKIP_WITHOUT_TRACING();
    const TempDir dir;
    pid_t stopped = 0;
    const RunResult run = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(), .args = {"--duration", "20"}, .while_running = [&](pid_t pid) {
             // Kept outside the callback, because the check that matters comes after `run_program`
             // has returned.
             stopped = pid;
             // Waits until the instance exists before signalling, at most 50 times 50 ms; the 20 s
             // duration leaves the run far from its own end when SIGINT arrives.
             for (int i = 0; i < 50 && !has_instance_of(pid); ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
             ::kill(pid, SIGINT);
         }});
    // 130 is 128 + 2, the shell's convention for SIGINT. Here it is an exit status the program
    // returns itself, unlike the signals of the next test, which show up in `run.signal`.
    EXPECT_EQ(run.exit_status, 130) << run.err;
    EXPECT_FALSE(has_instance_of(stopped));
}

// Every other signal that ends a process removes the instance first, then
// ends it as it would have.
TEST(TracingInstance, IsGoneAfterAnyEndingSignalButSigkill) {
    SKIP_WITHOUT_TRACING();
    for (const int signal : {SIGQUIT, SIGUSR1, SIGALRM, SIGABRT}) {
        SCOPED_TRACE(::strsignal(signal));
        const TempDir dir;  // where a core file would go
        pid_t ended = 0;
        bool seen = false;
        const RunResult run = run_program(
            TICKPROBE, {.cwd = dir.path().string(),
                        .args = {"--duration", "20"},
                        .while_running = [&](pid_t pid) {
                            ended = pid;
                            // By the clock, not by tries: on a loaded machine each
                            // look takes long, and the run must not end first.
                            const auto until =
                                std::chrono::steady_clock::now() + std::chrono::seconds(10);
                            while (!seen && std::chrono::steady_clock::now() < until) {
                                seen = has_instance_of(pid);
                                if (!seen)
                                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            }
                            ::kill(pid, signal);
                        }});
        EXPECT_TRUE(seen);
        EXPECT_EQ(run.signal, signal) << run.err;
        EXPECT_FALSE(has_instance_of(ended));
    }
}

TEST(TracingInstance, IsGoneAfterASecondSignalEndsTheProcessAtOnce) {
    SKIP_WITHOUT_TRACING();
    pid_t child_pid = 0;
    // Runs in a child because the second signal ends the whole process, which would take the test
    // program with it. The child's returns tell the failures apart: 3 for no session or none
    // listed, 4 for still running after both signals.
    const RunResult child = run_in_child([] {
        auto session = start_session();
        if (!session || !has_instance_of(::getpid())) return 3;
        // The parent learns the pid through standard output. It is flushed before the signals
        // because a process ended inside a handler may not write out its buffers.
        std::printf("%d\n", ::getpid());
        std::fflush(stdout);
        // Must come before the first raise: under the default action that SIGINT would kill the
        // child, and the parent would see a signal instead of status 130. The destructor of
        // `session` does not run on this path, so the removal cannot depend on it.
        install_stop_handlers();
        ::raise(SIGINT);  // asks the run to stop
        ::raise(SIGINT);  // ends the process at once, in the handler
        return 4;
    });
    EXPECT_EQ(child.exit_status, 130) << child.err;
    // `std::stoi` reads the digits and stops at the newline, so "4242\n" gives 4242. It throws on
    // an empty string, so a child that printed nothing is read as pid 0.
    child_pid = static_cast<pid_t>(std::stoi(child.out.empty() ? "0" : child.out));
    EXPECT_FALSE(has_instance_of(child_pid));
}

// Two stop signals at every moment of set-up, on two CPUs, where the
// instance is made in the step of whichever measuring thread comes last
// while the others take the signals: the run ends with 130 and leaves no
// instance, however the signals fall.
TEST(TracingInstance, IsGoneAfterTwoSignalsAtAnyMomentOfSetUp) {
    SKIP_WITHOUT_TRACING();
    const std::vector<int> cpus = allowed_cpus();
    const std::string list = cpus.size() < 2
                                 ? std::to_string(cpus.at(0))
                                 : std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
    for (int delay_ms = 0; delay_ms <= 120; delay_ms += 4) {
        SCOPED_TRACE(std::to_string(delay_ms) + " ms");
        pid_t ended = 0;
        const RunResult run = run_program(
            TICKPROBE, {.args = {"--cpus", list, "--duration", "20", "--no-progress"},
                        .while_running = [&](pid_t pid) {
                            ended = pid;
                            if (!wait_until_it_catches(pid, SIGINT)) return;
                            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                            ::kill(pid, SIGINT);
                            std::this_thread::sleep_for(std::chrono::microseconds(300));
                            ::kill(pid, SIGINT);
                        }});
        EXPECT_EQ(run.exit_status, 130) << run.err;
        EXPECT_FALSE(has_instance_of(ended));
    }
}

TEST(TracingInstance, LeftByAKilledRunIsRemovedByTheNext) {
    SKIP_WITHOUT_TRACING();
    pid_t killed = 0;
    const RunResult run =
        run_program(TICKPROBE, {.args = {"--duration", "20"}, .while_running = [&](pid_t pid) {
                                    killed = pid;
                                    for (int i = 0; i < 50 && !has_instance_of(pid); ++i) {
                                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                    }
                                    ::kill(pid, SIGKILL);
                                }});
    ASSERT_EQ(run.signal, SIGKILL);
    EXPECT_TRUE(has_instance_of(killed));
    const TempDir dir;
    const RunResult next = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(), .args = {"--duration", "0.3", "--json", "next.json"}});
    EXPECT_FALSE(has_instance_of(killed));
    // Any traced run removes the leftovers it finds: on a shared machine
    // another one may have come first, and then this one found none.
    const auto removed = read_json(dir.file("next.json"))
                             .at("cpus")
                             .at(0)
                             .at("causes")
                             .at("trace")
                             .at("removed_leftovers")
                             .get<std::uint64_t>();
    if (removed == 0) {
        std::cout << "another tickprobe run removed the killed run's instance first\n";
        return;
    }
    EXPECT_NE(next.out.find("left by runs that ended without removing theirs"), std::string::npos);
}

TEST(TracingInstance, IsRemovedWhenTheSessionEndsWithoutFinishing) {
    SKIP_WITHOUT_TRACING();
    // Every error of a run after tracing started ends its session this way.
    const RunResult child = run_in_child([] {
        auto session = start_session();
        if (!session) return 3;
        // Both moments are recorded and both must be right for status 0: gone afterwards counts
        // only if the instance was there before.
        const bool during = has_instance_of(::getpid());
        // `session` is an expected that holds a unique_ptr, so `->` reaches the pointer and
        // `reset()` destroys the TraceSession, with no call to finish it.
        session->reset();
        const bool after = has_instance_of(::getpid());
        return during && !after ? 0 : 4;
    });
    EXPECT_EQ(child.exit_status, 0) << child.err;
}

TEST(TracedCauses, NameABusyProcessOnTheMeasuredCpuAndHintToMoveIt) {
    SKIP_WITHOUT_TRACING();
    CLAIM_CPU(claim);
    const int cpu = claim.cpu().value_or(0);
    const pid_t busy = ::fork();
    ASSERT_GE(busy, 0);
    if (busy == 0) {
        ::execl("/usr/bin/taskset", "taskset", "-c", std::to_string(cpu).c_str(),
                "/usr/bin/python3", "-c", "while True: pass", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // exec'd and spinning
    const TempDir dir;
    const RunResult run = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(),
         .args = {"--cpu", std::to_string(cpu), "--duration", "2", "--json", "run.json"}});
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);
    ASSERT_EQ(run.exit_status, 1) << run.err;
    const json report = read_json(dir.file("run.json"));
    const std::string name = "python3 (process " + std::to_string(busy) + ")";
    bool named = false;
    for (const json& table : report.at("cpus").at(0).at("causes").at("gaps")) {
        for (const json& cause : table.at("causes")) {
            named = named || (cause.at("name") == name && cause.at("key") == "python3" &&
                              cause.at("kind") == "task" && cause.at("evidence") == "traced");
        }
    }
    EXPECT_TRUE(named) << report.at("cpus").at(0).at("causes").dump(1);
    EXPECT_NE(run.out.find(name), std::string::npos);
    // The hint of the failed gap rule moves the main cause off the CPU: the
    // loop, or, on a machine busy besides, whichever task took more.
    const json& top = report.at("cpus").at(0).at("causes").at("gaps").at(1).at("causes").at(0);
    ASSERT_EQ(top.at("kind"), "task") << top;
    const std::string moved = "move " + top.at("name").get<std::string>() + " off";
    bool hinted = false;
    for (const json& rule : report.at("cpus").at(0).at("verdict").at("rules")) {
        if (rule.at("hint").is_string() &&
            rule.at("hint").get<std::string>().starts_with("another tickprobe run shared CPU")) {
            GTEST_SKIP() << "a tickprobe run that began after the CPU was claimed shared it";
        }
        hinted = hinted || (rule.at("hint").is_string() &&
                            rule.at("hint").get<std::string>().starts_with(moved));
    }
    EXPECT_TRUE(hinted) << report.at("cpus").at(0).at("verdict").dump(1);
}

TEST(TracedCauses, NameATimerHeavyProcessOnTheMeasuredCpu) {
    SKIP_WITHOUT_TRACING();
    CLAIM_CPU(claim);
    const int cpu = claim.cpu().value_or(0);
    const pid_t timer = ::fork();
    ASSERT_GE(timer, 0);
    if (timer == 0) {
        ::execl("/usr/bin/taskset", "taskset", "-c", std::to_string(cpu).c_str(),
                "/usr/bin/python3", "-c", "import time\nwhile True: time.sleep(0.00002)",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const TempDir dir;
    const RunResult run = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(),
         .args = {"--cpu", std::to_string(cpu), "--duration", "2", "--json", "run.json"}});
    ::kill(timer, SIGKILL);
    ::waitpid(timer, nullptr, 0);
    ASSERT_LE(run.exit_status, 1) << run.err;
    const json causes = read_json(dir.file("run.json")).at("cpus").at(0).at("causes");
    const std::string name = "python3 (process " + std::to_string(timer) + ")";
    bool named = false;
    for (const json& cause : causes.at("gaps").at(0).at("causes")) {
        named = named || (cause.at("name") == name && cause.at("key") == "python3");
    }
    EXPECT_TRUE(named) << causes.dump(1);
}

// A counted run states no more than its counters hold; a traced run on the
// same CPU right after it splits the same kind of time into its three parts.
TEST(CountedAndTraced, EachStatesOnlyWhatItsEvidenceHolds) {
    SKIP_WITHOUT_TRACING();
    CLAIM_CPU(claim);
    const int cpu = claim.cpu().value_or(0);
    const auto run_on = [&](bool traced) {
        const TempDir dir;
        std::vector<std::string> args{"--cpu",  std::to_string(cpu), "--duration", "1",
                                      "--json", "run.json"};
        if (!traced) args.emplace_back("--no-trace");
        const RunResult run = run_program(TICKPROBE, {.cwd = dir.path().string(), .args = args});
        EXPECT_LE(run.exit_status, 1) << run.err;
        return read_json(dir.file("run.json"));
    };
    const json counted = run_on(false);
    const json traced = run_on(true);
    const bool accounted =
        counted.at("host").at("kernel_config").is_object() &&
        counted.at("host").at("kernel_config").value("irq_time_accounting", false);
    const json& c = counted.at("cpus").at(0).at("causes");
    ASSERT_EQ(c.at("method"), "counted");
    for (const json& table : c.at("gaps")) {
        double total = 0.0;
        for (const json& cause : table.at("causes")) {
            if (cause.at("share").is_number()) total += cause.at("share").get<double>();
            if (!accounted) {
                EXPECT_FALSE(cause.at("kind") == "outside" && cause.at("evidence") == "inferred")
                    << "time outside the guest inferred without irq time accounting: " << cause;
                if (cause.at("kind") == "interrupt") {
                    EXPECT_TRUE(cause.at("ns").is_null()) << cause;
                }
            }
        }
        EXPECT_LE(total, 1.0 + 1e-9);
        EXPECT_TRUE(table.at("outside_share").is_null());
    }
    const json& t = traced.at("cpus").at(0).at("causes");
    ASSERT_EQ(t.at("method"), "traced");
    for (const json& table : t.at("gaps")) {
        double total = 0.0;
        for (const json& cause : table.at("causes")) total += cause.at("share").get<double>();
        EXPECT_LE(total, 1.0 + 1e-9);
        const json& outside = table.at("outside_share");
        EXPECT_LE(outside.at("low").get<double>(), outside.at("high").get<double>());
    }
    // The idle task's time before the thread runs is leaving idle, never a
    // wait on the run queue behind it.
    for (const json& part : t.at("late_wakeups").at("parts")) {
        EXPECT_EQ(part.at("detail").get<std::string>().find("idle task"), std::string::npos)
            << part;
    }
}

TEST(Fallback, AnUnprivilegedRunCountsAndMakesNoInstance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
    const TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    pid_t ran = 0;
    const RunResult run =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"--duration", "0.5", "--json", "run.json"},
                                .as_user = 65534,
                                .while_running = [&](pid_t pid) {
                                    ran = pid;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                    EXPECT_FALSE(has_instance_of(pid));
                                }});
    if (run.exit_status == 126 || run.exit_status == 127) {
        GTEST_SKIP() << "cannot run the program as an unprivileged user here";
    }
    ASSERT_EQ(run.exit_status, 1) << run.err;
    const json causes = read_json(dir.file("run.json")).at("cpus").at(0).at("causes");
    EXPECT_EQ(causes.at("method"), "counted");
    EXPECT_FALSE(causes.at("not_traced").get<std::string>().empty());
    EXPECT_NE(run.out.find("\nCauses\n  Counted, not traced ("), std::string::npos);
    // Only its own instance counts: other runs on the machine may make theirs.
    EXPECT_FALSE(has_instance_of(ran));
}

// Beside a busy process the traced causes name it, which the counted ones
// cannot tell from the machine's other load; so this needs tracing.
TEST(Compare, ARunAgainstItselfIsTheSameAndBesideABusyProcessWorse) {
    SKIP_WITHOUT_TRACING();
    const TempDir dir;
    CLAIM_CPU(claim);
    const std::string cpu = std::to_string(claim.cpu().value_or(0));
    const RunResult quiet = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--cpu", cpu, "--duration", "1", "--quiet", "--json", "quiet.json"}});
    ASSERT_TRUE(quiet.exit_status == 0 || quiet.exit_status == 1) << quiet.err;
    // One run a side is no judgement of runs (status 3), but a look within them.
    const RunResult unjudged = run_program(
        TICKPROBE, {.cwd = dir.path().string(), .args = {"compare", "quiet.json", "quiet.json"}});
    EXPECT_EQ(unjudged.exit_status, 3) << unjudged.out << unjudged.err;
    const RunResult itself =
        run_program(TICKPROBE, {.cwd = dir.path().string(),
                                .args = {"compare", "--within-runs", "quiet.json", "quiet.json"}});
    // A run against itself is no comparison, within runs too.
    EXPECT_EQ(itself.exit_status, 3) << itself.out << itself.err;
    EXPECT_NE(itself.out.find("Not judged: the same runs on both sides."), std::string::npos)
        << itself.out;
    const pid_t busy = ::fork();
    ASSERT_GE(busy, 0);
    if (busy == 0) {
        ::execl("/usr/bin/taskset", "taskset", "-c", cpu.c_str(), "/bin/sh", "-c",
                "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const RunResult loud = run_program(
        TICKPROBE, {.cwd = dir.path().string(),
                    .args = {"--cpu", cpu, "--duration", "1", "--quiet", "--json", "busy.json"}});
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);
    ASSERT_TRUE(loud.exit_status == 0 || loud.exit_status == 1) << loud.err;
    const RunResult worse = run_program(
        TICKPROBE,
        {.cwd = dir.path().string(),
         .args = {"compare", "--within-runs", "quiet.json", "busy.json", "--json", "-"}});
    EXPECT_EQ(worse.exit_status, 1) << worse.out << worse.err;
    const auto doc = json::parse(worse.out);  // the JSON alone on standard output
    EXPECT_TRUE(doc.at("worse").get<bool>());
    EXPECT_NE(worse.err.find(" worse\n"), std::string::npos) << worse.err;
}

}  // namespace
}  // namespace tickprobe
