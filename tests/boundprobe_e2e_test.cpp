// Runs the built boundprobe.
#include "run_program.hpp"
#include "golden.hpp"

#include <gtest/gtest.h>

namespace {

// Checks the exit status, standard error and standard output against one fixed transcript, with
// and without arguments.
TEST(BoundprobeEndToEnd, PrintsTheGoldenTranscriptAndExits0) {
    const RunResult run = run_program(BOUNDPROBE);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden("boundprobe.txt"));
}

// Even --help is expected to yield the same golden transcript.
TEST(BoundprobeEndToEnd, ArgumentsChangeNothing) {
    const RunResult run = run_program(BOUNDPROBE, {.args = {"--help", "-x", "extra"}});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden("boundprobe.txt"));
}

}  // namespace
