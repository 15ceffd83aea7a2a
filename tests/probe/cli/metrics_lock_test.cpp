// The lock of a metrics file: a second run waits for the first, and gives
// up after its bound.
#include "probe/cli/metrics_lock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace tickprobe {
namespace {

TEST(MetricsLock, ASecondLockWaitsForTheFirstAndGivesUpAfterItsBound) {
    char dir[] = "/tmp/kestrel-lock-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/t.prom";
    {
        auto first = lock_totals(path, std::chrono::milliseconds(0));
        ASSERT_TRUE(first.has_value());
        const auto second = lock_totals(path, std::chrono::milliseconds(50));
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().context,
                  "cannot lock " + path + ".lock: another run held it for the 0.05 s a run waits");
    }
    EXPECT_TRUE(lock_totals(path, std::chrono::milliseconds(0)).has_value());  // released
    ::unlink((path + ".lock").c_str());
    ::rmdir(dir);
}

}  // namespace
}  // namespace tickprobe
