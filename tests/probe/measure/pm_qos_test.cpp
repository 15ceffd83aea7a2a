// PM QoS is held only on the kernel's own device: a regular file or another
// device in its place is refused, unwritten, naming the option given.
#include "probe/measure/pm_qos.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace tickprobe {
namespace {

TEST(PmQos, IsHeldOnlyOnTheKernelsDevice) {
    const TempDir dir;
    const std::string file = dir.file("cpu_dma_latency");
    std::ofstream(file).close();
    const std::string sysfs = dir.file("dev");
    std::ofstream(sysfs) << "10:259\n";
    const struct {
        const char* name;
        std::string path;
        const char* option;
        std::string error;
    } cases[] = {
        {"a regular file", file, "--pm-qos",
         "--pm-qos cannot hold a latency target: " + file +
             " is not the kernel's PM QoS device (a character device, 10:259)"},
        {"another character device", "/dev/null", "--latency",
         "--latency cannot hold a latency target: /dev/null is not the kernel's PM QoS device (a "
         "character device, 10:259)"},
        {"nothing there", dir.file("none"), "--latency",
         "--latency needs write access to " + dir.file("none") + " (root)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = hold_cpu_latency(0, c.option, c.path.c_str(), sysfs.c_str());
        ASSERT_FALSE(held.has_value());
        EXPECT_EQ(held.error().context, c.error);
    }
    EXPECT_EQ(std::filesystem::file_size(file), 0U);  // never written
    if (::access("/dev/cpu_dma_latency", W_OK) == 0) {
        EXPECT_TRUE(hold_cpu_latency(0, "--pm-qos").has_value());
    }
}

}  // namespace
}  // namespace tickprobe
