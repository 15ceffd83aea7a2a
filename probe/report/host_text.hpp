// The host's facts in the words the console and the HTML report share.
#pragma once

#include "probe/run/host_facts.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

std::string yes_no(bool value);
// "active", "inactive", "unknown".
std::string smt_text(std::optional<bool> active);
// "3,11"; "none" for an empty list, "unknown" for none read.
std::string cpus_text(const std::optional<std::vector<int>>& cpus);
// "constant_tsc yes, nonstop_tsc yes, tsc_known_freq no, rdtscp yes".
std::string tsc_text(const std::optional<TscFlags>& tsc);
// "CONFIG_HZ=250, NO_HZ_FULL built, RCU_NOCB_CPU built (/proc/config.gz)".
std::string kernel_config_text(const std::optional<KernelConfig>& config);
// "driver intel_idle, governor menu: POLL 0 ns, C1 2.0 µs, C6 133 µs (disabled)".
std::string idle_text(const CpuIdle& idle);
// "0.34 1.74 3.76".
std::string load_text(const std::vector<double>& averages);
// A boot parameter: "isolcpus=3", "nosmt" (set without a value), "idle unset".
std::string parameter_text(std::string_view name, const std::optional<std::string>& value);

}  // namespace tickprobe
