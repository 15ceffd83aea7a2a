// The CPUs this process may run on, and pinning a thread to one of them.
#pragma once

#include "common/error.hpp"

#include <expected>
#include <vector>

namespace tickprobe {

// The CPUs of the process's affinity mask (sched_getaffinity), in increasing order.
std::vector<int> allowed_cpus();

// Binds the calling thread to `cpu` alone.
[[nodiscard]] std::expected<void, common::Error> pin_current_thread(int cpu);

// The CPU the calling thread runs on now.
int current_cpu();

}  // namespace tickprobe
