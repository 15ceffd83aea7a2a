// Phase 1: what the host says about its clocks and scheduling, read from
// /proc, /sys and the process itself. A fact the host does not expose is
// empty ("unknown"), never a guess and never an error.
#pragma once

#include "probe/run/host_root.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

struct TscFlags {
    bool constant_tsc = false;
    bool nonstop_tsc = false;
    bool tsc_known_freq = false;
    bool rdtscp = false;
    bool operator==(const TscFlags&) const = default;
};

struct CpuInfo {
    std::optional<std::string> model;
    std::optional<TscFlags> tsc;
};

// The kernel command-line parameters that bear on timer noise; each is
// empty when absent. A bare parameter ("nohz_full") has an empty value.
struct BootParameters {
    std::optional<std::string> isolcpus;
    std::optional<std::string> nohz_full;
    std::optional<std::string> rcu_nocbs;
    std::optional<std::string> max_cstate;  // processor.max_cstate
    std::optional<std::string> idle;
    std::optional<std::string> mitigations;
    std::optional<std::string> preempt;
    std::optional<std::string> irqaffinity;
    std::optional<std::string> skew_tick;
    std::optional<std::string> nosmt;  // present: "", or its value
    std::optional<std::string> nmi_watchdog;
    std::optional<std::string> nosoftlockup;
    std::optional<std::string> intel_max_cstate;  // intel_idle.max_cstate
};

// The run-time settings that bear on timer noise, as their files say them.
struct TuningFacts {
    std::optional<std::string> workqueue_cpumask;    // /sys/devices/virtual/workqueue/cpumask
    std::optional<std::string> watchdog_cpumask;     // kernel.watchdog_cpumask
    std::optional<std::string> nmi_watchdog;         // kernel.nmi_watchdog
    std::optional<std::string> soft_watchdog;        // kernel.soft_watchdog
    std::optional<std::string> timer_migration;      // kernel.timer_migration
    std::optional<std::string> stat_interval;        // vm.stat_interval
    std::optional<std::string> sched_rt_runtime_us;  // kernel.sched_rt_runtime_us
    std::optional<std::string> boost;                // /sys/devices/system/cpu/cpufreq/boost: 1 on
    std::optional<std::string> no_turbo;  // /sys/devices/system/cpu/intel_pstate/no_turbo: 1 off
    // tickprobe's cgroup's CPU quota as cgroup v2's cpu.max says it ("max
    // 100000"), from cpu.max or from cgroup v1's cpu.cfs_quota_us and period.
    std::optional<std::string> cpu_max;
    std::string cpu_max_source;                     // the file it was read from
    bool cpuset_partitions = false;                 // cgroup v2 with the cpuset controller
    std::optional<std::string> sched_rt_period_us;  // kernel.sched_rt_period_us
    std::optional<bool> irqbalance;                 // whether it runs
    // /etc/default/irqbalance's ban in its two spellings, as written:
    // IRQBALANCE_BANNED_CPULIST, and the older mask IRQBALANCE_BANNED_CPUS.
    std::optional<std::string> irqbalance_banned;
    std::optional<std::string> irqbalance_banned_mask;
    std::optional<std::string> writeback_cpumask;  // /sys/bus/workqueue/devices/writeback/cpumask
    std::optional<std::string> default_smp_affinity;  // /proc/irq/default_smp_affinity, a mask
    std::optional<std::string> numa_balancing;        // kernel.numa_balancing
};

// Whether user space may move an interrupt.
enum class IrqKind : std::uint8_t {
    movable,  // its smp_affinity may be written
    managed,  // the kernel manages its affinity: a write fails
    unknown,  // neither debugfs nor the file's mode tells: never proposed as a write
};

// A device interrupt as /proc/irq/N says it: where it may go, and whether
// user space may move it.
struct IrqAffinity {
    int irq = 0;
    std::vector<int> cpus;  // smp_affinity_list
    IrqKind kind = IrqKind::movable;
    bool operator==(const IrqAffinity&) const = default;
};

// A NUMA node and its CPUs; nodes may be sparse (0 and 2).
struct NumaNode {
    int id = 0;
    std::vector<int> cpus;
    bool operator==(const NumaNode&) const = default;
};

// What the kernel was built with, of what bears on timer noise: from
// /proc/config.gz, or /boot/config-RELEASE.
struct KernelConfig {
    std::optional<std::uint64_t> hz;   // CONFIG_HZ
    bool no_hz_full = false;           // CONFIG_NO_HZ_FULL: nohz_full= can work
    bool rcu_nocb_cpu = false;         // CONFIG_RCU_NOCB_CPU: rcu_nocbs= can work
    bool preempt_dynamic = false;      // CONFIG_PREEMPT_DYNAMIC: preempt= can choose the model
    bool irq_time_accounting = false;  // CONFIG_IRQ_TIME_ACCOUNTING: /proc/stat's irq time is exact
    // The preemption model built in: "none", "voluntary", "full" or "rt".
    std::optional<std::string> preempt_model;
    std::string source;  // the file it was read from
};

// The preemption model in force and where it was read.
struct Preemption {
    std::string model;   // "none", "voluntary", "full", "rt"
    std::string source;  // "debugfs", "preempt= on the command line", "the built-in default"
};

// A cpuidle state of the measured CPU.
struct IdleState {
    std::string name;
    std::uint64_t exit_latency_us = 0;
    bool disabled = false;
    bool operator==(const IdleState&) const = default;
};

struct CpuIdle {
    std::optional<std::string> driver;  // "intel_idle", "acpi_idle", "haltpoll", "none"
    std::optional<std::string> governor;
    std::vector<IdleState> states;  // of the measured CPU; none without cpuidle
};

// How the host's kernel command line is set.
enum class BootSetup : std::uint8_t {
    grub,            // /etc/default/grub: update-grub writes the command line
    kernel_install,  // /etc/kernel/cmdline: kernel-install writes the boot entries
    other,           // neither: a VMM, or a loader tickprobe does not know
};

// The boot configuration: what it gives the kernel at the next boot, which
// may differ from the running command line (a change not booted yet).
struct BootConfig {
    BootSetup setup = BootSetup::other;
    // GRUB's two variables after /etc/default/grub and its drop-ins, each
    // file read in the order update-grub sources them, the last assignment
    // winning; the kernel gets GRUB_CMDLINE_LINUX, then _DEFAULT.
    std::string grub_linux{};
    std::string grub_linux_default{};
    std::vector<std::string> grub_dropins{};  // /etc/default/grub.d/*.cfg, in the order read
    std::string kernel_cmdline{};             // /etc/kernel/cmdline, whole
};

// The command line the boot configuration gives the kernel, or none for `other`.
std::optional<std::string> configured_cmdline(const BootConfig& config);

// What the host says of one CPU.
struct CpuFacts {
    std::optional<std::string> model;
    std::optional<TscFlags> tsc;
    std::optional<std::string> governor;
    std::optional<std::uint64_t> frequency_khz;    // now
    std::optional<std::vector<int>> smt_siblings;  // itself included
    CpuIdle cpuidle;
    std::optional<std::uint64_t> fair_server_runtime_ns;  // from debugfs
};

// What the host says of itself, the same for every CPU.
struct HostFacts {
    std::optional<std::string> hostname;
    std::optional<std::string> kernel;
    // "none" on bare metal (no CPUID hypervisor bit), else the hypervisor
    // that CPUID leaf 0x40000000 names: "KVM", "Hyper-V", "VMware", ...
    std::optional<std::string> hypervisor;
    std::optional<int> logical_cpus;                // configured: the possible CPUs, present or not
    std::optional<std::vector<int>> possible_cpus;  // /sys/devices/system/cpu/possible
    std::optional<std::vector<int>> present_cpus;   // /sys/devices/system/cpu/present
    std::optional<std::vector<int>> online_cpus;    // /sys/devices/system/cpu/online
    std::optional<std::string> clocksource;
    std::optional<std::vector<std::string>> available_clocksources;
    std::optional<bool> smt_active;
    std::optional<std::vector<int>> isolated_cpus;
    std::optional<std::vector<int>> nohz_full_cpus;
    // The CPUs of isolated cgroup v2 cpuset partitions (cpuset.cpus.isolated).
    std::optional<std::vector<int>> partition_isolated_cpus;
    std::optional<std::vector<int>> boot_cpu_siblings;  // CPU 0's SMT siblings, itself included
    std::optional<KernelConfig> kernel_config;          // unknown when neither file can be read
    std::optional<Preemption> preemption;
    std::optional<std::vector<double>> load_average;  // 1, 5 and 15 minutes, at the start
    BootParameters boot;
    std::optional<std::uint64_t> timer_slack_ns;
    std::optional<std::string> transparent_hugepages;
    std::optional<std::string> sys_hypervisor;  // /sys/hypervisor/type, where the kernel has it
    std::optional<std::string> cgroup;          // tickprobe's, cgroup v2
    std::optional<std::vector<int>> cpuset;     // the CPUs that cgroup may use
    std::optional<std::string> cmdline;         // /proc/cmdline, whole
    BootConfig boot_config;
    std::vector<NumaNode> numa_nodes;  // empty: unknown
    // The SMT threads of each core that has an online CPU, each list once.
    std::vector<std::vector<int>> smt_cores;
    // The interrupts whose affinity the kernel manages (read-only from
    // user space), from debugfs; unknown where it cannot be read.
    std::optional<std::vector<int>> managed_irqs;
    std::vector<IrqAffinity> irq_affinities;  // every interrupt of /proc/irq
    // The CPUs PID 1 may run on (systemd's CPUAffinity=), which the
    // services it starts inherit; and whether PID 1 is systemd.
    std::optional<std::vector<int>> init_cpus;
    bool init_is_systemd = false;
    // CPUAffinity= as system.conf and its drop-ins set it for the next
    // start of PID 1 (none: not set), and the drop-ins read after
    // tickprobe's own would be.
    std::optional<std::vector<int>> systemd_cpu_affinity;
    std::vector<std::string> systemd_dropins_after;
    TuningFacts tuning;
};

// Parsers of the hosts' texts. Each takes the file's content.

// The model name and the TSC flags of the entry for `cpu` in /proc/cpuinfo
// (the first entry when that CPU has none).
CpuInfo parse_cpuinfo(std::string_view text, int cpu);
// A CPU list in the kernel's forms (see cpu_list.hpp); an empty text is
// the empty list, a malformed one is unknown.
std::optional<std::vector<int>> known_cpu_list(std::string_view text);
// The CPUs a list may name (nr_cpu_ids): one past the highest possible
// CPU, else the configured count; 0 where neither is known. A list naming a
// CPU at or beyond it is ignored by the kernel whole.
int nr_cpu_ids(const HostFacts& host);
// Whether the host is a guest: CPUID names a hypervisor.
bool on_virtual_machine(const HostFacts& host);

// The hypervisor from the CPUID hypervisor bit and the 12-byte vendor of
// leaf 0x40000000: "none" without the bit, a known vendor by its name, any
// other as it is, printable.
std::string hypervisor_name(bool hypervisor_bit, std::string_view vendor);

// A kernel's build configuration ("CONFIG_HZ=250", "# CONFIG_NO_HZ_FULL is
// not set"); a symbol that is absent or not set is not built.
KernelConfig parse_kernel_config(std::string_view text, std::string source);

// The preemption model: debugfs's sched/preempt ("none voluntary (full)")
// when readable, else preempt= on the command line of a PREEMPT_DYNAMIC
// kernel, else the model the kernel was built with; unknown without any.
std::optional<Preemption> preemption_in_force(const std::optional<std::string>& debugfs_preempt,
                                              const std::optional<std::string>& cmdline_preempt,
                                              const std::optional<KernelConfig>& config);

// /proc/loadavg's three averages.
std::optional<std::vector<double>> parse_loadavg(std::string_view text);

// /sys/devices/system/cpu/nohz_full: a CPU list, or "(null)" for none.
std::optional<std::vector<int>> parse_nohz_full(std::string_view text);
// The parameters in force on a command line, by the kernel's rules
// (run/kernel_cmdline.hpp): the first isolcpus= and nohz_full=, the
// last of the others.
BootParameters parse_cmdline(std::string_view text);
// The bracketed choice of a sysfs selector: "always [madvise] never" -> "madvise".
std::optional<std::string> parse_selected(std::string_view text);
// The first line, without surrounding blanks; unknown when it is empty.
std::optional<std::string> parse_line(std::string_view text);
// A number as sysfs writes it, with blanks around it (its line feed).
std::optional<std::uint64_t> parse_sysfs_number(std::string_view text);

// `facts` with every text made printable (common::printable): the host
// name, model, command line and sysfs texts can hold any bytes.
HostFacts printable_facts(HostFacts facts);
CpuFacts printable_facts(CpuFacts facts);

// The path of the cgroup v1 hierarchy that holds `controller` in
// /proc/self/cgroup ("4:cpu,cpuacct:/user.slice"), or unknown.
std::optional<std::string> parse_cgroup_v1_path(std::string_view text, std::string_view controller);
// A cgroup v1 quota and period in cgroup v2's cpu.max form: "max 100000"
// for a quota of -1, else "50000 100000".
std::optional<std::string> v1_cpu_max(std::string_view quota, std::string_view period);
// The list after "Cpus_allowed_list:" in a /proc/PID/status.
std::optional<std::vector<int>> parse_cpus_allowed(std::string_view status);
// Whether debugfs's state of an interrupt (/sys/kernel/debug/irq/irqs/N)
// marks its affinity as managed by the kernel.
bool managed_in_debugfs(std::string_view text);

// The host's facts, printable.
HostFacts read_host_facts(const HostRoot& root = {});
// The facts of each CPU of `cpus`, in their order, printable: its cpuinfo
// entry, cpufreq, SMT siblings, idle states and fair server.
std::vector<CpuFacts> read_cpu_facts(const std::vector<int>& cpus, const HostRoot& root = {});

}  // namespace tickprobe
