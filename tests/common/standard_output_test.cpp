// The checked console stream: a closed descriptor is known at once, on
// standard output and on standard error alike, and what is written reaches
// the descriptor it was made for.
#include "common/standard_output.hpp"
#include "tests/run_program.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <unistd.h>

namespace common {
namespace {

TEST(StandardOutput, AClosedDescriptorIsAnErrorFromTheStart) {
    for (const int fd : {1, 2}) {
        const RunResult closed = run_in_child([fd] {
            ::close(fd);
            const StandardOutput out(fd);
            return out.error() == EBADF ? 0 : 1;
        });
        EXPECT_EQ(closed.exit_status, 0) << "descriptor " << fd;
        const RunResult open = run_in_child([fd] {
            const StandardOutput out(fd);
            return out.error() == 0 ? 0 : 1;
        });
        EXPECT_EQ(open.exit_status, 0) << "descriptor " << fd;
    }
}

TEST(StandardOutput, WritesToItsOwnDescriptor) {
    const RunResult run = run_in_child([] {
        StandardOutput out(1);
        StandardOutput err(2);
        out.stream() << "to standard output\n";
        err.stream() << "to standard error\n";
        return out.finish() == 0 && err.finish() == 0 ? 0 : 1;
    });
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "to standard output\n");
    EXPECT_EQ(run.err, "to standard error\n");
}

}  // namespace
}  // namespace common
