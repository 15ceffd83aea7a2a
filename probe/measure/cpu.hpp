// The CPUs this process may run on, and pinning a thread to one of them.
#pragma once

#include "common/error.hpp"

#include <expected>
#include <vector>

namespace tickprobe {

// The CPUs of the process's affinity mask (sched_getaffinity), in increasing order.
std::vector<int> allowed_cpus();

// Where helper threads (the progress line) run: the allowed CPUs other than
// the measured one, or all of them when it is the only one allowed.
std::vector<int> helper_cpus(const std::vector<int>& allowed, int measured);

// Binds the calling thread to `cpu` alone.
[[nodiscard]] std::expected<void, common::Error> pin_current_thread(int cpu);

// Binds the calling thread to the CPUs of `cpus`.
[[nodiscard]] std::expected<void, common::Error> pin_current_thread(const std::vector<int>& cpus);

// The CPU the calling thread runs on now.
int current_cpu();

}  // namespace tickprobe
