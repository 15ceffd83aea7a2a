#include "probe/settings/plan.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/cause_hints.hpp"
#include "probe/run/kernel_cmdline.hpp"

#include <algorithm>
#include <cctype>

namespace tickprobe {

namespace {

bool is_device(std::string_view source) {
    return !source.empty() && std::isdigit(static_cast<unsigned char>(source[0])) != 0;
}

// CPUs 0 to count - 1.
std::vector<int> first_cpus(int count) {
    std::vector<int> cpus;
    cpus.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int cpu = 0; cpu < count; ++cpu) cpus.push_back(cpu);
    return cpus;
}

// Where the boot configuration sets the command line, as the notes name it.
std::string config_name(const BootConfig& config) {
    if (config.setup == BootSetup::kernel_install) return "/etc/kernel/cmdline";
    return config.grub_dropins.empty() ? "/etc/default/grub"
                                       : "/etc/default/grub and /etc/default/grub.d";
}

ListParameter list_parameter(const HostFacts& host, std::string_view key, int count) {
    ListParameter out{.key = std::string(key)};
    const KernelCmdline running = parse_kernel_cmdline(host.cmdline.value_or(""));
    out.running = value_in_force(running, key);
    std::optional<std::string> configured;
    const std::optional<std::string> config_line = configured_cmdline(host.boot_config);
    if (config_line) configured = value_in_force(parse_kernel_cmdline(*config_line), key);
    for (const std::string& ignored : values_ignored(running, key)) {
        std::string note(key);
        note.append("=").append(ignored).append(" is ignored by the kernel, which takes the ");
        note.append(first_occurrence_wins(key) ? "first " : "last ").append(key).append("= (");
        note.append(out.running.value_or("")).append("): the proposal holds one ").append(key);
        out.notes.push_back(note.append("="));
    }
    const bool no_nohz = host.kernel_config && !host.kernel_config->no_hz_full;
    const auto take = [&](const std::optional<std::string>& value, bool now) {
        if (!value) return;
        // A bare rcu_nocbs offloads every CPU.
        const std::string text = value->empty() && key == "rcu_nocbs" ? "all" : *value;
        std::expected<FlaggedCpus, common::Error> listed = FlaggedCpus{};
        if (key == "isolcpus") {
            listed = parse_flagged_cpu_list(text, count);
        } else if (auto cpus = parse_cpu_list(text, count)) {
            listed->cpus = std::move(*cpus);
        } else {
            listed = std::unexpected(cpus.error());
        }
        if (!listed) {
            if (now) out.unreadable = listed.error().context;
            return;
        }
        std::vector<int> valid;
        std::vector<int> beyond;
        for (const int cpu : listed->cpus)
            (count <= 0 || cpu < count ? valid : beyond).push_back(cpu);
        bool taken = beyond.empty();
        if (!beyond.empty()) {
            out.notes.push_back(std::string(key) + "=" + *value + " is ignored by the kernel: it " +
                                "names " + cpu_words(beyond) + ", which does not exist (" +
                                std::to_string(count) + " possible CPUs); the proposal holds " +
                                "those that do");
        }
        auto nohz = std::ranges::find(listed->flags, "nohz");
        if (nohz != listed->flags.end() && no_nohz) {
            out.notes.push_back(std::string(key) + "=" + *value + " is ignored by the kernel: " +
                                "the nohz flag needs CONFIG_NO_HZ_FULL, which this kernel was " +
                                "built without; the proposal drops the flag");
            listed->flags.erase(nohz);
            taken = false;
        }
        if (now && taken) out.running_cpus = valid;
        for (const std::string& flag : listed->flags) {
            if (std::ranges::find(out.flags, flag) == out.flags.end()) out.flags.push_back(flag);
        }
        out.cpus = cpu_union(out.cpus, valid);
    };
    take(out.running, true);
    if (config_line && configured != out.running) {
        take(configured, false);
        out.notes.push_back(std::string(key) + ": " + config_name(host.boot_config) + " sets " +
                            (configured ? word_text(key, configured) : "none") +
                            " where the running kernel has " +
                            (out.running ? word_text(key, out.running) : "none") +
                            ", a change not booted yet: the proposal keeps both");
    }
    return out;
}

// The CPUs isolated already in any way, now or at the next boot: the
// isolated file (domain isolation), isolcpus= with any flags, nohz_full=
// and its file, and isolated cpuset partitions. None of them is housekeeping.
std::vector<int> isolated_already(const HostFacts& host, const std::vector<ListParameter>& lists) {
    std::vector<int> out = host.isolated_cpus.value_or(std::vector<int>{});
    for (const ListParameter& list : lists) {
        if (list.key == "isolcpus" || list.key == "nohz_full") out = cpu_union(out, list.cpus);
    }
    out = cpu_union(out, host.nohz_full_cpus.value_or(std::vector<int>{}));
    return cpu_union(out, host.partition_isolated_cpus.value_or(std::vector<int>{}));
}

}  // namespace

bool covers(const std::optional<std::vector<int>>& list, const std::vector<int>& cpus) {
    return list && std::ranges::all_of(
                       cpus, [&](int cpu) { return std::ranges::find(*list, cpu) != list->end(); });
}

bool avoids(const std::vector<int>& list, const std::vector<int>& cpus) {
    return std::ranges::none_of(
        cpus, [&](int cpu) { return std::ranges::find(list, cpu) != list.end(); });
}

std::string or_unset(const std::optional<std::string>& value) {
    if (!value) return "unset";
    return value->empty() ? "set" : *value;
}

const ListParameter& list_of(const Plan& p, std::string_view key) {
    return *std::ranges::find(p.lists, key, &ListParameter::key);
}

Plan make_plan(const RunFacts& facts, const std::vector<CpuRun>& cpus,
               const std::vector<int>& housekeeping, bool measured_run) {
    const HostFacts& host = facts.host;
    Plan p{.facts = facts,
           .cpus = cpus,
           .host = host,
           .measured_run = measured_run,
           .count = nr_cpu_ids(host)};
    std::uint64_t timer_interrupts = 0;
    for (const CpuRun& run : cpus) {
        CpuDevices seen{.cpu = run.measured.cpu};
        for (const IrqSource& source : run.measured.gap_interference.interrupts.largest) {
            if (source.name == "LOC") timer_interrupts += source.count;
            if (is_device(source.name)) seen.irqs.push_back(source.name);
        }
        p.measured.push_back(run.measured.cpu);
        p.devices.push_back(std::move(seen));
    }
    std::ranges::sort(p.measured);
    p.online = host.online_cpus.value_or(std::vector<int>{});
    if (p.online.empty()) p.online = first_cpus(p.count);
    p.online = cpu_union(p.online, p.measured);
    for (const char* key : {"isolcpus", "nohz_full", "rcu_nocbs", "irqaffinity"}) {
        p.lists.push_back(list_parameter(host, key, p.count));
    }
    p.isolated = cpu_intersection(isolated_already(host, p.lists), p.online);
    const int boot_cpu = std::ranges::binary_search(p.online, 0) ? 0 : p.online.front();
    std::vector<std::vector<int>> cores = host.smt_cores;
    if (cores.empty() && host.boot_cpu_siblings) cores.push_back(*host.boot_cpu_siblings);
    for (const CpuRun& run : cpus) {
        const auto& siblings = run.measured.facts.smt_siblings;
        if (siblings && std::ranges::find(cores, *siblings) == cores.end()) {
            cores.push_back(*siblings);
        }
    }
    p.keep = choose_housekeeping({.online = p.online,
                                  .isolated = p.isolated,
                                  .nodes = host.numa_nodes,
                                  .cores = cores,
                                  .boot_cpu = boot_cpu},
                                 p.measured, housekeeping, !housekeeping.empty());
    if (const std::vector<int> offline = cpu_difference(first_cpus(p.count), p.online);
        !offline.empty()) {
        p.keep.notes.push_back(cpu_words(offline) +
                               " can be plugged in but are offline: no list names them");
    }
    p.housekeeping = cpu_list_text(p.keep.cpus);
    p.ticks = timer_interrupts > 0
                  ? "LOC: " + std::to_string(timer_interrupts) + " local-timer interrupts on CPU " +
                        cpu_list_text(p.measured) + " in the gaps"
                  : "the scheduler tick interrupts the measured CPUs";
    p.vm = on_virtual_machine(host);
    return p;
}

// A proposed routing list: what the host routes to now, less the CPUs to
// isolate, or every housekeeping CPU where that leaves none. Never empty.
std::vector<int> routed(const std::optional<std::vector<int>>& now, const Plan& p) {
    if (now) {
        std::vector<int> kept = cpu_intersection(*now, p.keep.cpus);
        if (!kept.empty()) return kept;
    }
    return p.keep.cpus;
}

// The line that says a proposal takes CPUs out of a routing list.
void note_taken_out(Settings& out, std::string_view name,
                    const std::optional<std::vector<int>>& now, const std::vector<int>& proposed) {
    if (!now) return;
    const std::vector<int> lost = cpu_difference(*now, proposed);
    if (lost.empty()) return;
    out.merges.push_back(std::string(name) + ": takes CPU " + cpu_list_text(lost) + " out of " +
                         cpu_list_text(*now) + ", to leave work to housekeeping CPUs only");
}

}  // namespace tickprobe
