// Runs the built boundprobe.
#include "tests/golden.hpp"
#include "tests/run_program.hpp"

#include <gtest/gtest.h>

namespace physics {
namespace {

// BOUNDPROBE is a macro defined outside this file that gives the program to run.
TEST(BoundprobeEndToEnd, PrintsTheGoldenTranscriptAndExits0) {
    const RunResult run = run_program(BOUNDPROBE);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden("boundprobe.txt"));
}

// A German locale writes a decimal comma, so number formatting that followed the environment would
// alter the transcript.
TEST(BoundprobeEndToEnd, ArgumentsClosedInputAndLocaleChangeNothing) {
    const RunResult run = run_program(
        BOUNDPROBE, {.args = {"--help", "-x", "extra"},
                     .env = {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LC_NUMERIC=de_DE.UTF-8"},
                     .close_stdin = true});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden("boundprobe.txt"));
}

// Each write to /dev/full fails with ENOSPC, and a closed descriptor gives EBADF. A failed write
// must turn into status 1 and a message, not a silent success.
TEST(BoundprobeEndToEnd, UnwritableStandardOutputEndsWithStatus1) {
    EXPECT_EQ(run_program(BOUNDPROBE, {.stdout_to = StdoutTo::dev_full}).err,
              "Error: cannot write standard output: No space left on device (errno 28, ENOSPC)\n");
    EXPECT_EQ(run_program(BOUNDPROBE, {.stdout_to = StdoutTo::dev_full}).exit_status, 1);
    const RunResult closed = run_program(BOUNDPROBE, {.stdout_to = StdoutTo::closed});
    EXPECT_EQ(closed.exit_status, 1);
    EXPECT_EQ(closed.err,
              "Error: cannot write standard output: Bad file descriptor (errno 9, EBADF)\n");
}

TEST(BoundprobeEndToEnd, FileSizeLimitOnStandardOutputEndsWithStatus1) {
    // The transcript (about 5 KB) goes to a file that may not pass 1 KiB;
    // SIGXFSZ, left at its default, must not end the run.
    const RunResult run = run_program(BOUNDPROBE, {.file_size_limit = 1024});
    // An exit status and the EFBIG text show that the write returned an error and the program
    // ended by itself.
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "Error: cannot write standard output: File too large (errno 27, EFBIG)\n");
}

// A full non-blocking pipe refuses or shortens a write with EAGAIN instead of waiting. The writer
// has to continue from where it stopped, or part of the transcript is lost or repeated.
TEST(BoundprobeEndToEnd, SlowNonBlockingPipeGetsTheWholeTranscript) {
    const RunResult run = run_program(BOUNDPROBE, {.stdout_to = StdoutTo::slow_nonblocking_pipe});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, golden("boundprobe.txt"));
}

}  // namespace
}  // namespace physics
