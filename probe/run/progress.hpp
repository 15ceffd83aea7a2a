// The progress line on standard error while a phase runs: phase, elapsed and
// total time, count so far. A thread of its own draws it, on the helper CPUs
// only (never on the measured one while another is allowed), so that the
// measuring loop only stores a count.
#pragma once

#include "probe/measure/cpu.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tickprobe {

// What draws `line` over the one before it: "\r", the line, and what erases
// the rest of a longer line before it. With `escapes` that is the terminal's
// erase-line sequence; without (TERM=dumb or unset), blanks over the
// `previous` line's width and the line again. On a terminal `columns` wide
// (0 where unknown) the line is cut to one column less, so that it never
// wraps onto a row that the next redraw would leave behind.
std::string progress_text(std::string line, std::size_t previous, bool escapes,
                          std::size_t columns);

// The columns of the terminal on `fd`, or 0 where it does not say.
std::size_t terminal_columns(int fd);

class ProgressLine {
public:
    // Draws nothing unless `enabled`; `escapes` as for progress_text. The
    // drawing thread runs on `helper_cpus`.
    // It redraws every `period`.
    ProgressLine(bool enabled, bool escapes, std::vector<int> helper_cpus,
                 std::chrono::milliseconds period = std::chrono::milliseconds(200));
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

    // Starts drawing the line of a phase that counts `unit`s.
    void begin(std::string phase, std::chrono::nanoseconds total, std::string unit);
    // Names the run each later phase belongs to ("run 2 of 3"), ahead of it.
    void set_run(std::string run) { run_ = std::move(run); }
    // Stops drawing and erases the line.
    void end();
    // Where the phase stores its count; null when nothing is drawn.
    std::atomic<std::uint64_t>* counter() { return enabled_ ? &count_ : nullptr; }

private:
    bool enabled_;
    bool escapes_;
    std::vector<int> helper_cpus_;
    std::chrono::milliseconds period_;
    std::string run_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    PinnedThread drawer_;
};

}  // namespace tickprobe
