// Where the helper threads run: every allowed CPU but the measured ones;
// and what a thread that runs out of memory does.
#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"
#include "tests/run_program.hpp"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include <unistd.h>

namespace tickprobe {
namespace {

TEST(HelperCpus, EveryAllowedCpuButTheMeasuredOnes) {
    EXPECT_EQ(helper_cpus({0, 1, 2, 3}, {2}), (std::vector<int>{0, 1, 3}));
    EXPECT_EQ(helper_cpus({0, 1, 2, 3}, {1, 2}), (std::vector<int>{0, 3}));
    EXPECT_EQ(helper_cpus({0, 1}, {0}), std::vector<int>{1});
    EXPECT_EQ(helper_cpus({4}, {4}), std::vector<int>{4});  // nowhere else to go
    EXPECT_EQ(helper_cpus({0, 1}, {0, 1}), (std::vector<int>{0, 1}));
    EXPECT_EQ(helper_cpus({0, 1}, {7}), (std::vector<int>{0, 1}));
    // Sharing the measured CPUs, a helper wakes at most four times a second.
    using std::chrono::milliseconds;
    EXPECT_EQ(helper_period({0, 3}, {1, 2}, milliseconds(20)), milliseconds(20));
    EXPECT_EQ(helper_period({1, 2}, {1, 2}, milliseconds(20)), milliseconds(250));
    EXPECT_EQ(helper_period({1, 2}, {2}, milliseconds(500)), milliseconds(500));
}

// A thread that runs out of memory cannot hand its error back: the process
// cleans up as for an ending signal (the tracing instance goes), says why
// and ends with status 2, not with an abort.
TEST(PinnedThread, OutOfMemoryCleansUpAndEndsWithStatus2) {
    const RunResult child = run_in_child([] {
        set_forced_exit_cleanup([]() noexcept {
            if (::write(1, "cleaned up\n", 11) < 0) ::_exit(3);
        });
        PinnedThread thread(allowed_cpus(), [] { throw std::bad_alloc(); });
        thread.join();
        return 0;
    });
    EXPECT_EQ(child.exit_status, 2);
    EXPECT_EQ(child.out, "cleaned up\n");
    EXPECT_EQ(child.err, "tickprobe: out of memory (see ulimit -v)\n");
}

}  // namespace
}  // namespace tickprobe
