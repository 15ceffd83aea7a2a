// The settings checklist: every setting that bears on the result, read from
// the host, with what the measured CPUs want, whether it is met, why it
// matters here, the exact change, and whether that change can work on this
// kernel and host. A proposal merges with what the host has (it never takes
// a CPU out of an isolation list or drops a flag), keeps CPUs for the
// kernel's own work, and comes in the form the host's boot set-up takes.
// tickprobe changes none of them; it says what to type.
#pragma once

#include "probe/judge/cpu_run.hpp"
#include "probe/settings/boot_change.hpp"
#include "probe/settings/housekeeping.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

enum class SettingKind : std::uint8_t {
    parameter,  // a kernel parameter: at the next boot
    runtime,    // a sysfs write or a command, at once, until the next boot
    file,       // an edit of a configuration file, kept across boots, with a restart
    sysctl,     // a sysctl: at once, and in /etc/sysctl.d to last
    process,    // what the scheduler's own process does
    host,       // the hypervisor's side, which the guest cannot set
};

struct Setting {
    std::string id{};  // "nohz_full", "kernel.timer_migration"
    std::string current{};
    std::string recommended{};
    std::optional<bool> met{};  // unknown where the host does not say
    std::string why{};          // tied to a measured cause where there is one
    std::string change{};       // "nohz_full=3,5", "sysctl kernel.timer_migration=0"
    SettingKind kind = SettingKind::runtime;
    std::string cannot{};      // why the change cannot work here; empty when it can
    std::optional<int> cpu{};  // the CPU of a setting that is per CPU
    // The commands to paste, one a line, where `change` describes them.
    std::vector<std::string> commands{};
    // One of two ways, or a last resort: listed for the user to choose,
    // never put in the boot change.
    bool by_choice = false;
};

// A file that a proposal writes whole: what to run before (the directory
// it goes in) and after (what reads it).
struct FileChange {
    std::string file{};
    std::string text{};
    std::vector<std::string> before{};
    std::vector<std::string> after{};
};

struct Settings {
    std::vector<Setting> rows;
    Housekeeping housekeeping;
    std::string current_cmdline;  // /proc/cmdline
    BootChange boot;              // the parameters that can work, merged, in the host's form
    // Lines of their own where a proposal changes what the host has: a CPU
    // taken out of a routing list, a flag added.
    std::vector<std::string> merges;
    std::vector<std::string> left_off;  // "nohz_full=3: not built: # CONFIG_NO_HZ_FULL is not set"
    SysctlChange sysctls;
    // Files written whole (a systemd drop-in), and the edits of files that
    // last, with the restart that reads them.
    std::vector<FileChange> files;
    std::vector<std::string> lasting;
    // The other commands, in the table's order; `sysctl --system` sets the sysctls.
    std::vector<std::string> at_runtime;
};

std::string_view kind_name(SettingKind kind);
// The kind a report names, or none for a name it has no kind of.
std::optional<SettingKind> setting_kind_named(std::string_view name);

// A row's name as printed: its id, with its CPU where it is per CPU
// ("fair server (CPU 3)").
std::string setting_name(const Setting& setting);

// The checklist for the run and its CPUs, with `housekeeping` the CPUs
// --housekeeping chose (empty: the boot CPU and its SMT siblings). Without
// a measurement (`measured` false: `cpus` hold their facts alone) the rows
// that need one say "measure to know".
Settings check_settings(const RunFacts& facts, const std::vector<CpuRun>& cpus,
                        const std::vector<int>& housekeeping = {}, bool measured = true);

}  // namespace tickprobe
