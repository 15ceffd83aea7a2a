#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include <csignal>

#include <sched.h>

namespace tickprobe {

std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        // A failed call shows as an empty list, without an error code.
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

std::vector<int> helper_cpus(const std::vector<int>& allowed, const std::vector<int>& measured) {
    std::vector<int> others;
    for (const int cpu : allowed) {
        if (std::ranges::find(measured, cpu) == measured.end()) others.push_back(cpu);
    }
    // With 0 to 3 allowed and 2 measured this gives 0, 1 and 3; with 2 alone allowed and measured
    // it gives 2 again. The result is empty only when `allowed` is.
    return others.empty() ? allowed : others;
}

std::expected<void, common::Error> pin_current_thread(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        return std::unexpected(
            common::Error{"cannot pin to CPUs " + common::cpu_list_text(cpus), errno});
    }
    return {};
}

std::expected<void, common::Error> pin_current_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        return std::unexpected(common::Error{"cannot pin to CPU " + std::to_string(cpu), errno});
    }
    return {};
}

std::chrono::milliseconds helper_period(const std::vector<int>& helpers,
                                        const std::vector<int>& measured,
                                        std::chrono::milliseconds own) {
    const bool shared = std::ranges::any_of(
        helpers, [&](int cpu) { return std::ranges::find(measured, cpu) != measured.end(); });
    // Sharing sets a floor, not a fixed period: 20 ms becomes 250 ms, while 500 ms stays 500 ms.
    return shared ? std::max(own, std::chrono::milliseconds(250)) : own;
}

PinnedThread::PinnedThread(const std::vector<int>& cpus, std::function<void()> body)
    : body_(std::make_unique<std::function<void()>>(std::move(body))) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setaffinity_np(&attributes, sizeof set, &set);
    ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    // The new thread takes the signal mask and the affinity of this one at
    // its creation, before its attributes apply: block the stop signals and
    // move this thread to `cpus` for that moment, so that the new one never
    // has the measured CPU in its mask, not even at its first instant.
    sigset_t stop_signals;
    sigset_t previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    cpu_set_t own;
    const bool moved = ::sched_getaffinity(0, sizeof own, &own) == 0 &&
                       ::sched_setaffinity(0, sizeof set, &set) == 0;
    error_ = ::pthread_create(
        &thread_, &attributes,
        [](void* run) -> void* {
            try {
                (*static_cast<std::function<void()>*>(run))();
            } catch (const std::bad_alloc&) {
                end_out_of_memory();  // no thread waits for an error of this one
            }
            return nullptr;
        },
        body_.get());
    started_ = error_ == 0;
    if (moved) {
        ::sched_setaffinity(0, sizeof own, &own);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::pthread_attr_destroy(&attributes);
}

// The running thread holds a plain pointer to the function object. Moving the unique_ptr hands
// over ownership but leaves the object at its address, so the thread is not disturbed.
PinnedThread::PinnedThread(PinnedThread&& other) noexcept
    : thread_(other.thread_),
      started_(other.started_),
      error_(other.error_),
      body_(std::move(other.body_)) {
    // The source has nothing left to join, so its destructor does not wait for a thread it gave
    // away.
    other.started_ = false;
}

PinnedThread& PinnedThread::operator=(PinnedThread&& other) noexcept {
    if (this != &other) {
        // The thread held so far must end before its handle and body are replaced, as it may still
        // be running the function that body_ owns.
        join();
        thread_ = other.thread_;
        started_ = other.started_;
        error_ = other.error_;
        body_ = std::move(other.body_);
        other.started_ = false;
    }
    return *this;
}

void PinnedThread::join() {
    if (started_) {
        ::pthread_join(thread_, nullptr);
        started_ = false;
    }
}

int current_cpu() { return ::sched_getcpu(); }

}  // namespace tickprobe
