// The stop signals: the first asks the run to stop, a second ends it.
#include "probe/measure/stop.hpp"
#include "tests/run_program.hpp"

#include <gtest/gtest.h>

#include <csignal>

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

}  // namespace
}  // namespace tickprobe
