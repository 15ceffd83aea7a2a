// Runs a built program as a child process and collects what it printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class StdoutTo : std::uint8_t { capture, dev_full, closed };

struct RunOptions {
    std::string cwd{};                // working directory; empty keeps the test's own
    bool remove_cwd = false;          // the child removes its (empty) working directory first
    std::vector<std::string> args{};  // after argv[0]
    std::vector<std::string> env{};   // "NAME=value" entries added to the environment
    StdoutTo stdout_to = StdoutTo::capture;
    bool close_stdin = false;
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored; -1 for none
};

struct RunResult {
    int exit_status = -1;  // -1 when ended by a signal
    std::string out;
    std::string err;
};

RunResult run_program(const std::string& path, const RunOptions& options = {});

std::vector<std::string> split_lines(const std::string& text);
