#include "probe/host_facts.hpp"

#include "probe/cpu_list.hpp"
#include "probe/measure/interference.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <cpuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

namespace tickprobe {

namespace {

using common::parse_int;
using common::trim;
using common::system_io::directory_names;
using common::system_io::read_text_file;

// Calls `each(line)` for every line of `text`.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
    // A final newline does not produce an extra empty line, but empty lines in between are passed
    // on: "a\n\nb\n" gives "a", "" and "b".
    while (!text.empty()) {
        const auto end = text.find('\n');
        each(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

bool has_word(std::string_view words, std::string_view word) {
    std::size_t start = 0;
    while (start < words.size()) {
        const auto end = words.find(' ', start);
        // Compares whole words, so "tsc" is not found in "constant_tsc". For the last word `end`
        // is npos; the difference is then a very large length, which substr cuts to what is left.
        if (words.substr(start, end - start) == word) {
            return true;
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

// The content of a gzip file, or nothing when it cannot be read whole.
std::optional<std::string> read_gzip_file(const char* path) {
    gzFile file = ::gzopen(path, "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 65536> chunk{};
    int n = 0;
    while ((n = ::gzread(file, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    // gzread gives 0 at the end of the data and a negative number on an error. Text collected
    // before an error is dropped, because options lost from a partial config would look as if they
    // were not set.
    const bool whole = n == 0;
    ::gzclose(file);
    return whole ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

// An unreadable file and one whose first line is blank both give nothing. Where an empty file has
// a meaning of its own, read_text_file is used instead.
std::optional<std::string> file_line(const std::string& path) {
    const auto text = read_text_file(path);
    return text ? parse_line(*text) : std::nullopt;
}

// Each interrupt of /proc/irq with its affinity list, and whether its
// smp_affinity may be written: the kernel makes it read-only (0444) for an
// interrupt whose affinity it manages or that cannot be moved.
std::vector<IrqAffinity> read_irq_affinities() {
    std::vector<IrqAffinity> out;
    for (const std::string& name : directory_names("/proc/irq")) {
        const auto irq = parse_int(name);
        if (!irq) continue;
        const std::string dir = "/proc/irq/" + name;
        const auto list = read_text_file(dir + "/smp_affinity_list");
        struct stat mode {};
        if (!list || ::stat((dir + "/smp_affinity").c_str(), &mode) != 0) continue;
        out.push_back({*irq, known_cpu_list(*list).value_or(std::vector<int>{}),
                       (mode.st_mode & S_IWUSR) != 0});
    }
    std::ranges::sort(out, {}, &IrqAffinity::irq);
    return out;
}

// The facts the settings checklist reads besides the others: the boot
// set-up, NUMA nodes, managed interrupts, cgroup quotas and partitions,
// RT throttling's period, irqbalance and the fair server.
void read_settings_facts(HostFacts& facts) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (fs::exists("/etc/default/grub", error)) {
        facts.boot_setup = BootSetup::grub;
    } else if (const auto line = read_text_file("/etc/kernel/cmdline")) {
        facts.boot_setup = BootSetup::kernel_install;
        facts.kernel_cmdline_file = std::string(trim(*line));
    }
    for (int node = 0;; ++node) {
        const auto list =
            read_text_file("/sys/devices/system/node/node" + std::to_string(node) + "/cpulist");
        if (!list) break;
        facts.numa_nodes.push_back(known_cpu_list(*list).value_or(std::vector<int>{}));
    }
    if (fs::is_directory("/sys/kernel/debug/irq/irqs", error)) {
        std::vector<int> managed;
        for (const std::string& name : directory_names("/sys/kernel/debug/irq/irqs")) {
            const auto irq = parse_int(name);
            const auto state = read_text_file("/sys/kernel/debug/irq/irqs/" + name);
            if (irq && state && managed_in_debugfs(*state)) managed.push_back(*irq);
        }
        std::ranges::sort(managed);
        facts.managed_irqs = managed;
    }
    TuningFacts& t = facts.tuning;
    t.sched_rt_period_us = file_line("/proc/sys/kernel/sched_rt_period_us");
    if (const auto controllers = file_line("/sys/fs/cgroup/cgroup.controllers")) {
        t.cpuset_partitions = (" " + *controllers + " ").find(" cpuset ") != std::string::npos;
    }
    if (t.cpu_max) {
        t.cpu_max_source = "cgroup v2 cpu.max";
    } else if (const auto cgroups = read_text_file("/proc/self/cgroup")) {
        if (const auto path = parse_cgroup_v1_path(*cgroups, "cpu")) {
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                const std::string dir = mount + (*path == "/" ? std::string() : *path);
                const auto quota = file_line(dir + "/cpu.cfs_quota_us");
                const auto period = file_line(dir + "/cpu.cfs_period_us");
                if (quota && period) {
                    t.cpu_max = v1_cpu_max(*quota, *period);
                    t.cpu_max_source = "cgroup v1 cpu.cfs_quota_us";
                    break;
                }
            }
        }
    }
    bool irqbalance = false;
    for (const std::string& name : directory_names("/proc")) {
        if (!parse_int(name)) continue;
        if (file_line("/proc/" + name + "/comm") == "irqbalance") irqbalance = true;
    }
    t.irqbalance = irqbalance;
    if (const auto defaults = read_text_file("/etc/default/irqbalance")) {
        t.irqbalance_banned = parse_irqbalance_banned(*defaults);
        t.irqbalance_banned_mask = parse_irqbalance_mask(*defaults);
    }
    t.writeback_cpumask = file_line("/sys/bus/workqueue/devices/writeback/cpumask");
    t.default_smp_affinity = file_line("/proc/irq/default_smp_affinity");
    t.numa_balancing = file_line("/proc/sys/kernel/numa_balancing");
    facts.irq_affinities = read_irq_affinities();
    if (const auto status = read_text_file("/proc/1/status")) {
        facts.init_cpus = parse_cpus_allowed(*status);
    }
    facts.init_is_systemd = file_line("/proc/1/comm") == "systemd";
}

}  // namespace

// Lines have the form "4:cpu,cpuacct:/jobs", for which "cpu" gives "/jobs". Controller names are
// compared whole, so "cpu" does not match "cpuset". The cgroup v2 line "0::/jobs" has an empty
// controller field and is passed over.
std::optional<std::string> parse_cgroup_v1_path(std::string_view text,
                                                std::string_view controller) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first != std::string_view::npos && second != std::string_view::npos) {
            std::string_view controllers = line.substr(first + 1, second - first - 1);
            while (!controllers.empty()) {
                const std::size_t comma = controllers.find(',');
                if (controllers.substr(0, comma) == controller) {
                    // The path is all that follows the second colon, so colons inside the path are
                    // kept.
                    return std::string(line.substr(second + 1));
                }
                controllers = comma == std::string_view::npos ? std::string_view()
                                                              : controllers.substr(comma + 1);
            }
        }
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return std::nullopt;
}

// Writes the v1 pair in the form of v2's cpu.max, so that later code meets one format: 50000 and
// 100000 become "50000 100000", and a quota of -1, which means no limit, becomes "max 100000". A
// value that is not a number gives nothing.
std::optional<std::string> v1_cpu_max(std::string_view quota, std::string_view period) {
    quota = trim(quota);
    period = trim(period);
    if (!parse_sysfs_number(period)) return std::nullopt;
    if (quota == "-1") return "max " + std::string(period);
    if (!parse_sysfs_number(quota)) return std::nullopt;
    return std::string(quota) + " " + std::string(period);
}

namespace {

// The last value of `key` in a shell-style file of settings, unquoted;
// commented lines are skipped.
std::optional<std::string> setting_value(std::string_view text, std::string_view key) {
    std::optional<std::string> value;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.starts_with('#')) continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || trim(line.substr(0, equals)) != key) continue;
        std::string_view v = trim(line.substr(equals + 1));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        value = std::string(v);
    }
    return value;
}

}  // namespace

std::optional<std::string> parse_irqbalance_banned(std::string_view text) {
    if (auto list = setting_value(text, "IRQBALANCE_BANNED_CPULIST")) return list;
    if (const auto mask = parse_irqbalance_mask(text)) {
        if (const auto cpus = mask_cpus(*mask)) return cpu_list_text(*cpus);
    }
    return std::nullopt;
}

std::optional<std::string> parse_irqbalance_mask(std::string_view text) {
    return setting_value(text, "IRQBALANCE_BANNED_CPUS");
}

std::optional<std::vector<int>> parse_cpus_allowed(std::string_view status) {
    constexpr std::string_view kKey = "Cpus_allowed_list:";
    std::optional<std::vector<int>> cpus;
    for_each_line(status, [&](std::string_view line) {
        if (line.starts_with(kKey)) cpus = known_cpu_list(trim(line.substr(kKey.size())));
    });
    return cpus;
}

bool managed_in_debugfs(std::string_view text) {
    return text.find("AFFINITY_MANAGED") != std::string_view::npos;
}

// Finds the entry of `cpu` in the text of /proc/cpuinfo. If that number is not listed the first
// entry is used, and a text without entries gives an empty CpuInfo.
CpuInfo parse_cpuinfo(std::string_view text, int cpu) {
    CpuInfo first;
    CpuInfo current;
    std::optional<int> processor;
    bool seen_first = false;
    std::optional<CpuInfo> wanted;
    const auto close_entry = [&] {
        // Before the first "processor" line there is no entry to close, so nothing is kept then.
        if (!processor) {
            return;
        }
        if (!seen_first) {
            first = current;
            seen_first = true;
        }
        if (*processor == cpu && !wanted) {
            wanted = current;
        }
    };
    for_each_line(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            return;
        }
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (key == "processor") {
            // A "processor" line opens an entry and so also ends the one before it; `processor`
            // still holds the earlier number at this point.
            close_entry();
            current = {};
            processor = parse_int(value);
        } else if (key == "model name" && !value.empty()) {
            current.model = std::string(value);
        } else if (key == "flags") {
            current.tsc = TscFlags{has_word(value, "constant_tsc"), has_word(value, "nonstop_tsc"),
                                   has_word(value, "tsc_known_freq"), has_word(value, "rdtscp")};
        }
    });
    // No further "processor" line follows the last entry, so it has to be closed here or it would
    // be lost.
    close_entry();
    return wanted.value_or(first);
}

// No count is passed, so "N" and "all" are refused. An empty text gives an empty list, meaning no
// CPUs, while nothing means the text could not be understood; the wording of the error is dropped.
std::optional<std::vector<int>> known_cpu_list(std::string_view text) {
    auto cpus = parse_cpu_list(text);
    return cpus ? std::optional(std::move(*cpus)) : std::nullopt;
}

std::optional<std::vector<int>> parse_nohz_full(std::string_view text) {
    // The kernel writes "(null)" when nohz_full was not given.
    return known_cpu_list(trim(text) == "(null)" ? "" : text);
}

// A parameter without "=" gets an empty value, so that "nosmt" alone differs from a parameter that
// is absent. When a parameter is repeated the last one is kept.
BootParameters parse_cmdline(std::string_view text) {
    BootParameters boot;
    std::size_t start = 0;
    text = trim(text);
    while (start < text.size()) {
        auto end = text.find(' ', start);
        // The end is limited to the size of the text, so that `start` passes it after the last
        // word and the loop stops. Two spaces in a row give an empty word, which matches no key.
        end = end == std::string_view::npos ? text.size() : end;
        const std::string_view word = text.substr(start, end - start);
        if (word == "--") {
            break;  // what follows belongs to init
        }
        const auto equals = word.find('=');
        const std::string_view key = word.substr(0, equals);
        const std::string value(equals == std::string_view::npos ? "" : word.substr(equals + 1));
        if (key == "isolcpus") boot.isolcpus = value;
        if (key == "nohz_full") boot.nohz_full = value;
        if (key == "rcu_nocbs") boot.rcu_nocbs = value;
        if (key == "processor.max_cstate") boot.max_cstate = value;
        if (key == "idle") boot.idle = value;
        if (key == "mitigations") boot.mitigations = value;
        if (key == "preempt") boot.preempt = value;
        if (key == "irqaffinity") boot.irqaffinity = value;
        if (key == "skew_tick") boot.skew_tick = value;
        if (key == "nosmt") boot.nosmt = value;
        if (key == "nmi_watchdog") boot.nmi_watchdog = value;
        if (key == "nosoftlockup") boot.nosoftlockup = value;
        if (key == "intel_idle.max_cstate") boot.intel_max_cstate = value;
        start = end + 1;
    }
    return boot;
}

// The kernel marks the choice in force with brackets: "always [madvise] never" gives "madvise".
// Missing or empty brackets give nothing.
std::optional<std::string> parse_selected(std::string_view text) {
    const auto open = text.find('[');
    const auto close = text.find(']', open);
    if (open == std::string_view::npos || close == std::string_view::npos || close == open + 1) {
        return std::nullopt;
    }
    return std::string(text.substr(open + 1, close - open - 1));
}

std::optional<std::string> parse_line(std::string_view text) {
    const std::string_view line = trim(text.substr(0, text.find('\n')));
    return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

std::optional<std::uint64_t> parse_sysfs_number(std::string_view text) {
    return common::parse_unsigned(trim(text));
}

// A host whose hypervisor is unknown is not counted as a virtual machine.
bool on_virtual_machine(const HostFacts& host) {
    return host.hypervisor && *host.hypervisor != "none";
}

std::string hypervisor_name(bool hypervisor_bit, std::string_view vendor) {
    if (!hypervisor_bit) {
        return "none";
    }
    const std::pair<std::string_view, std::string_view> known[] = {
        {"KVMKVMKVM", "KVM"},          {"Microsoft Hv", "Hyper-V"},    {"VMwareVMware", "VMware"},
        {"XenVMMXenVMM", "Xen"},       {"TCGTCGTCGTCG", "QEMU (TCG)"}, {"ACRNACRNACRN", "ACRN"},
        {" lrpepyh  vr", "Parallels"}, {"bhyve bhyve ", "bhyve"},      {"QNXQVMBSQG", "QNX"},
    };
    // The id fills 12 bytes and shorter ones end in zero bytes, so it is cut at the first of them:
    // "KVMKVMKVM" has just 9 letters.
    const std::string_view name = vendor.substr(0, vendor.find('\0'));
    for (const auto& [id, shown] : known) {
        // The comparison uses the untrimmed name, because some of the ids begin or end with a
        // space that belongs to them.
        if (name == id) return std::string(shown);
    }
    const std::string_view trimmed = trim(name);
    // An id outside the table is shown as it is, made printable because its bytes come from the
    // hypervisor; a blank one becomes "unknown".
    return trimmed.empty() ? "unknown" : common::printable(trimmed);
}

// Takes the NAME=value lines of a kernel config. An option that is switched off stands there as a
// comment, "# CONFIG_X is not set", and is skipped, so its field keeps its initial value.
KernelConfig parse_kernel_config(std::string_view text, std::string source) {
    KernelConfig config;
    config.source = std::move(source);
    for_each_line(text, [&](std::string_view line) {
        const auto equals = line.find('=');
        if (line.starts_with('#') || equals == std::string_view::npos) return;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = trim(line.substr(equals + 1));
        if (key == "CONFIG_HZ") config.hz = common::parse_unsigned(value);
        if (key == "CONFIG_NO_HZ_FULL") config.no_hz_full = value == "y";
        if (key == "CONFIG_RCU_NOCB_CPU") config.rcu_nocb_cpu = value == "y";
        if (key == "CONFIG_IRQ_TIME_ACCOUNTING") config.irq_time_accounting = value == "y";
        if (key == "CONFIG_PREEMPT_DYNAMIC") config.preempt_dynamic = value == "y";
        for (const auto& [symbol, model] :
             {std::pair{"CONFIG_PREEMPT_NONE", "none"},
              std::pair{"CONFIG_PREEMPT_VOLUNTARY", "voluntary"},
              std::pair{"CONFIG_PREEMPT", "full"}, std::pair{"CONFIG_PREEMPT_RT", "rt"}}) {
            // The whole key is compared, so CONFIG_PREEMPT_RT does not also count as
            // CONFIG_PREEMPT. If more than one of these is "y", the last in the text decides.
            if (key == symbol && value == "y") config.preempt_model = model;
        }
    });
    return config;
}

// Tries the sources from the most to the least direct: the running state in debugfs, then the
// command line, then the default built into the kernel. The second part of the result says which
// one answered.
std::optional<Preemption> preemption_in_force(const std::optional<std::string>& debugfs_preempt,
                                              const std::optional<std::string>& cmdline_preempt,
                                              const std::optional<KernelConfig>& config) {
    if (debugfs_preempt) {
        // "none voluntary (full)": the model in force is in parentheses.
        const auto open = debugfs_preempt->find('(');
        const auto close = debugfs_preempt->find(')', open);
        if (open != std::string::npos && close != std::string::npos && close > open + 1) {
            return Preemption{debugfs_preempt->substr(open + 1, close - open - 1), "debugfs"};
        }
    }
    const bool dynamic = config && config->preempt_dynamic;
    // preempt= counts when the config marks preemption as dynamic. It is also accepted when no
    // config could be read, since nothing then speaks against it.
    if (cmdline_preempt && !cmdline_preempt->empty() && (dynamic || !config)) {
        return Preemption{*cmdline_preempt, "preempt= on the command line"};
    }
    if (config && config->preempt_model) {
        return Preemption{*config->preempt_model, "the built-in default"};
    }
    return std::nullopt;
}

// "0.52 0.40 0.31 2/345 6789" gives 0.52, 0.40 and 0.31. Each average must be followed by a space,
// so a text that ends with the third is refused.
std::optional<std::vector<double>> parse_loadavg(std::string_view text) {
    std::vector<double> averages;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const auto end = text.find(' ', start);
        const auto value = common::parse_double(trim(text.substr(start, end - start)));
        if (!value || end == std::string_view::npos) return std::nullopt;
        averages.push_back(*value);
        start = end + 1;
    }
    return averages;
}

HostFacts printable_facts(HostFacts facts) {
    const auto clean = [](std::optional<std::string>& text) {
        if (text) *text = common::printable(*text);
    };
    for (auto* text : {&facts.hostname,
                       &facts.kernel,
                       &facts.clocksource,
                       &facts.transparent_hugepages,
                       &facts.boot.isolcpus,
                       &facts.boot.nohz_full,
                       &facts.boot.rcu_nocbs,
                       &facts.boot.max_cstate,
                       &facts.boot.idle,
                       &facts.boot.mitigations,
                       &facts.boot.preempt,
                       &facts.boot.irqaffinity,
                       &facts.boot.skew_tick,
                       &facts.boot.nosmt,
                       &facts.boot.nmi_watchdog,
                       &facts.boot.nosoftlockup,
                       &facts.boot.intel_max_cstate,
                       &facts.cmdline,
                       &facts.tuning.workqueue_cpumask,
                       &facts.tuning.watchdog_cpumask,
                       &facts.tuning.cpu_max,
                       &facts.sys_hypervisor,
                       &facts.cgroup,
                       &facts.kernel_cmdline_file,
                       &facts.tuning.irqbalance_banned,
                       &facts.tuning.irqbalance_banned_mask,
                       &facts.tuning.writeback_cpumask,
                       &facts.tuning.default_smp_affinity,
                       &facts.tuning.numa_balancing,
                       &facts.tuning.sched_rt_period_us}) {
        clean(*text);
    }
    if (facts.available_clocksources) {
        for (std::string& name : *facts.available_clocksources) name = common::printable(name);
    }
    if (facts.preemption) facts.preemption->model = common::printable(facts.preemption->model);
    return facts;
}

CpuFacts printable_facts(CpuFacts facts) {
    for (auto* text :
         {&facts.model, &facts.governor, &facts.cpuidle.driver, &facts.cpuidle.governor}) {
        if (*text) **text = common::printable(**text);
    }
    for (IdleState& state : facts.cpuidle.states) state.name = common::printable(state.name);
    return facts;
}

namespace {

// The hypervisor that CPUID names (leaf 0x40000000), "none" without the
// hypervisor bit; unknown where CPUID leaf 1 is missing.
std::optional<std::string> cpuid_hypervisor() {
    unsigned int eax = 0;
    unsigned int ebx = 0;
    unsigned int ecx = 0;
    unsigned int edx = 0;
    // __get_cpuid returns 0 when the CPU does not offer the leaf. Bit 31 of ECX is the one a
    // hypervisor sets to show itself to its guest.
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return std::nullopt;
    const bool bit = (ecx & (1U << 31U)) != 0;
    char vendor[12] = {};
    if (bit) {
        // __get_cpuid would compare this leaf with the highest basic one and refuse it, so __cpuid
        // is used directly, and just when the hypervisor bit is set.
        __cpuid(0x40000000, eax, ebx, ecx, edx);
        // The id is spelled by EBX, ECX and EDX in this order, unlike the CPU vendor in leaf 0,
        // where EDX comes before ECX.
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &ecx, 4);
        std::memcpy(vendor + 8, &edx, 4);
    }
    return hypervisor_name(bit, std::string_view(vendor, sizeof vendor));
}

// The idle driver, its governor and the idle states of the CPU whose sysfs
// directory is `cpu_dir`.
CpuIdle read_cpu_idle(const std::string& cpu_dir) {
    CpuIdle idle;
    idle.driver = file_line("/sys/devices/system/cpu/cpuidle/current_driver");
    idle.governor = file_line("/sys/devices/system/cpu/cpuidle/current_governor_ro");
    // The governor may be under either of two names, so the second file is tried when the first
    // gives nothing.
    if (!idle.governor) {
        idle.governor = file_line("/sys/devices/system/cpu/cpuidle/current_governor");
    }
    for (int state = 0;; ++state) {
        const std::string dir = cpu_dir + "cpuidle/state" + std::to_string(state) + "/";
        const auto name = file_line(dir + "name");
        // States are numbered from 0 without a count to read, so the first one without a name ends
        // the list.
        if (!name) break;
        const auto latency = file_line(dir + "latency");
        const auto disabled = file_line(dir + "disable");
        // A latency that cannot be read becomes 0, and a state counts as disabled only when its
        // file says "1".
        idle.states.push_back(
            {*name, latency ? parse_sysfs_number(*latency).value_or(0) : 0, disabled == "1"});
    }
    return idle;
}

// The tunables the settings checklist compares, and this process's cgroup
// with its CPU limit and cpuset.
void read_tuning(HostFacts& facts) {
    TuningFacts& t = facts.tuning;
    t.workqueue_cpumask = file_line("/sys/devices/virtual/workqueue/cpumask");
    t.watchdog_cpumask = file_line("/proc/sys/kernel/watchdog_cpumask");
    t.nmi_watchdog = file_line("/proc/sys/kernel/nmi_watchdog");
    t.soft_watchdog = file_line("/proc/sys/kernel/soft_watchdog");
    t.timer_migration = file_line("/proc/sys/kernel/timer_migration");
    t.stat_interval = file_line("/proc/sys/vm/stat_interval");
    t.sched_rt_runtime_us = file_line("/proc/sys/kernel/sched_rt_runtime_us");
    t.boost = file_line("/sys/devices/system/cpu/cpufreq/boost");
    t.no_turbo = file_line("/sys/devices/system/cpu/intel_pstate/no_turbo");
    if (const auto cgroups = read_text_file("/proc/self/cgroup")) {
        facts.cgroup = parse_cgroup_path(*cgroups);
        if (facts.cgroup) {
            // The limit and the cpuset are those of the cgroup this process runs in, below the
            // usual cgroup v2 mount. cpu_max stays unset when the file is missing, and that is
            // what sends read_settings_facts to the v1 files.
            t.cpu_max = file_line("/sys/fs/cgroup" + *facts.cgroup + "/cpu.max");
            if (const auto cpus =
                    file_line("/sys/fs/cgroup" + *facts.cgroup + "/cpuset.cpus.effective")) {
                facts.cpuset = known_cpu_list(*cpus);
            }
        }
    }
}

}  // namespace

HostFacts read_host_facts() {
    HostFacts facts;
    utsname names{};
    if (::uname(&names) == 0) {
        facts.hostname = parse_line(names.nodename);
        facts.kernel = parse_line(names.release);
    }
    facts.hypervisor = cpuid_hypervisor();
    if (const long n = ::sysconf(_SC_NPROCESSORS_CONF); n > 0) {
        facts.logical_cpus = static_cast<int>(n);
    }
    const std::string clocksource = "/sys/devices/system/clocksource/clocksource0/";
    facts.clocksource = file_line(clocksource + "current_clocksource");
    if (const auto available = file_line(clocksource + "available_clocksource")) {
        std::vector<std::string> names_list;
        std::istringstream words(*available);
        for (std::string word; words >> word;) {
            names_list.push_back(word);
        }
        facts.available_clocksources = names_list;
    }
    if (const auto active = file_line("/sys/devices/system/cpu/smt/active")) {
        if (*active == "0" || *active == "1") {
            facts.smt_active = *active == "1";
        }
    }
    if (const auto isolated = read_text_file("/sys/devices/system/cpu/isolated")) {
        facts.isolated_cpus = known_cpu_list(*isolated);
    }
    if (const auto online = read_text_file("/sys/devices/system/cpu/online")) {
        facts.online_cpus = known_cpu_list(*online);
    }
    if (const auto partitions = read_text_file("/sys/fs/cgroup/cpuset.cpus.isolated")) {
        facts.partition_isolated_cpus = known_cpu_list(*partitions);
    }
    if (const auto siblings =
            read_text_file("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list")) {
        facts.boot_cpu_siblings = known_cpu_list(*siblings);
    }
    if (const auto nohz = read_text_file("/sys/devices/system/cpu/nohz_full")) {
        facts.nohz_full_cpus = parse_nohz_full(*nohz);
    }
    if (const auto config = read_gzip_file("/proc/config.gz")) {
        facts.kernel_config = parse_kernel_config(*config, "/proc/config.gz");
    } else if (facts.kernel) {
        const std::string boot = "/boot/config-" + *facts.kernel;
        if (const auto text = read_text_file(boot)) {
            facts.kernel_config = parse_kernel_config(*text, boot);
        }
    }
    if (const auto cmdline = read_text_file("/proc/cmdline")) {
        facts.boot = parse_cmdline(*cmdline);
        facts.cmdline = std::string(trim(*cmdline));
    }
    facts.preemption = preemption_in_force(file_line("/sys/kernel/debug/sched/preempt"),
                                           facts.boot.preempt, facts.kernel_config);
    if (const auto loadavg = read_text_file("/proc/loadavg")) {
        facts.load_average = parse_loadavg(*loadavg);
    }
    if (const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0); slack >= 0) {
        facts.timer_slack_ns = static_cast<std::uint64_t>(slack);
    }
    if (const auto thp = read_text_file("/sys/kernel/mm/transparent_hugepage/enabled")) {
        facts.transparent_hugepages = parse_selected(*thp);
    }
    facts.sys_hypervisor = file_line("/sys/hypervisor/type");
    read_tuning(facts);
    read_settings_facts(facts);
    return printable_facts(std::move(facts));
}

std::vector<CpuFacts> read_cpu_facts(const std::vector<int>& cpus) {
    const std::string cpuinfo = read_text_file("/proc/cpuinfo").value_or("");
    std::vector<CpuFacts> out;
    out.reserve(cpus.size());
    for (const int cpu : cpus) {
        CpuFacts facts;
        if (!cpuinfo.empty()) {
            const CpuInfo info = parse_cpuinfo(cpuinfo, cpu);
            facts.model = info.model;
            facts.tsc = info.tsc;
        }
        const std::string cpu_dir = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/";
        facts.governor = file_line(cpu_dir + "cpufreq/scaling_governor");
        if (const auto khz = file_line(cpu_dir + "cpufreq/scaling_cur_freq")) {
            facts.frequency_khz = parse_sysfs_number(*khz);
        }
        if (const auto siblings = read_text_file(cpu_dir + "topology/thread_siblings_list")) {
            facts.smt_siblings = known_cpu_list(*siblings);
        }
        facts.cpuidle = read_cpu_idle(cpu_dir);
        if (const auto runtime = file_line("/sys/kernel/debug/sched/fair_server/cpu" +
                                           std::to_string(cpu) + "/runtime")) {
            facts.fair_server_runtime_ns = parse_sysfs_number(*runtime);
        }
        out.push_back(printable_facts(std::move(facts)));
    }
    return out;
}

}  // namespace tickprobe
