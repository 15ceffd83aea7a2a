#include "probe/run/host_facts.hpp"

#include "probe/base/cpu_list.hpp"
#include "probe/measure/interference.hpp"
#include "probe/run/host_model.hpp"
#include "probe/run/kernel_cmdline.hpp"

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
std::optional<std::string> read_gzip_file(const std::string& path) {
    gzFile file = ::gzopen(path.c_str(), "rb");
    if (file == nullptr) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 65536> chunk{};
    int n = 0;
    while ((n = ::gzread(file, chunk.data(), static_cast<unsigned>(chunk.size()))) > 0) {
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    const bool whole = n == 0;
    ::gzclose(file);
    return whole ? std::optional<std::string>(std::move(text)) : std::nullopt;
}

}  // namespace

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

std::optional<std::string> v1_cpu_max(std::string_view quota, std::string_view period) {
    quota = trim(quota);
    period = trim(period);
    if (!parse_sysfs_number(period)) return std::nullopt;
    if (quota == "-1") return "max " + std::string(period);
    if (!parse_sysfs_number(quota)) return std::nullopt;
    return std::string(quota) + " " + std::string(period);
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

CpuInfo parse_cpuinfo(std::string_view text, int cpu) {
    CpuInfo first;
    CpuInfo current;
    std::optional<int> processor;
    bool seen_first = false;
    std::optional<CpuInfo> wanted;
    const auto close_entry = [&] {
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
    close_entry();
    return wanted.value_or(first);
}

std::optional<std::vector<int>> known_cpu_list(std::string_view text) {
    auto cpus = parse_cpu_list(text);
    return cpus ? std::optional(std::move(*cpus)) : std::nullopt;
}

std::optional<std::vector<int>> parse_nohz_full(std::string_view text) {
    // The kernel writes "(null)" when nohz_full was not given.
    return known_cpu_list(trim(text) == "(null)" ? "" : text);
}

BootParameters parse_cmdline(std::string_view text) {
    const KernelCmdline line = parse_kernel_cmdline(text);
    const auto in_force = [&](std::string_view key) { return value_in_force(line, key); };
    return {.isolcpus = in_force("isolcpus"),
            .nohz_full = in_force("nohz_full"),
            .rcu_nocbs = in_force("rcu_nocbs"),
            .max_cstate = in_force("processor.max_cstate"),
            .idle = in_force("idle"),
            .mitigations = in_force("mitigations"),
            .preempt = in_force("preempt"),
            .irqaffinity = in_force("irqaffinity"),
            .skew_tick = in_force("skew_tick"),
            .nosmt = in_force("nosmt"),
            .nmi_watchdog = in_force("nmi_watchdog"),
            .nosoftlockup = in_force("nosoftlockup"),
            .intel_max_cstate = in_force("intel_idle.max_cstate")};
}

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

std::optional<std::string> configured_cmdline(const BootConfig& config) {
    switch (config.setup) {
        case BootSetup::grub: {
            std::string line = config.grub_linux;
            if (!line.empty() && !config.grub_linux_default.empty()) line += ' ';
            return line + config.grub_linux_default;
        }
        case BootSetup::kernel_install: return config.kernel_cmdline;
        case BootSetup::other: return std::nullopt;
    }
    return std::nullopt;
}

int nr_cpu_ids(const HostFacts& host) {
    if (host.possible_cpus && !host.possible_cpus->empty()) return host.possible_cpus->back() + 1;
    return host.logical_cpus.value_or(0);
}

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
    const std::string_view name = vendor.substr(0, vendor.find('\0'));
    for (const auto& [id, shown] : known) {
        if (name == id) return std::string(shown);
    }
    const std::string_view trimmed = trim(name);
    return trimmed.empty() ? "unknown" : common::printable(trimmed);
}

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
            if (key == symbol && value == "y") config.preempt_model = model;
        }
    });
    return config;
}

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
    if (cmdline_preempt && !cmdline_preempt->empty() && (dynamic || !config)) {
        return Preemption{*cmdline_preempt, "preempt= on the command line"};
    }
    if (config && config->preempt_model) {
        return Preemption{*config->preempt_model, "the built-in default"};
    }
    return std::nullopt;
}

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
    BootConfig& boot = facts.boot_config;
    for (std::string* text : {&boot.grub_linux, &boot.grub_linux_default, &boot.kernel_cmdline}) {
        *text = common::printable(*text);
    }
    for (std::string& name : boot.grub_dropins) name = common::printable(name);
    for (std::string& name : facts.systemd_dropins_after) name = common::printable(name);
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
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return std::nullopt;
    const bool bit = (ecx & (1U << 31U)) != 0;
    char vendor[12] = {};
    if (bit) {
        __cpuid(0x40000000, eax, ebx, ecx, edx);
        std::memcpy(vendor, &ebx, 4);
        std::memcpy(vendor + 4, &ecx, 4);
        std::memcpy(vendor + 8, &edx, 4);
    }
    return hypervisor_name(bit, std::string_view(vendor, sizeof vendor));
}

// The hypervisor of a copied host: CPUID cannot be asked, so the
// cpuinfo flag "hypervisor" tells a guest, and /sys/hypervisor/type (or
// "unknown") its hypervisor.
std::optional<std::string> copied_hypervisor(std::string_view cpuinfo,
                                             const std::optional<std::string>& sys_type) {
    const std::size_t flags = cpuinfo.find("\nflags");
    if (cpuinfo.empty() || flags == std::string_view::npos) return std::nullopt;
    const std::string_view line =
        cpuinfo.substr(flags + 1, cpuinfo.find('\n', flags + 1) - flags - 1);
    const std::size_t colon = line.find(':');
    if (!has_word(trim(line.substr(colon + 1)), "hypervisor")) return "none";
    return sys_type.value_or("unknown");
}

// The idle driver, its governor and the idle states of the CPU whose sysfs
// directory is `cpu_dir`.
CpuIdle read_cpu_idle(const HostRoot& root, const std::string& cpu_dir) {
    CpuIdle idle;
    idle.driver = root.line("/sys/devices/system/cpu/cpuidle/current_driver");
    idle.governor = root.line("/sys/devices/system/cpu/cpuidle/current_governor_ro");
    if (!idle.governor) {
        idle.governor = root.line("/sys/devices/system/cpu/cpuidle/current_governor");
    }
    for (int state = 0;; ++state) {
        const std::string dir = cpu_dir + "cpuidle/state" + std::to_string(state) + "/";
        const auto name = root.line(dir + "name");
        if (!name) break;
        const auto latency = root.line(dir + "latency");
        const auto disabled = root.line(dir + "disable");
        idle.states.push_back(
            {*name, latency ? parse_sysfs_number(*latency).value_or(0) : 0, disabled == "1"});
    }
    return idle;
}

// The tunables the settings checklist compares, and this process's cgroup
// with its CPU limit and cpuset.
void read_tuning(HostFacts& facts, const HostRoot& root) {
    TuningFacts& t = facts.tuning;
    t.workqueue_cpumask = root.line("/sys/devices/virtual/workqueue/cpumask");
    t.watchdog_cpumask = root.line("/proc/sys/kernel/watchdog_cpumask");
    t.nmi_watchdog = root.line("/proc/sys/kernel/nmi_watchdog");
    t.soft_watchdog = root.line("/proc/sys/kernel/soft_watchdog");
    t.timer_migration = root.line("/proc/sys/kernel/timer_migration");
    t.stat_interval = root.line("/proc/sys/vm/stat_interval");
    t.sched_rt_runtime_us = root.line("/proc/sys/kernel/sched_rt_runtime_us");
    t.boost = root.line("/sys/devices/system/cpu/cpufreq/boost");
    t.no_turbo = root.line("/sys/devices/system/cpu/intel_pstate/no_turbo");
    if (const auto cgroups = root.read("/proc/self/cgroup")) {
        facts.cgroup = parse_cgroup_path(*cgroups);
        if (facts.cgroup) {
            t.cpu_max = root.line("/sys/fs/cgroup" + *facts.cgroup + "/cpu.max");
            if (const auto cpus =
                    root.line("/sys/fs/cgroup" + *facts.cgroup + "/cpuset.cpus.effective")) {
                facts.cpuset = known_cpu_list(*cpus);
            }
        }
    }
}

}  // namespace

HostFacts read_host_facts(const HostRoot& root) {
    HostFacts facts;
    // The live host is asked; a copy of one says the same in its files.
    if (utsname names{}; root.live() && ::uname(&names) == 0) {
        facts.hostname = parse_line(names.nodename);
        facts.kernel = parse_line(names.release);
    } else {
        facts.hostname = root.line("/proc/sys/kernel/hostname");
        facts.kernel = root.line("/proc/sys/kernel/osrelease");
    }
    if (const auto possible = root.read("/sys/devices/system/cpu/possible")) {
        facts.possible_cpus = known_cpu_list(*possible);
    }
    if (const auto present = root.read("/sys/devices/system/cpu/present")) {
        facts.present_cpus = known_cpu_list(*present);
    }
    if (root.live()) {
        facts.hypervisor = cpuid_hypervisor();
        if (const long n = ::sysconf(_SC_NPROCESSORS_CONF); n > 0) {
            facts.logical_cpus = static_cast<int>(n);
        }
    } else {
        facts.hypervisor = copied_hypervisor(root.read("/proc/cpuinfo").value_or(""),
                                             root.line("/sys/hypervisor/type"));
        if (facts.possible_cpus && !facts.possible_cpus->empty()) {
            facts.logical_cpus = facts.possible_cpus->back() + 1;
        }
    }
    const std::string clocksource = "/sys/devices/system/clocksource/clocksource0/";
    facts.clocksource = root.line(clocksource + "current_clocksource");
    if (const auto available = root.line(clocksource + "available_clocksource")) {
        std::vector<std::string> names_list;
        std::istringstream words(*available);
        for (std::string word; words >> word;) {
            names_list.push_back(word);
        }
        facts.available_clocksources = names_list;
    }
    if (const auto active = root.line("/sys/devices/system/cpu/smt/active")) {
        if (*active == "0" || *active == "1") {
            facts.smt_active = *active == "1";
        }
    }
    if (const auto isolated = root.read("/sys/devices/system/cpu/isolated")) {
        facts.isolated_cpus = known_cpu_list(*isolated);
    }
    if (const auto online = root.read("/sys/devices/system/cpu/online")) {
        facts.online_cpus = known_cpu_list(*online);
    }
    if (const auto partitions = root.read("/sys/fs/cgroup/cpuset.cpus.isolated")) {
        facts.partition_isolated_cpus = known_cpu_list(*partitions);
    }
    if (const auto siblings =
            root.read("/sys/devices/system/cpu/cpu0/topology/thread_siblings_list")) {
        facts.boot_cpu_siblings = known_cpu_list(*siblings);
    }
    if (const auto nohz = root.read("/sys/devices/system/cpu/nohz_full")) {
        facts.nohz_full_cpus = parse_nohz_full(*nohz);
    }
    if (const auto config = read_gzip_file(root.path("/proc/config.gz"))) {
        facts.kernel_config = parse_kernel_config(*config, "/proc/config.gz");
    } else if (facts.kernel) {
        const std::string boot = "/boot/config-" + *facts.kernel;
        if (const auto text = root.read(boot)) {
            facts.kernel_config = parse_kernel_config(*text, boot);
        }
    }
    if (const auto cmdline = root.read("/proc/cmdline")) {
        facts.boot = parse_cmdline(*cmdline);
        facts.cmdline = std::string(trim(*cmdline));
    }
    facts.preemption = preemption_in_force(root.line("/sys/kernel/debug/sched/preempt"),
                                           facts.boot.preempt, facts.kernel_config);
    if (const auto loadavg = root.read("/proc/loadavg")) {
        facts.load_average = parse_loadavg(*loadavg);
    }
    if (const int slack = root.live() ? ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0) : -1; slack >= 0) {
        facts.timer_slack_ns = static_cast<std::uint64_t>(slack);
    }
    if (const auto thp = root.read("/sys/kernel/mm/transparent_hugepage/enabled")) {
        facts.transparent_hugepages = parse_selected(*thp);
    }
    facts.sys_hypervisor = root.line("/sys/hypervisor/type");
    read_tuning(facts, root);
    read_settings_facts(facts, root);
    return printable_facts(std::move(facts));
}

std::vector<CpuFacts> read_cpu_facts(const std::vector<int>& cpus, const HostRoot& root) {
    const std::string cpuinfo = root.read("/proc/cpuinfo").value_or("");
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
        facts.governor = root.line(cpu_dir + "cpufreq/scaling_governor");
        if (const auto khz = root.line(cpu_dir + "cpufreq/scaling_cur_freq")) {
            facts.frequency_khz = parse_sysfs_number(*khz);
        }
        if (const auto siblings = root.read(cpu_dir + "topology/thread_siblings_list")) {
            facts.smt_siblings = known_cpu_list(*siblings);
        }
        facts.cpuidle = read_cpu_idle(root, cpu_dir);
        if (const auto runtime = root.line("/sys/kernel/debug/sched/fair_server/cpu" +
                                           std::to_string(cpu) + "/runtime")) {
            facts.fair_server_runtime_ns = parse_sysfs_number(*runtime);
        }
        out.push_back(printable_facts(std::move(facts)));
    }
    return out;
}

}  // namespace tickprobe
