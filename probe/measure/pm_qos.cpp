#include "probe/measure/pm_qos.hpp"

#include <cerrno>
#include <cstdint>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace tickprobe {

PmQosHold::~PmQosHold() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<PmQosHold, common::Error> hold_cpu_latency(std::uint32_t us, const char* path) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(common::Error{
            "--pm-qos needs write access to " + std::string(path) + " (root)", errno});
    }
    const auto target = static_cast<std::int32_t>(us);
    if (::write(fd, &target, sizeof target) != static_cast<ssize_t>(sizeof target)) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(
            common::Error{"--pm-qos cannot set a latency target in " + std::string(path), error});
    }
    return PmQosHold(fd);
}

}  // namespace tickprobe
