// Runs a built program as a child process and collects what it printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Where the child's standard output goes. A slow pipe is non-blocking, one
// page long and full when the child starts, and the test reads it a
// little at a time, so that the child's writes meet a full pipe (EAGAIN).
// A terminal is a pseudo-terminal whose output the test reads.
enum class StdoutTo : std::uint8_t {
    capture,
    dev_full,
    dev_null,
    closed,
    slow_nonblocking_pipe,
    terminal
};

struct RunOptions {
    std::string cwd{};                // working directory; empty keeps the test's own
    bool remove_cwd = false;          // the child removes its (empty) working directory first
    std::vector<std::string> args{};  // after argv[0]
    std::vector<std::string> env{};   // "NAME=value" sets NAME, "NAME" removes it
    StdoutTo stdout_to = StdoutTo::capture;
    bool close_stdin = false;
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, SIGXFSZ at its default; -1 for none
    std::chrono::microseconds kill_after{0};  // SIGKILL the child this long after start; 0: never
    bool stderr_to_terminal = false;          // standard error on a pseudo-terminal instead
    std::optional<unsigned>
        as_user{};  // run under this user and group id, without real-time rights
    // Called on a thread of its own with the child's pid once it runs, while
    // the child's output is read: to watch it or send it signals. It must
    // not wait for the child.
    std::function<void(pid_t)> while_running{};
};

struct RunResult {
    int exit_status = -1;  // -1 when ended by a signal
    int signal = 0;        // the signal that ended it, or 0
    std::string out;
    std::string err;
    std::string terminal;  // what reached the pseudo-terminal
};

// Runs `path`; with `as_user`, a copy of it that any user may run, so that
// the test does not hang on where the build lies.
RunResult run_program(const std::string& path, const RunOptions& options = {});

// A copy of `program` in a directory of its own that every user may enter,
// removed with it: for a child run as another user, wherever the build lies.
class ReachableCopy {
public:
    explicit ReachableCopy(const std::string& program);
    ~ReachableCopy();
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string dir_;
    std::string path_;
};

// Calls `body` in a forked child whose standard output and error are
// captured; its return value is the child's exit status.
RunResult run_in_child(const std::function<int()>& body);

std::vector<std::string> split_lines(const std::string& text);

// Waits until the process `pid` has a handler for `signal` (SigCgt in its
// status), up to 30 s; false when it never came. A signal sent before then
// would meet its default action, on a slow machine too.
bool wait_until_it_catches(pid_t pid, int signal);
