/*
 * Runs a program, or a function, in a forked child and returns its output and how it ended. The
 * arguments and environment are prepared before the fork; the child then sets up its user,
 * directory, descriptors and limits and calls execve. Captured output goes to memory files, which
 * the parent reads after the child has ended, while a pipe or terminal is drained as the child
 * runs. The child is reaped last, so its pid stays valid for the callback and for the kill.
 */
#include "tests/run_program.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Must equal the size given to F_SETPIPE_SZ in run_program, which also cuts this many bytes off
// the front of what it reads.
constexpr ssize_t kPipeBacklog = 4096;  // one page: the pipe is full

// Whether the process `pid` is blocked in the poll system call.
bool waiting_in_poll(pid_t pid) {
    // The file starts with the system call number, or with the word "running" when the process
    // isn't blocked. That word doesn't parse as a number, and the value left then matches neither
    // call.
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    syscall >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

// Reads the pipe `fd` to its end in small pieces with pauses, as a slow reader would.
std::string read_slowly(int fd) {
    std::string text;
    char buf[256];
    ssize_t n;
    // Stops at end of file alone; a read that fails is tried again. The end comes once every write
    // end is closed, so the caller must close its own first.
    while ((n = ::read(fd, buf, sizeof buf)) != 0) {
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            ::usleep(200);
        }
    }
    ::close(fd);
    return text;
}

// The child wrote through a duplicate of this descriptor and so shares its offset, which now
// stands at the end of the data. Without the seek the first read would return nothing. Closes
// `fd`.
std::string read_all(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

ReachableCopy::ReachableCopy(const std::string& program) {
    // mkdtemp replaces the X characters in place, so the string must be writable and holds the
    // real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        // Falls back to the program where it lies; dir_ stays empty, which tells the destructor to
        // remove nothing.
        path_ = program;
        return;
    }
    dir_ = pattern;
    path_ = dir_ + "/" + std::filesystem::path(program).filename().string();
    std::error_code error;
    // A failed copy isn't reported here. It shows later as exit status 127, when execve finds no
    // file.
    std::filesystem::copy_file(program, path_, error);
    // mkdtemp creates the directory for its owner alone, so another user needs read and search
    // permission to run the copy.
    std::filesystem::permissions(
        dir_,
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec,
        error);
}

ReachableCopy::~ReachableCopy() {
    // The overload with an error code doesn't throw, as a destructor must not.
    std::error_code error;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, error);
}

RunResult run_program(const std::string& given_path, const RunOptions& options) {
    // Lives until run_program returns, after the child has been reaped, so the copy isn't removed
    // while it runs.
    std::optional<ReachableCopy> copy;
    if (options.as_user) copy.emplace(given_path);
    const std::string& path = copy ? copy->path() : given_path;
    // Memory files don't fill up as a pipe does, so the child cannot block on output the parent
    // hasn't read. MFD_CLOEXEC keeps the originals out of the program; the dup2 copies on 1 and 2
    // survive execve.
    const int out_fd = ::memfd_create("stdout", MFD_CLOEXEC);
    const int err_fd = ::memfd_create("stderr", MFD_CLOEXEC);

    std::vector<std::string> args{path};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // Points into the strings of args, which must not change from here on. The list ends with the
    // null pointer execve requires.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Each entry of options.env replaces the variable of its name; a bare
    // name removes it.
    const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const bool replaced = std::ranges::any_of(
            options.env, [&](const std::string& entry) { return name_of(entry) == name_of(*e); });
        if (!replaced) env_strings.emplace_back(*e);
    }
    for (const std::string& entry : options.env) {
        if (entry.find('=') != std::string::npos) env_strings.push_back(entry);
    }
    // Built before the fork, so that the child makes system calls and allocates no memory.
    std::vector<char*> envp;
    envp.reserve(env_strings.size() + 1);
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (options.stdout_to == StdoutTo::slow_nonblocking_pipe) {
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
        ::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
        // A backlog the reader has not taken yet: the child's first write
        // meets a full pipe.
        const std::string backlog(kPipeBacklog, '.');
        if (::write(pipe_fds[1], backlog.data(), backlog.size()) != kPipeBacklog) return {};
    }

    // One terminal serves stdout and stderr alike, so with both sent there their output arrives
    // mixed in result.terminal.
    int terminal = -1;
    int terminal_side = -1;
    if (options.stdout_to == StdoutTo::terminal || options.stderr_to_terminal) {
        if (::openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) != 0) return {};
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        // The user ID changes last, because the process may no longer change its groups
        // afterwards. The real-time limit of 0 keeps the child from inheriting a right to
        // real-time scheduling.
        if (options.as_user) {
            const rlimit no_realtime{0, 0};
            ::setrlimit(RLIMIT_RTPRIO, &no_realtime);
            if (::setgroups(0, nullptr) != 0 || ::setgid(*options.as_user) != 0 ||
                ::setuid(*options.as_user) != 0) {
                ::_exit(126);
            }
        }
        // Setup failures end with 125, a failed change of user with 126 and a failed execve with
        // 127, so a test can tell them from the program's own status.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(125);
        // Leaves the child in a directory that no longer exists. The path is resolved from inside
        // that directory, so it has to be absolute.
        if (options.remove_cwd && ::rmdir(options.cwd.c_str()) != 0) ::_exit(125);
        ::dup2(options.stderr_to_terminal ? terminal_side : err_fd, 2);
        switch (options.stdout_to) {
            case StdoutTo::capture: ::dup2(out_fd, 1); break;
            case StdoutTo::dev_full:
            case StdoutTo::dev_null: {
                const char* device =
                    options.stdout_to == StdoutTo::dev_full ? "/dev/full" : "/dev/null";
                const int fd = ::open(device, O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(125);
                break;
            }
            case StdoutTo::closed: ::close(1); break;
            // Non-blocking mode is set here, after the parent has filled the pipe, so the first
            // write finds no room and gets EAGAIN.
            case StdoutTo::slow_nonblocking_pipe:
                ::dup2(pipe_fds[1], 1);
                ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
                break;
            case StdoutTo::terminal: ::dup2(terminal_side, 1); break;
        }
        // openpty doesn't set close-on-exec, so the extra descriptors are closed by hand before
        // the program starts.
        if (terminal >= 0) {
            ::close(terminal);
            ::close(terminal_side);
        }
        if (options.close_stdin) ::close(0);
        // A negative value means no limit, while 0 is a real limit that allows no file to grow.
        if (options.file_size_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                               static_cast<rlim_t>(options.file_size_limit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_DFL);  // the program itself must turn it into EFBIG
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    RunResult result;
    if (options.stdout_to == StdoutTo::slow_nonblocking_pipe) {
        ::close(pipe_fds[1]);
        // The reader takes nothing until the child waits in poll() for room
        // or has ended, so that the child meets the full pipe however long
        // it works before writing.
        siginfo_t info{};
        // WNOWAIT leaves an ended child to be reaped by waitpid below, and si_pid stays 0 while it
        // is still running.
        while (!waiting_in_poll(pid) &&
               ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0) {
            ::usleep(100);
        }
        // The dots written in advance come out first and are cut off, leaving the child's own
        // output.
        result.out = read_slowly(pipe_fds[0]).substr(kPipeBacklog);
    }
    std::thread watcher;
    // Runs beside the terminal loop and the delay before the kill. With the slow pipe it starts
    // after the pipe has been read to its end.
    if (options.while_running) {
        watcher = std::thread([&] { options.while_running(pid); });
    }
    if (terminal >= 0) {
        // Read while the child writes, until its side closes (EIO).
        ::close(terminal_side);
        char buf[4096];
        ssize_t n;
        // EIO is the normal end here, once the last holder of the terminal side has closed it, and
        // not a failure to report.
        while ((n = ::read(terminal, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) result.terminal.append(buf, static_cast<std::size_t>(n));
        }
        ::close(terminal);
    }
    // The child hasn't been reaped yet, so its pid cannot belong to another process even if it has
    // already ended.
    if (options.kill_after.count() > 0) {
        std::this_thread::sleep_for(options.kill_after);
        ::kill(pid, SIGKILL);
    }
    // Joined before waitpid, so that the callback works with a pid that is still reserved.
    if (watcher.joinable()) {
        watcher.join();
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1 here and the signal's number in the next field; a normal
    // exit gives 0 there.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    // With the slow pipe result.out is already filled, and the unused memory file is closed.
    if (options.stdout_to != StdoutTo::slow_nonblocking_pipe) {
        result.out = read_all(out_fd);
    } else {
        ::close(out_fd);
    }
    result.err = read_all(err_fd);
    return result;
}

// The body runs in a copy of this process, so changes it makes to memory or limits don't reach the
// caller. It ends with _exit, which skips exit handlers and doesn't flush stdio, so the body must
// flush what it prints. Of its return value the low 8 bits arrive as the status.
RunResult run_in_child(const std::function<int()>& body) {
    const int out_fd = ::memfd_create("stdout", MFD_CLOEXEC);
    const int err_fd = ::memfd_create("stderr", MFD_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    RunResult result;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
    return result;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\n\nb" gives "a", "" and "b", and "a\n" gives just "a": a final newline adds no empty
    // line, and empty text gives no lines.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));  // an unterminated last line
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Lets a test send a signal once the handler is in place; sent earlier, the signal would meet its
// default action.
bool wait_until_it_catches(pid_t pid, int signal) {
    const auto catches = [&] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigCgt:")) {
                // SigCgt is a hexadecimal mask in which signal n has bit n - 1. SIGTERM, 15, is
                // bit 14, or 0x4000.
                return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1U) != 0;
            }
        }
        // Also reached when the status file cannot be opened, as for a process that is gone, so
        // the wait then runs to its end.
        return false;
    };
    // 6000 tries with 5 ms between them allow at least 30 seconds.
    for (int tries = 0; tries < 6000; ++tries) {
        if (catches()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}
