#include "probe/measure/stop.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include <sched.h>
#include <exception>
#include <iterator>
#include <new>

#include <pthread.h>
#include <unistd.h>

namespace tickprobe {

namespace {

std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");
using Cleanup = void (*)() noexcept;
std::atomic<Cleanup> g_cleanup{nullptr};
static_assert(std::atomic<Cleanup>::is_always_lock_free, "read in a signal handler");

// The break: claimed by the first thread (1), then written and published (2).
std::atomic<int> g_break_state{0};
BreakEvent g_break;  // NOLINT: written once by the thread that claimed it, read after 2

// How many holds (HeldSignals) are open, and the signal whose ending waits
// for the last of them to close.
std::atomic<int> g_holds{0};
std::atomic<int> g_held_ending{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

// How many times the process was continued, and when, the first times.
std::atomic<unsigned> g_continued{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "written in a signal handler");
constexpr unsigned kKeptContinues = 16;
std::array<std::atomic<std::uint64_t>, kKeptContinues> g_continued_at{};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "written in a signal handler");

extern "C" void on_continue(int /*signal*/) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned index = g_continued.load(std::memory_order_relaxed);
    if (index < kKeptContinues) {
        g_continued_at[index].store(static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
                                    static_cast<std::uint64_t>(now.tv_nsec));
    }
    g_continued.fetch_add(1, std::memory_order_release);
}

extern "C" void on_stop_signal(int signal) {
    int none = 0;
    if (!g_stop_signal.compare_exchange_strong(none, signal)) {
        // The second signal: end at once, leaving nothing behind on the host.
        if (g_holds.load() > 0) {
            g_held_ending.store(signal);  // once the hold ends
            return;
        }
        if (const Cleanup cleanup = g_cleanup.load(); cleanup != nullptr) cleanup();
        ::_exit(128 + signal);
    }
}

// The signals that end a process by default, beside the stop signals.
constexpr int kEnding[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU,
                           SIGSEGV, SIGBUS,  SIGABRT, SIGFPE,  SIGILL,  SIGTRAP,   SIGSYS};
struct sigaction g_previous[NSIG];  // NOLINT: read in the handler, written before it is set

// The ending signals that come from outside the thread, not from its own
// fault or abort: they can wait for a hold to end.
constexpr int kAsynchronous[] = {SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                                 SIGPIPE, SIGVTALRM, SIGPROF, SIGXCPU};

bool asynchronous(int signal) {
    return std::ranges::find(kAsynchronous, signal) != std::end(kAsynchronous);
}

extern "C" void on_ending_signal(int signal) {
    if (g_holds.load() > 0 && asynchronous(signal)) {
        g_held_ending.store(signal);  // once the hold ends
        return;
    }
    if (const Cleanup cleanup = g_cleanup.load(); cleanup != nullptr) cleanup();
    // The disposition it had before, and the signal again: it ends the
    // process as it would have (a fatal one when the handler returns to
    // the faulting instruction), or reaches a sanitizer's own handler.
    ::sigaction(signal, &g_previous[signal], nullptr);
    ::raise(signal);
}

// Ends the process, cleaning up, as `signal` would have: a stop signal with
// 128 + it, any other by the disposition it had before ours.
void end_by(int signal) {
    if (const Cleanup cleanup = g_cleanup.load(); cleanup != nullptr) cleanup();
    if (signal == SIGINT || signal == SIGTERM || signal == SIGHUP) ::_exit(128 + signal);
    ::sigaction(signal, &g_previous[signal], nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // a disposition that let it pass
}

// The handler std::terminate had before ours: the runtime's own, which says
// what was thrown before it aborts.
std::terminate_handler g_previous_terminate = nullptr;

// std::terminate's handler: out of memory where no handler can take it
// (a destructor, a noexcept call) ends as out of memory does anywhere,
// cleaning up; anything else ends as it would have, with the runtime's word.
[[noreturn]] void on_terminate() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            end_out_of_memory();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the previous handler says what
        }
    }
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

// SIGINT, SIGTERM and SIGHUP to on_stop_signal, with `flags`.
void handle_stop_signals(int flags) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

void request_break(const BreakEvent& event) {
    int none = 0;
    if (!g_break_state.compare_exchange_strong(none, 1)) return;
    g_break = event;
    g_break_state.store(2, std::memory_order_release);
}

bool broken() { return g_break_state.load(std::memory_order_relaxed) != 0; }

std::optional<BreakEvent> break_event() {
    if (g_break_state.load(std::memory_order_acquire) != 2) return std::nullopt;
    return g_break;
}

void install_terminate_handler() {
    if (const std::terminate_handler previous = std::set_terminate(on_terminate);
        previous != on_terminate) {
        g_previous_terminate = previous;
    }
}

void install_stop_handlers() {
    handle_stop_signals(0);  // no SA_RESTART: a sleep ends at once
    struct sigaction continued {};
    continued.sa_handler = on_continue;
    sigemptyset(&continued.sa_mask);
    continued.sa_flags = SA_RESTART;
    ::sigaction(SIGCONT, &continued, nullptr);
    struct sigaction ending {};
    ending.sa_handler = on_ending_signal;
    sigemptyset(&ending.sa_mask);
    ending.sa_flags = SA_RESTART;
    for (const int signal : kEnding) {
        struct sigaction previous {};
        ::sigaction(signal, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;  // what the caller ignores stays so
        g_previous[signal] = previous;
        ::sigaction(signal, &ending, nullptr);
    }
}

void restart_calls_on_stop_signals() { handle_stop_signals(SA_RESTART); }

HeldSignals::HeldSignals() {
    g_holds.fetch_add(1);
    sigset_t held;
    sigemptyset(&held);
    // SIGABRT too, when another process sends it: abort(3) unblocks it itself.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE,
                             SIGVTALRM, SIGPROF, SIGXCPU, SIGABRT}) {
        sigaddset(&held, signal);
    }
    ::pthread_sigmask(SIG_BLOCK, &held, &previous_);
}

HeldSignals::~HeldSignals() {
    ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    if (g_holds.fetch_sub(1) == 1) {
        if (const int signal = g_held_ending.exchange(0); signal != 0) end_by(signal);
    }
}

unsigned continued_count() { return g_continued.load(std::memory_order_relaxed); }

bool continued_since(unsigned seen) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (g_continued.load(std::memory_order_acquire) != seen) return true;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited_ns =
            (now.tv_sec - start.tv_sec) * 1'000'000'000L + (now.tv_nsec - start.tv_nsec);
        if (waited_ns > 2'000'000L) return false;
        ::sched_yield();
    }
}

std::vector<std::uint64_t> continued_times(unsigned from, unsigned to) {
    std::vector<std::uint64_t> times;
    const unsigned kept =
        std::min({to, g_continued.load(std::memory_order_acquire), kKeptContinues});
    for (unsigned i = from; i < kept; ++i) times.push_back(g_continued_at[i].load());
    return times;
}

bool continued_within(std::uint64_t start_ns, std::uint64_t end_ns) {
    const std::vector<std::uint64_t> times = continued_times(0, continued_count());
    return std::ranges::any_of(times,
                               [&](std::uint64_t at) { return at >= start_ns && at <= end_ns; });
}

int stop_signal() { return g_stop_signal.load(std::memory_order_relaxed); }

void set_forced_exit_cleanup(void (*cleanup)() noexcept) { g_cleanup.store(cleanup); }

void end_out_of_memory() noexcept {
    if (const Cleanup cleanup = g_cleanup.load(); cleanup != nullptr) cleanup();
    constexpr char kLine[] = "tickprobe: out of memory (see ulimit -v)\n";
    [[maybe_unused]] const ssize_t written = ::write(2, kLine, sizeof kLine - 1);
    ::_exit(2);
}

void request_stop(int signal) { g_stop_signal.store(signal, std::memory_order_relaxed); }

}  // namespace tickprobe
