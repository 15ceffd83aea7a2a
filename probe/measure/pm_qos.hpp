// PM QoS for the length of a run: /dev/cpu_dma_latency held at 0, as
// cyclictest holds it by default, so that no CPU enters an idle state with
// an exit latency. The kernel drops the request when the file is closed, so
// the host is as it was once the hold ends, however the process ends.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <expected>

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
// (0 keeps every CPU out of idle states); the error says what is missing.
[[nodiscard]] std::expected<PmQosHold, common::Error> hold_cpu_latency(
    std::uint32_t us, const char* path = "/dev/cpu_dma_latency");

}  // namespace tickprobe
