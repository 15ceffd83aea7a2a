// What the settings checklist reads of a host besides the run's facts, read
// once from the host's root, by the rules of the programs that read the
// same files: the boot configuration as update-grub or kernel-install
// reads it, irqbalance's ban in both spellings, systemd's CPUAffinity= with
// its drop-ins, the NUMA nodes (sparse ones too), each core's SMT threads,
// and whether each interrupt may be moved.
#pragma once

#include "probe/run/host_facts.hpp"
#include "probe/run/host_root.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

using ShellVariables = std::map<std::string, std::string, std::less<>>;

// `variables` after a POSIX shell sources `text`, for its plain assignments
// (NAME=value, with '...', "..." and $NAME or ${NAME} expanded inside double
// quotes and unquoted words); any other command is passed over.
ShellVariables shell_assignments(std::string_view text, ShellVariables variables);

// Whether a write to an interrupt's smp_affinity can work: debugfs's
// state where it can be read (`managed_in_debugfs`), else the file's mode,
// which tells a managed interrupt (0444) only on kernels from 6.12 on
// (`mode_tells`); before that a managed one is 0644 too, so a writable
// file without debugfs is unknown.
IrqKind irq_kind(std::optional<bool> managed_in_debugfs, bool writable, bool mode_tells);

// Whether `release` ("6.12.3-amd64") is of a kernel that makes a managed
// interrupt's smp_affinity read-only: 6.12 or later.
bool managed_affinity_read_only(std::string_view release);

// CPUAffinity= of systemd's [Manager] section after `files` (system.conf,
// then its drop-ins in order): each assignment adds to the set, an empty
// one clears it. None where no file sets it, or where a value is not a CPU list.
std::optional<std::vector<int>> systemd_cpu_affinity(const std::vector<std::string>& files);

// Reads the settings' facts of the host at `root` into `facts`.
void read_settings_facts(HostFacts& facts, const HostRoot& root);

}  // namespace tickprobe
