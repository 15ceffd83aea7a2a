// The settings checklist: every setting that bears on the result, read from
// the host, with what the measured CPUs want, whether it is met, why it
// matters here, the exact change, and whether that change can work on this
// kernel and host. tickprobe changes none of them; it says what to type.
#pragma once

#include "probe/cpu_run.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

enum class SettingKind : std::uint8_t {
    parameter,  // a kernel parameter: at the next boot
    runtime,    // a sysfs or sysctl write, at once
    process,    // what the scheduler's own process does
    host,       // the hypervisor's side, which the guest cannot set
};

struct Setting {
    std::string id;  // "nohz_full", "kernel.timer_migration"
    std::string current;
    std::string recommended;
    std::optional<bool> met;  // unknown where the host does not say
    std::string why;          // tied to a measured cause where there is one
    std::string change;       // "nohz_full=3,5", "sysctl kernel.timer_migration=0"
    SettingKind kind = SettingKind::runtime;
    bool reboot = false;
    std::string cannot;  // why the change cannot work here; empty when it can
};

struct Settings {
    std::vector<Setting> rows;
    std::string current_cmdline;        // /proc/cmdline
    std::string proposed_cmdline;       // with the parameters that can work, and isolcpus=
    std::vector<std::string> left_off;  // "nohz_full=3: not built: # CONFIG_NO_HZ_FULL is not set"
    std::vector<std::string> at_runtime;  // the commands, in the table's order
};

std::string_view kind_name(SettingKind kind);

// The checklist for the CPUs of `runs`.
Settings check_settings(const std::vector<CpuRun>& runs);

// `cmdline` with each of `parameters` ("key=value" or "key") in place of
// the same key, or added at the end; what follows "--" is init's and stays last.
std::string with_parameters(std::string_view cmdline, const std::vector<std::string>& parameters);

}  // namespace tickprobe
