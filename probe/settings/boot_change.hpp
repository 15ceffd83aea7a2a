// A proposed change of the kernel command line in the form the host's boot
// set-up takes: only the parameters that are added or changed, each held
// once, and for GRUB a drop-in that sets its two variables whole, for
// kernel-install the edited /etc/kernel/cmdline, and otherwise a word on
// where to set them. Sysctls as a file for /etc/sysctl.d. Pure functions
// of texts.
#pragma once

#include "probe/run/host_facts.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickprobe {

// GRUB's drop-in of the proposal: named to be read after every other.
inline constexpr std::string_view kGrubDropin = "/etc/default/grub.d/zz-tickprobe.cfg";

struct BootChange {
    std::vector<std::string> parameters;  // added or changed, "key=value" or "key"
    std::vector<std::string> notes;       // what else to do by hand, one line each
    std::string cmdline_after;            // what /proc/cmdline would read
    std::string file;                     // the file to write; empty for `other`
    std::string text;                     // its whole text
    std::vector<std::string> before;      // the commands before writing it
    std::vector<std::string> steps;       // the commands after writing it
};

// `cmdline` with each of `parameters` ("key=value" or "key") set once: in
// place of the first word of the same key, its other words removed, or
// added at the end; what follows "--" is init's and stays last.
std::string with_parameters(std::string_view cmdline, const std::vector<std::string>& parameters);

// The change from `cmdline` (/proc/cmdline) to one with `proposed`, for the
// boot configuration `config`. A proposed parameter that is in force as it
// is, given once, on the running line and in the configuration needs no change.
BootChange plan_boot_change(std::string_view cmdline, const std::vector<std::string>& proposed,
                            const BootConfig& config);

struct SysctlChange {
    std::string file;  // "/etc/sysctl.d/90-tickprobe.conf"
    std::string text;  // "kernel.timer_migration = 0\n..."
    std::string step;  // "sysctl --system"
};

// The file that sets `settings` ((key, value)) at every boot.
SysctlChange plan_sysctls(const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace tickprobe
