// The CPUs this process may run on, and pinning a thread to one of them.
#pragma once

#include "common/error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include <pthread.h>

namespace tickprobe {

// The CPUs of the process's affinity mask (sched_getaffinity), in increasing order.
std::vector<int> allowed_cpus();

// Where helper threads (the progress line, the trace reader) run: the
// allowed CPUs other than the measured ones, or all of them when every one
// is measured.
std::vector<int> helper_cpus(const std::vector<int>& allowed, const std::vector<int>& measured);

// How often a helper thread may wake: 50 times a second on CPUs of its
// own, 4 when it shares the measured ones, so that its own events stay few.
std::chrono::milliseconds helper_period(const std::vector<int>& helpers,
                                        const std::vector<int>& measured,
                                        std::chrono::milliseconds own);

// Binds the calling thread to `cpu` alone.
[[nodiscard]] std::expected<void, common::Error> pin_current_thread(int cpu);

// Binds the calling thread to the CPUs of `cpus`.
[[nodiscard]] std::expected<void, common::Error> pin_current_thread(const std::vector<int>& cpus);

// A thread that runs on `cpus` from its first instruction, never on any
// other CPU, with SIGINT and SIGTERM blocked so that they reach the
// measuring thread. It is joined when it goes out of scope.
// The stack of each of the run's threads: enough for the deepest (the trace
// reader's decoding), and small, because --rt locks every thread's stack.
inline constexpr std::size_t kThreadStackBytes = std::size_t{512} << 10U;

class PinnedThread {
public:
    PinnedThread() = default;
    PinnedThread(const std::vector<int>& cpus, std::function<void()> body);
    PinnedThread(const PinnedThread&) = delete;
    PinnedThread& operator=(const PinnedThread&) = delete;
    PinnedThread(PinnedThread&& other) noexcept;
    PinnedThread& operator=(PinnedThread&& other) noexcept;
    ~PinnedThread() { join(); }

    // 0 when the thread started, else pthread_create's error.
    [[nodiscard]] int error() const { return error_; }
    void join();

private:
    pthread_t thread_{};
    bool started_ = false;
    int error_ = 0;
    std::unique_ptr<std::function<void()>> body_;
};

// The CPU the calling thread runs on now.
int current_cpu();

}  // namespace tickprobe
