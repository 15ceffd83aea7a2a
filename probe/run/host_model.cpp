#include "probe/run/host_model.hpp"

#include "common/text.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/measure/interference.hpp"

#include <algorithm>
#include <cctype>

namespace tickprobe {

namespace {

using common::parse_int;
using common::trim;

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_'; }
bool name_char(char c) { return name_start(c) || std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The value of $NAME or ${NAME} at `text[at]` (after the '$'), and where it ends.
std::pair<std::string, std::size_t> expansion(std::string_view text, std::size_t at,
                                              const ShellVariables& variables) {
    std::size_t end = at;
    std::string_view name;
    if (at < text.size() && text[at] == '{') {
        end = text.find('}', at);
        if (end == std::string_view::npos) return {"$", at};
        name = text.substr(at + 1, end - at - 1);
        ++end;
    } else {
        while (end < text.size() && name_char(text[end])) ++end;
        name = text.substr(at, end - at);
        if (name.empty()) return {"$", at};
    }
    const auto found = variables.find(name);
    return {found == variables.end() ? std::string() : found->second, end};
}

// The shell word at `text[at]`, expanded, and where it ends: at a blank, a
// ';' or a '#' outside quotes. None for an unterminated quote.
std::optional<std::pair<std::string, std::size_t>> shell_word(std::string_view text, std::size_t at,
                                                              const ShellVariables& variables) {
    std::string out;
    while (at < text.size()) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == ';' || c == '#') break;
        if (c == '\'') {
            const std::size_t close = text.find('\'', at + 1);
            if (close == std::string_view::npos) return std::nullopt;
            out.append(text.substr(at + 1, close - at - 1));
            at = close + 1;
        } else if (c == '"') {
            ++at;
            while (at < text.size() && text[at] != '"') {
                if (text[at] == '\\' && at + 1 < text.size() &&
                    std::string_view("\"\\$`").find(text[at + 1]) != std::string_view::npos) {
                    out += text[at + 1];
                    at += 2;
                } else if (text[at] == '$') {
                    auto [value, end] = expansion(text, at + 1, variables);
                    out += value;
                    at = end;
                } else {
                    out += text[at++];
                }
            }
            if (at >= text.size()) return std::nullopt;
            ++at;
        } else if (c == '$') {
            auto [value, end] = expansion(text, at + 1, variables);
            out += value;
            at = end;
        } else if (c == '\\' && at + 1 < text.size()) {
            out += text[at + 1];
            at += 2;
        } else {
            out += c;
            ++at;
        }
    }
    return std::pair{out, at};
}

}  // namespace

ShellVariables shell_assignments(std::string_view text, ShellVariables variables) {
    // Lines continued with a backslash are one line to the shell.
    std::string joined;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
        } else {
            joined += text[i];
        }
    }
    std::string_view rest = joined;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("export ")) line = trim(line.substr(7));
        std::size_t name_end = 0;
        while (name_end < line.size() && name_char(line[name_end])) ++name_end;
        if (name_end == 0 || !name_start(line[0]) || name_end >= line.size() ||
            line[name_end] != '=') {
            continue;
        }
        const auto word = shell_word(line, name_end + 1, variables);
        if (!word) continue;
        variables[std::string(line.substr(0, name_end))] = word->first;
    }
    return variables;
}

IrqKind irq_kind(std::optional<bool> managed_in_debugfs, bool writable, bool mode_tells) {
    if (managed_in_debugfs) {
        if (*managed_in_debugfs) return IrqKind::managed;
        return writable ? IrqKind::movable : IrqKind::unknown;
    }
    if (!writable) return IrqKind::managed;
    return mode_tells ? IrqKind::movable : IrqKind::unknown;
}

bool managed_affinity_read_only(std::string_view release) {
    const std::size_t dot = release.find('.');
    if (dot == std::string_view::npos) return false;
    std::size_t end = dot + 1;
    while (end < release.size() && std::isdigit(static_cast<unsigned char>(release[end])) != 0) {
        ++end;
    }
    const auto major = parse_int(release.substr(0, dot));
    const auto minor = parse_int(release.substr(dot + 1, end - dot - 1));
    return major && minor && (*major > 6 || (*major == 6 && *minor >= 12));
}

std::optional<std::vector<int>> systemd_cpu_affinity(const std::vector<std::string>& files) {
    std::optional<std::vector<int>> out;
    for (const std::string& text : files) {
        bool manager = false;
        std::string_view rest = text;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = trim(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.starts_with('[')) manager = line == "[Manager]";
            if (!manager || !line.starts_with("CPUAffinity")) continue;
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos || trim(line.substr(0, equals)) != "CPUAffinity") {
                continue;
            }
            // systemd takes blanks or commas between the CPUs and ranges.
            std::string list(trim(line.substr(equals + 1)));
            std::ranges::replace_if(
                list, [](char c) { return c == ' ' || c == '\t'; }, ',');
            while (list.find(",,") != std::string::npos) list.erase(list.find(",,"), 1);
            if (list.empty()) {
                out = std::vector<int>{};
                continue;
            }
            const auto cpus = parse_cpu_list(list);
            if (!cpus) return std::nullopt;
            out = cpu_union(out.value_or(std::vector<int>{}), *cpus);
        }
    }
    return out;
}

namespace {

// The CPUs of a file that holds a list, or none.
std::optional<std::vector<int>> list_file(const HostRoot& root, std::string_view path) {
    const auto text = root.read(path);
    return text ? known_cpu_list(*text) : std::nullopt;
}

// GRUB's variables after /etc/default/grub and then each drop-in of
// /etc/default/grub.d in the glob's order, as update-grub sources them.
void read_grub(BootConfig& config, const HostRoot& root) {
    ShellVariables variables =
        shell_assignments(root.read("/etc/default/grub").value_or(""), ShellVariables{});
    for (const std::string& name : root.names("/etc/default/grub.d")) {
        if (!name.ends_with(".cfg")) continue;
        const auto text = root.read("/etc/default/grub.d/" + name);
        if (!text) continue;
        variables = shell_assignments(*text, std::move(variables));
        config.grub_dropins.push_back(name);
    }
    config.grub_linux = variables["GRUB_CMDLINE_LINUX"];
    config.grub_linux_default = variables["GRUB_CMDLINE_LINUX_DEFAULT"];
}

BootConfig read_boot_config(const HostRoot& root) {
    BootConfig config;
    if (root.exists("/etc/default/grub")) {
        config.setup = BootSetup::grub;
        read_grub(config, root);
    } else if (const auto line = root.read("/etc/kernel/cmdline")) {
        config.setup = BootSetup::kernel_install;
        config.kernel_cmdline = std::string(trim(*line));
    }
    return config;
}

// The NUMA nodes by their sysfs directories: node numbers may have holes.
std::vector<NumaNode> read_numa_nodes(const HostRoot& root) {
    std::vector<NumaNode> nodes;
    for (const std::string& name : root.names("/sys/devices/system/node")) {
        const auto id = name.starts_with("node") ? parse_int(name.substr(4)) : std::nullopt;
        if (!id) continue;
        const auto cpus = list_file(root, "/sys/devices/system/node/" + name + "/cpulist");
        if (cpus) nodes.push_back({*id, *cpus});
    }
    std::ranges::sort(nodes, {}, &NumaNode::id);
    return nodes;
}

std::vector<std::vector<int>> read_smt_cores(const HostRoot& root, const std::vector<int>& online) {
    std::vector<std::vector<int>> cores;
    for (const int cpu : online) {
        const auto threads = list_file(root, "/sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                                                 "/topology/thread_siblings_list");
        if (threads && !threads->empty() && std::ranges::find(cores, *threads) == cores.end()) {
            cores.push_back(*threads);
        }
    }
    return cores;
}

// Each interrupt of /proc/irq with its affinity list and whether it may be moved.
void read_interrupts(HostFacts& facts, const HostRoot& root) {
    const std::string debugfs = "/sys/kernel/debug/irq/irqs";
    if (root.is_directory(debugfs)) {
        std::vector<int> managed;
        for (const std::string& name : root.names(debugfs)) {
            const auto irq = parse_int(name);
            const auto state = root.read(std::string(debugfs).append("/").append(name));
            if (irq && state && managed_in_debugfs(*state)) managed.push_back(*irq);
        }
        std::ranges::sort(managed);
        facts.managed_irqs = managed;
    }
    const bool mode_tells = managed_affinity_read_only(facts.kernel.value_or(""));
    for (const std::string& name : root.names("/proc/irq")) {
        const auto irq = parse_int(name);
        if (!irq) continue;
        const std::string dir = "/proc/irq/" + name;
        const auto list = root.read(dir + "/smp_affinity_list");
        const auto mode = root.mode(dir + "/smp_affinity");
        if (!list || !mode) continue;
        std::optional<bool> managed;
        if (facts.managed_irqs) managed = std::ranges::binary_search(*facts.managed_irqs, *irq);
        facts.irq_affinities.push_back({*irq, known_cpu_list(*list).value_or(std::vector<int>{}),
                                        irq_kind(managed, (*mode & 0200) != 0, mode_tells)});
    }
    std::ranges::sort(facts.irq_affinities, {}, &IrqAffinity::irq);
}

// systemd's CPUAffinity= for its next start: system.conf, then the
// drop-ins of /etc, /run and /usr/lib by name (one in /etc hides the same
// name in the others), and which of them come after tickprobe's own.
void read_systemd(HostFacts& facts, const HostRoot& root) {
    std::vector<std::string> texts{root.read("/etc/systemd/system.conf").value_or("")};
    std::vector<std::pair<std::string, std::string>> dropins;  // name, directory
    for (const char* dir : {"/etc/systemd/system.conf.d", "/run/systemd/system.conf.d",
                            "/usr/lib/systemd/system.conf.d"}) {
        for (const std::string& name : root.names(dir)) {
            if (!name.ends_with(".conf") ||
                std::ranges::find(dropins, name, &std::pair<std::string, std::string>::first) !=
                    dropins.end()) {
                continue;
            }
            dropins.emplace_back(name, dir);
        }
    }
    std::ranges::sort(dropins);
    for (const auto& [name, dir] : dropins) {
        const std::string path = std::string(dir).append("/").append(name);
        const std::string text = root.read(path).value_or("");
        if (name > std::string("90-tickprobe.conf") && systemd_cpu_affinity({text}).has_value()) {
            facts.systemd_dropins_after.push_back(path);
        }
        texts.push_back(text);
    }
    facts.systemd_cpu_affinity = systemd_cpu_affinity(texts);
}

}  // namespace

void read_settings_facts(HostFacts& facts, const HostRoot& root) {
    facts.boot_config = read_boot_config(root);
    facts.numa_nodes = read_numa_nodes(root);
    facts.smt_cores = read_smt_cores(root, facts.online_cpus.value_or(std::vector<int>{}));
    read_interrupts(facts, root);
    TuningFacts& t = facts.tuning;
    t.sched_rt_period_us = root.line("/proc/sys/kernel/sched_rt_period_us");
    if (const auto controllers = root.line("/sys/fs/cgroup/cgroup.controllers")) {
        t.cpuset_partitions = (" " + *controllers + " ").find(" cpuset ") != std::string::npos;
    }
    if (t.cpu_max) {
        t.cpu_max_source = "cgroup v2 cpu.max";
    } else if (const auto cgroups = root.read("/proc/self/cgroup")) {
        if (const auto path = parse_cgroup_v1_path(*cgroups, "cpu")) {
            for (const char* mount : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"}) {
                const std::string dir = mount + (*path == "/" ? std::string() : *path);
                const auto quota = root.line(dir + "/cpu.cfs_quota_us");
                const auto period = root.line(dir + "/cpu.cfs_period_us");
                if (quota && period) {
                    t.cpu_max = v1_cpu_max(*quota, *period);
                    t.cpu_max_source = "cgroup v1 cpu.cfs_quota_us";
                    break;
                }
            }
        }
    }
    bool irqbalance = false;
    for (const std::string& name : root.names("/proc")) {
        if (!parse_int(name)) continue;
        if (root.line("/proc/" + name + "/comm") == "irqbalance") irqbalance = true;
    }
    t.irqbalance = irqbalance;
    if (const auto defaults = root.read("/etc/default/irqbalance")) {
        ShellVariables variables = shell_assignments(*defaults, ShellVariables{});
        if (const auto list = variables.find("IRQBALANCE_BANNED_CPULIST");
            list != variables.end() && !list->second.empty()) {
            t.irqbalance_banned = list->second;
        }
        if (const auto mask = variables.find("IRQBALANCE_BANNED_CPUS");
            mask != variables.end() && !mask->second.empty()) {
            t.irqbalance_banned_mask = mask->second;
        }
    }
    t.writeback_cpumask = root.line("/sys/bus/workqueue/devices/writeback/cpumask");
    t.default_smp_affinity = root.line("/proc/irq/default_smp_affinity");
    t.numa_balancing = root.line("/proc/sys/kernel/numa_balancing");
    if (const auto status = root.read("/proc/1/status")) {
        facts.init_cpus = parse_cpus_allowed(*status);
    }
    facts.init_is_systemd = root.line("/proc/1/comm") == "systemd";
    read_systemd(facts, root);
}

}  // namespace tickprobe
