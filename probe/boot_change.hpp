// A proposed change of the kernel command line in the form the host's boot
// set-up takes: only the parameters that are added or changed, and for
// GRUB a drop-in file, for kernel-install the edited /etc/kernel/cmdline,
// and otherwise a word on where to set them. Sysctls as a file for
// /etc/sysctl.d. Pure functions of texts.
#pragma once

#include "probe/host_facts.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickprobe {

struct BootChange {
    std::vector<std::string> parameters;  // added or changed, "key=value" or "key"
    std::vector<std::string> notes;       // what else to do by hand, one line each
    std::string cmdline_after;            // what /proc/cmdline would read
    std::string file;                     // the file to write; empty for `other`
    std::string text;                     // its whole text
    std::vector<std::string> before;      // the commands before writing it
    std::vector<std::string> steps;       // the commands after writing it
};

// `cmdline` with each of `parameters` ("key=value" or "key") in place of
// the same key, or added at the end; what follows "--" is init's and stays last.
std::string with_parameters(std::string_view cmdline, const std::vector<std::string>& parameters);

// The change from `cmdline` (/proc/cmdline) to one with `proposed`, for the
// boot set-up `setup`; `kernel_cmdline` is /etc/kernel/cmdline's text where
// the set-up is kernel-install. A proposed parameter already on the command
// line as it is needs no change.
BootChange plan_boot_change(std::string_view cmdline, const std::vector<std::string>& proposed,
                            BootSetup setup, std::string_view kernel_cmdline);

struct SysctlChange {
    std::string file;  // "/etc/sysctl.d/90-tickprobe.conf"
    std::string text;  // "kernel.timer_migration = 0\n..."
    std::string step;  // "sysctl --system"
};

// The file that sets `settings` ((key, value)) at every boot.
SysctlChange plan_sysctls(const std::vector<std::pair<std::string, std::string>>& settings);

}  // namespace tickprobe
