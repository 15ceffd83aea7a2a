// Choosing the CPUs to measure: the kernel's cpu-list forms for --cpus.
#pragma once

#include "common/error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

// The CPUs of `text`, increasing and without repeats: single CPUs and
// ranges ("0-3,8,10-11"), ranges with a stride ("0-15:2/4", the first 2 of
// every 4), or "all", the CPUs of `allowed`. Each must be below `existing`
// (the CPUs the host has) and in `allowed`. The error names the bad part,
// after "--cpus: ".
[[nodiscard]] std::expected<std::vector<int>, common::Error> parse_cpu_selection(
    std::string_view text, const std::vector<int>& allowed, int existing);

// The CPUs of --housekeeping: a list that is not empty, of CPUs below
// `existing`. The error begins "--housekeeping: " and names the CPU.
[[nodiscard]] std::expected<std::vector<int>, common::Error> parse_housekeeping(
    std::string_view text, int existing);

// What --cpus auto measures, for a service that runs unattended: the CPUs
// the host isolates (`isolated`: isolcpus=, nohz_full=) that the process
// may run on; where there are none, the highest-numbered allowed CPU
// outside `housekeeping`; on a host with no other, the highest allowed.
[[nodiscard]] std::vector<int> automatic_cpus(const std::vector<int>& isolated,
                                              const std::vector<int>& housekeeping,
                                              const std::vector<int>& allowed);

}  // namespace tickprobe
