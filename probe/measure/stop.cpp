#include "probe/measure/stop.hpp"

#include <atomic>
#include <csignal>

#include <unistd.h>

namespace tickprobe {

namespace {

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");
using Cleanup = void (*)() noexcept;
std::atomic<Cleanup> g_cleanup{nullptr};
static_assert(std::atomic<Cleanup>::is_always_lock_free, "read in a signal handler");

extern "C" void on_stop_signal(int signal) {
    int none = 0;
    if (!g_stop_signal.compare_exchange_strong(none, signal)) {
        // The second signal: end at once, leaving nothing behind on the host.
        if (const Cleanup cleanup = g_cleanup.load(); cleanup != nullptr) cleanup();
        ::_exit(128 + signal);
    }
}

}  // namespace

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a sleep ends at once
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

void set_forced_exit_cleanup(void (*cleanup)() noexcept) { g_cleanup.store(cleanup); }

void request_stop(int signal) { g_stop_signal.store(signal, std::memory_order_relaxed); }

}  // namespace tickprobe
