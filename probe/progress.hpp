// The progress line on standard error while a phase runs: phase, elapsed and
// total time, count so far. A thread of its own draws it, away from the
// measured CPU where it can, so that the measuring loop only stores a count.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tickprobe {

class ProgressLine {
public:
    // Draws nothing unless `enabled`. `avoid_cpu` is the measured CPU.
    ProgressLine(bool enabled, int avoid_cpu);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine();

    // Starts drawing the line of a phase that counts `unit`s.
    void begin(std::string phase, std::chrono::nanoseconds total, std::string unit);
    // Stops drawing and erases the line.
    void end();
    // Where the phase stores its count; null when nothing is drawn.
    std::atomic<std::uint64_t>* counter() { return enabled_ ? &count_ : nullptr; }

private:
    bool enabled_;
    int avoid_cpu_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread drawer_;
};

}  // namespace tickprobe
