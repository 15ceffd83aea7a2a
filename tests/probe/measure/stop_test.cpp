// The stop signals: the first asks the run to stop, a second ends it.
#include "probe/measure/stop.hpp"
#include "tests/run_program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <exception>
#include <new>
#include <thread>

#include <unistd.h>

namespace tickprobe {
namespace {

TEST(StopSignals, TheFirstAsksTheRunToStopAndASecondEndsItAtOnce) {
    const RunResult once = run_in_child([] {
        install_stop_handlers();
        std::raise(SIGTERM);
        return stop_signal() == SIGTERM ? 0 : 1;  // still running, asked to stop
    });
    EXPECT_EQ(once.exit_status, 0);
    const RunResult twice = run_in_child([] {
        install_stop_handlers();
        std::raise(SIGINT);
        std::raise(SIGINT);
        return 0;  // not reached: the second signal ends the process
    });
    EXPECT_EQ(twice.exit_status, 130);
}

// Out of memory where no handler can take it, as in a destructor or a
// noexcept call, ends as out of memory does anywhere: its line and status 2,
// never an abort.
void allocate_beyond_any_memory() noexcept {
    volatile std::size_t huge = std::size_t{1} << 62U;
    void* volatile kept = ::operator new(huge);  // throws std::bad_alloc
    ::operator delete(kept);
}

TEST(StopSignals, OutOfMemoryThatReachesTerminateEndsWithItsLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator aborts on such a size before any handler";
#endif
    const RunResult ended = run_in_child([] {
        install_terminate_handler();
        allocate_beyond_any_memory();
        return 0;  // not reached
    });
    EXPECT_EQ(ended.exit_status, 2);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.err, "tickprobe: out of memory (see ulimit -v)\n");
    // Anything else still aborts, with the runtime's word on what it was.
    const RunResult aborted = run_in_child([] {
        install_terminate_handler();
        install_terminate_handler();  // twice, as a test may: never its own previous handler
        std::terminate();
        return 0;
    });
    EXPECT_EQ(aborted.signal, SIGABRT);
    EXPECT_EQ(aborted.err, "terminate called without an active exception\n");
}

// An ending asked for on another thread while a hold is open (a second stop
// signal, an ending signal) waits for the hold to end, then cleans up and
// ends the process as the signal would: what the hold guards (the tracing
// instance made but its cleanup not yet set) is never cut short.
TEST(StopSignals, AnEndingDuringAHoldComesWhenTheHoldEnds) {
    const struct {
        int signal;
        bool twice;
        int status;  // or the signal that ends it
        int ending_signal;
    } cases[] = {{SIGINT, true, 130, 0}, {SIGHUP, true, 129, 0}, {SIGUSR1, false, -1, SIGUSR1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        const RunResult run = run_in_child([&c] {
            install_stop_handlers();
            set_forced_exit_cleanup(
                +[]() noexcept { [[maybe_unused]] const ssize_t n = ::write(2, "cleaned\n", 8); });
            std::atomic<bool> go{false};
            std::thread other([&] {  // started before the hold: no signal blocked
                while (!go.load()) std::this_thread::yield();
                ::raise(c.signal);
                if (c.twice) ::raise(c.signal);
            });
            {
                const HeldSignals held;
                go.store(true);
                other.join();
                [[maybe_unused]] const ssize_t n = ::write(1, "held\n", 5);
            }
            return 0;  // not reached: the hold's end ends the process
        });
        EXPECT_EQ(run.out, "held\n");
        EXPECT_EQ(run.err, "cleaned\n");
        EXPECT_EQ(run.exit_status, c.status);
        EXPECT_EQ(run.signal, c.ending_signal);
    }
}

}  // namespace
}  // namespace tickprobe
