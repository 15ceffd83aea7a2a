// PM QoS for the length of a run: /dev/cpu_dma_latency held at 0, as
// cyclictest holds it by default, so that no CPU enters an idle state with
// an exit latency. The kernel drops the request when the file is closed, so
// the host is as it was once the hold ends, however the process ends.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace tickprobe {

class PmQosHold {
public:
    explicit PmQosHold(int fd) : fd_(fd) {}
    PmQosHold(const PmQosHold&) = delete;
    PmQosHold& operator=(const PmQosHold&) = delete;
    PmQosHold(PmQosHold&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    PmQosHold& operator=(PmQosHold&&) = delete;
    ~PmQosHold();

private:
    int fd_;
};

// Opens `path` (/dev/cpu_dma_latency) and writes the latency target `us`
// (0 keeps every CPU out of idle states), only where `path` is the kernel's
// own PM QoS device: a character device of the misc major whose numbers
// are those of `sysfs_dev` (/sys/class/misc/cpu_dma_latency/dev, "10:259"),
// never a regular file or another device put in its place. The error says
// what is missing, naming `option` (--pm-qos or --latency) as given.
[[nodiscard]] std::expected<PmQosHold, common::Error> hold_cpu_latency(
    std::uint32_t us, const std::string& option, const char* path = "/dev/cpu_dma_latency",
    const char* sysfs_dev = "/sys/class/misc/cpu_dma_latency/dev");

}  // namespace tickprobe
