#include "probe/measure/pm_qos.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tickprobe {

PmQosHold::~PmQosHold() {
    // A moved-from hold carries -1 and closes nothing.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The device numbers of the kernel's PM QoS device as sysfs says them
// ("10:259"); none where it cannot be read.
std::optional<dev_t> pm_qos_device(const char* sysfs_dev) {
    const auto text = common::system_io::read_text_file(sysfs_dev);
    if (!text) return std::nullopt;
    const std::size_t colon = text->find(':');
    const auto major =
        common::parse_unsigned(common::trim(std::string_view(*text).substr(0, colon)));
    const auto minor =
        colon == std::string::npos
            ? std::nullopt
            : common::parse_unsigned(common::trim(std::string_view(*text).substr(colon + 1)));
    if (!major || !minor) return std::nullopt;
    return makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
}

constexpr unsigned kMiscMajor = 10;

}  // namespace

std::expected<PmQosHold, common::Error> hold_cpu_latency(std::uint32_t us,
                                                         const std::string& option,
                                                         const char* path, const char* sysfs_dev) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return std::unexpected(common::Error{
            option + " needs write access to " + std::string(path) + " (root)", errno});
    }
    struct stat info {};
    const std::optional<dev_t> expected = pm_qos_device(sysfs_dev);
    const bool device = ::fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) &&
                        (expected ? info.st_rdev == *expected : major(info.st_rdev) == kMiscMajor);
    if (!device) {
        ::close(fd);
        return std::unexpected(common::Error{
            option + " cannot hold a latency target: " + std::string(path) +
                " is not the kernel's PM QoS device (a character device, " +
                (expected
                     ? std::to_string(major(*expected)) + ":" + std::to_string(minor(*expected))
                     : "major " + std::to_string(kMiscMajor)) +
                ")",
            0});
    }
    const auto target = static_cast<std::int32_t>(us);
    if (::write(fd, &target, sizeof target) != static_cast<ssize_t>(sizeof target)) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(
            common::Error{option + " cannot set a latency target in " + std::string(path), error});
    }
    return PmQosHold(fd);
}

}  // namespace tickprobe
