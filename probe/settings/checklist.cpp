#include "probe/settings/checklist.hpp"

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

constexpr std::uint64_t kIdleBudgetUs = 10;  // an exit latency above this spoils a 10 µs budget
const std::vector<std::string> kIsolationFlags{"managed_irq", "domain"};
// What a row that needs a run says in the checklist alone.
constexpr const char* kMeasureToKnow = "measure to know";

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

std::string or_unknown(const std::optional<std::string>& value) {
    return value.value_or("unknown");
}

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

// A CPU-list parameter as the host has it: in force on the running command
// line and in the boot configuration (which may hold a change not booted
// yet), the CPUs of both that exist, and what the kernel ignores of it.
struct ListParameter {
    std::string key{};
    std::optional<std::string> running{};  // in force now; "" when bare
    std::vector<std::string> flags{};      // isolcpus's, of both
    std::vector<int> cpus{};               // of both, those that exist
    std::vector<int> running_cpus{};       // the running value's, where the kernel takes it
    std::vector<std::string> notes{};      // ignored values, void lists, a pending change
    std::string unreadable{};              // a value that is not a list, left as it is
};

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

// The device interrupts counted on one measured CPU in the gaps.
struct CpuDevices {
    int cpu = 0;
    std::vector<std::string> irqs{};
};

// What the checklist works from: the measured CPUs, the CPUs to isolate
// and those left for housekeeping, the kernel's lists as the host has them,
// and what the gap phases counted.
struct Plan {
    const RunFacts& facts;
    const std::vector<CpuRun>& cpus;
    const HostFacts& host;
    bool measured_run = true;            // false: the checklist alone, nothing measured
    int count = 0;                       // nr_cpu_ids: the CPUs a list may name
    std::vector<int> online{};           // the CPUs a list may name
    std::vector<ListParameter> lists{};  // isolcpus, nohz_full, rcu_nocbs, irqaffinity
    std::vector<int> isolated{};         // isolated already, in any way
    std::vector<int> measured{};         // sorted
    Housekeeping keep{};
    std::string housekeeping{};  // the list of keep.cpus
    std::vector<CpuDevices> devices{};
    std::string ticks{};  // why the tick matters, as counted
    bool vm = false;
};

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

// Why isolcpus= matters here: nothing to isolate, isolated, or what runs there.
std::string isolation_why(const std::string& nothing, bool isolated, const std::string& ticks) {
    if (!nothing.empty()) return nothing;
    return isolated ? "the measured CPUs are isolated"
                    : "other tasks and their interrupts may run there; " + ticks;
}

// Why no CPU is to be isolated, where none is; else nothing.
std::string nothing_to_isolate(const Plan& p) { return p.keep.isolate.empty() ? p.keep.why : ""; }

// isolcpus: its flags and CPUs kept, ours added. Where isolcpus= has the
// nohz flag, nohz_full= must name the same CPUs, or the kernel ignores the
// later of the two: both then get the union.
void isolcpus_row(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const ListParameter& now = list_of(p, "isolcpus");
    const std::string nothing = nothing_to_isolate(p);
    FlaggedCpus merged{.flags = now.flags, .cpus = now.cpus};
    if (!p.keep.isolate.empty()) {
        for (const std::string& flag : kIsolationFlags) {
            if (std::ranges::find(merged.flags, flag) == merged.flags.end()) {
                merged.flags.push_back(flag);
            }
        }
        merged.cpus = cpu_union(now.cpus, p.keep.isolate);
        if (std::ranges::find(merged.flags, "nohz") != merged.flags.end()) {
            merged.cpus = cpu_union(merged.cpus, list_of(p, "nohz_full").cpus);
        }
        if (!now.cpus.empty() && merged.flags != now.flags) {
            // isolcpus= has one set of flags for its whole list.
            const std::size_t added = merged.flags.size() - now.flags.size();
            out.merges.push_back(
                "isolcpus: keeps CPU " + cpu_list_text(now.cpus) +
                (now.flags.empty() ? "" : " and the flags " + common::join(now.flags, ",")) +
                ", and adds the flag" + (added > 1 ? "s " : " ") +
                common::join(std::vector<std::string>(
                                 merged.flags.begin() + static_cast<long>(now.flags.size()),
                                 merged.flags.end()),
                             ",") +
                ", which then " + (added > 1 ? "apply" : "applies") + " to CPU " +
                cpu_list_text(now.cpus) + " too: they stay out of housekeeping");
        }
    }
    const std::string unreadable =
        now.unreadable.empty() ? ""
                               : "the current isolcpus=" + now.running.value_or("") +
                                     " cannot be read (" + now.unreadable + "): left as it is";
    if (unreadable.empty()) {
        for (const std::string& note : now.notes) out.merges.push_back(note);
    }
    const bool isolated = covers(host.isolated_cpus, p.keep.isolate);
    out.rows.push_back(
        {"isolcpus", or_unset(now.running), flagged_text(merged),
         host.isolated_cpus && unreadable.empty() ? std::optional(isolated) : std::nullopt,
         isolation_why(nothing, isolated, p.ticks),
         "isolcpus=" + flagged_text(merged) +
             (host.tuning.cpuset_partitions
                  ? " (at run time instead: a cgroup v2 cpuset partition, echo isolated > "
                    "cpuset.cpus.partition)"
                  : ""),
         SettingKind::parameter, !nothing.empty() ? nothing : unreadable});
}

// A parameter of a CPU list, nohz_full or rcu_nocbs: the union of the CPUs
// to isolate with what the host has, where the kernel was `built` for it.
void cpu_list_row(Settings& out, const Plan& p, const std::string& id, bool built,
                  const std::string& symbol, std::string why,
                  const std::optional<std::vector<int>>& in_force) {
    const ListParameter& now = list_of(p, id);
    std::string cannot = nothing_to_isolate(p);
    if (cannot.empty() && !built) cannot = "not built: # " + symbol + " is not set";
    if (cannot.empty() && !now.unreadable.empty()) {
        cannot = "the current " + id + "=" + now.running.value_or("") + " cannot be read (" +
                 now.unreadable + "): left as it is";
    }
    if (cannot.empty()) {
        for (const std::string& note : now.notes) out.merges.push_back(note);
    }
    std::vector<int> merged_cpus = cpu_union(now.cpus, p.keep.isolate);
    if (id == "nohz_full") {
        const ListParameter& isolcpus = list_of(p, "isolcpus");
        if (std::ranges::find(isolcpus.flags, "nohz") != isolcpus.flags.end()) {
            merged_cpus = cpu_union(merged_cpus, isolcpus.cpus);
        }
    }
    std::optional<bool> met;
    if (in_force) met = covers(in_force, p.keep.isolate);
    if (!built) met = false;  // not built: no CPU can be
    out.rows.push_back({id, or_unset(now.running), cpu_list_text(merged_cpus), met, std::move(why),
                        id + "=" + cpu_list_text(merged_cpus), SettingKind::parameter, cannot});
}

void isolation_rows(Settings& out, const Plan& p) {
    const std::optional<KernelConfig>& config = p.host.kernel_config;
    isolcpus_row(out, p);
    cpu_list_row(out, p, "nohz_full", !config || config->no_hz_full, "CONFIG_NO_HZ_FULL", p.ticks,
                 p.host.nohz_full_cpus);
    cpu_list_row(out, p, "rcu_nocbs", !config || config->rcu_nocb_cpu, "CONFIG_RCU_NOCB_CPU",
                 "RCU callbacks run on the CPUs that queue them",
                 list_of(p, "rcu_nocbs").running_cpus);
}

// Whether user space may not move `irq`, and why: debugfs marks it
// managed, its smp_affinity is read-only, or neither tells on a kernel
// where a managed interrupt's file is writable too. Empty where it may be
// moved.
std::string fixed_affinity(const HostFacts& host, int irq) {
    if (host.managed_irqs && std::ranges::binary_search(*host.managed_irqs, irq)) {
        return "managed by the kernel (debugfs)";
    }
    const auto known = std::ranges::find(host.irq_affinities, irq, &IrqAffinity::irq);
    if (known == host.irq_affinities.end()) return "";
    switch (known->kind) {
        case IrqKind::movable: return "";
        case IrqKind::managed:
            return "read-only (/proc/irq/" + std::to_string(irq) + "/smp_affinity is mode 0444)";
        case IrqKind::unknown:
            return "unknown: debugfs cannot be read, and before 6.12 a managed interrupt's "
                   "smp_affinity is writable too";
    }
    return "";
}

// One row for each measured CPU: the device interrupts counted on it,
// moved to the housekeeping CPUs where user space may move them.
void device_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const std::string nothing = p.keep.isolate.empty() || p.keep.cpus.empty() ? p.keep.why : "";
    for (const CpuDevices& seen : p.devices) {
        if (!p.measured_run) {
            out.rows.push_back({.id = "interrupt affinity",
                                .current = kMeasureToKnow,
                                .recommended = "no device interrupt on it",
                                .met = std::nullopt,
                                .why = "which device interrupts land on it is seen in a run",
                                .kind = SettingKind::runtime,
                                .cannot = nothing,
                                .cpu = seen.cpu});
            continue;
        }
        std::vector<std::string> moves;
        std::vector<std::string> fixed;
        std::vector<std::string> maybe;
        for (const std::string& device : seen.irqs) {
            const int irq = common::parse_int(device).value_or(-1);
            if (const std::string why = fixed_affinity(host, irq); !why.empty()) {
                fixed.push_back(
                    std::string("irq ").append(device).append("'s affinity is ").append(why));
                continue;
            }
            const bool known = host.managed_irqs.has_value() ||
                               std::ranges::find(host.irq_affinities, irq, &IrqAffinity::irq) !=
                                   host.irq_affinities.end();
            if (!known) {
                maybe.push_back(device);
                continue;
            }
            moves.push_back("echo " + p.housekeeping + " > /proc/irq/" + device +
                            "/smp_affinity_list");
        }
        std::string why = seen.irqs.empty() ? "no device interrupt landed on it"
                                            : "device interrupts landed on it in the gaps";
        if (!fixed.empty()) {
            why += "; " + common::join(fixed, "; ") +
                   ": no write moves it, and isolcpus=managed_irq keeps a managed one off";
        }
        if (!maybe.empty()) {
            why += "; whether irq " + common::join(maybe, ", ") +
                   " may be moved is unknown (neither debugfs nor /proc/irq tells): no write "
                   "is proposed, and isolcpus=managed_irq keeps a managed one off";
        }
        if (host.tuning.irqbalance == true && !moves.empty()) {
            why += "; irqbalance runs and may move them back (see irqbalance)";
        }
        out.rows.push_back({.id = "interrupt affinity",
                            .current = seen.irqs.empty()
                                           ? "no device interrupt counted"
                                           : "irq " + common::join(seen.irqs, ", ") + " on it",
                            .recommended = "no device interrupt on it",
                            .met = seen.irqs.empty(),
                            .why = why,
                            .change = moves.empty() ? "" : common::join(moves, "; "),
                            .kind = SettingKind::runtime,
                            .cannot = nothing,
                            .cpu = seen.cpu,
                            .commands = moves});
    }
}

// Every interrupt user space may move, and the default for new ones, sent
// to the housekeeping CPUs: what irqaffinity= does at the next boot.
void default_affinity_row(Settings& out, const Plan& p) {
    const TuningFacts& tuning = p.host.tuning;
    std::string cannot = p.keep.isolate.empty() || p.keep.cpus.empty() ? p.keep.why : "";
    if (cannot.empty() && !tuning.default_smp_affinity) {
        cannot = "/proc/irq/default_smp_affinity cannot be read";
    }
    const auto now =
        tuning.default_smp_affinity ? mask_cpus(*tuning.default_smp_affinity) : std::nullopt;
    std::vector<std::string> on_them;
    for (const IrqAffinity& irq : p.host.irq_affinities) {
        if (irq.kind == IrqKind::movable && !avoids(irq.cpus, p.keep.isolate)) {
            on_them.push_back(std::to_string(irq.irq));
        }
    }
    const std::string mask = hex_mask(p.keep.cpus, p.count);
    std::vector<std::string> commands{"echo " + mask + " > /proc/irq/default_smp_affinity"};
    if (!on_them.empty()) {
        commands.push_back("for irq in " + common::join(on_them, " ") + "; do echo " +
                           p.housekeeping + " > /proc/irq/$irq/smp_affinity_list; done");
    }
    const bool met = now && avoids(*now, p.keep.isolate) && on_them.empty();
    out.rows.push_back(
        {.id = "default interrupt affinity",
         .current = (tuning.default_smp_affinity ? "mask " + *tuning.default_smp_affinity
                                                 : std::string("unknown")) +
                    (on_them.empty() ? ""
                                     : ", " + std::to_string(on_them.size()) +
                                           " movable interrupts may go to CPU " +
                                           cpu_list_text(p.keep.isolate)),
         .recommended = "mask " + mask + ", every movable interrupt on CPU " + p.housekeeping,
         .met = tuning.default_smp_affinity ? std::optional(met) : std::nullopt,
         .why = "an interrupt not counted in this run may still be routed to the CPUs to isolate",
         .change = common::join(commands, "; "),
         .kind = SettingKind::runtime,
         .cannot = cannot,
         .commands = commands});
}

// irqbalance: its ban list holds every CPU isolated already and the CPUs
// to isolate. Without a list of its own it bans isolated and nohz_full
// CPUs by itself, which a list set here would end; a mask it reads first
// is replaced.
void irqbalance_row(Settings& out, const Plan& p) {
    const TuningFacts& tuning = p.host.tuning;
    if (!tuning.irqbalance) return;
    const std::string nothing = p.keep.isolate.empty() || p.keep.cpus.empty() ? p.keep.why : "";
    const auto listed =
        tuning.irqbalance_banned ? known_cpu_list(*tuning.irqbalance_banned) : std::nullopt;
    const auto masked =
        tuning.irqbalance_banned_mask ? mask_cpus(*tuning.irqbalance_banned_mask) : std::nullopt;
    const std::vector<int> own_ban = cpu_union(p.host.isolated_cpus.value_or(std::vector<int>{}),
                                               p.host.nohz_full_cpus.value_or(std::vector<int>{}));
    // irqbalance reads the mask, then the list in its place; the ban
    // proposed keeps the CPUs of both spellings, whichever was meant.
    const std::optional<std::vector<int>> banned =
        listed || masked ? std::optional(cpu_union(listed.value_or(std::vector<int>{}),
                                                   masked.value_or(std::vector<int>{})))
                         : std::nullopt;
    const std::vector<int> in_force = listed ? *listed : masked.value_or(own_ban);
    const std::vector<int> wanted =
        cpu_union(cpu_union(banned.value_or(std::vector<int>{}), p.isolated), p.keep.isolate);
    const std::string list = cpu_list_text(wanted);
    const std::string& mask = tuning.irqbalance_banned_mask.value_or("");
    std::vector<std::string> commands;
    if (!mask.empty()) {
        commands.emplace_back(
            "sed -i '/^[[:space:]]*IRQBALANCE_BANNED_CPUS=/d' /etc/default/irqbalance");
    }
    commands.emplace_back(
        "sed -i '/^[[:space:]]*IRQBALANCE_BANNED_CPULIST=/d' /etc/default/irqbalance");
    commands.push_back("echo 'IRQBALANCE_BANNED_CPULIST=" + list + "' >> /etc/default/irqbalance");
    commands.emplace_back("systemctl restart irqbalance");
    std::string current = "not running";
    if (*tuning.irqbalance) {
        std::vector<std::string> bans;
        if (tuning.irqbalance_banned) bans.push_back("banned CPUs " + *tuning.irqbalance_banned);
        if (tuning.irqbalance_banned_mask) {
            bans.push_back("IRQBALANCE_BANNED_CPUS=" + *tuning.irqbalance_banned_mask +
                           (masked ? " (CPU " + cpu_list_text(*masked) + ")" : ""));
        }
        current = banned ? "running, " + common::join(bans, " and ")
                         : "running, no ban list: it bans isolated and nohz_full CPUs " +
                               (own_ban.empty() ? std::string("(none)") : cpu_list_text(own_ban));
    }
    out.rows.push_back(
        {.id = "irqbalance",
         .current = current,
         .recommended = "not running, or CPU " + list + " banned",
         .met = !*tuning.irqbalance || covers(in_force, p.keep.isolate),
         .why = "irqbalance moves interrupts by their load, onto the measured CPUs too, and "
                "undoes affinity writes; a ban list of its own ends its ban of isolated CPUs, so "
                "the list holds them too",
         .change = "IRQBALANCE_BANNED_CPULIST=" + list + " in /etc/default/irqbalance" +
                   (mask.empty() ? ""
                                 : ", in place of IRQBALANCE_BANNED_CPUS=" + mask +
                                       ", which irqbalance reads first") +
                   ", then systemctl restart irqbalance",
         .kind = SettingKind::file,
         .cannot = nothing,
         .commands = commands});
}

// A mask of unbound kernel work (the workqueues', writeback's) sent to the
// housekeeping CPUs.
void mask_row(Settings& out, const Plan& p, const std::string& id,
              const std::optional<std::string>& value, const std::string& path,
              const std::string& why) {
    std::string cannot = p.keep.isolate.empty() || p.keep.cpus.empty() ? p.keep.why : "";
    if (cannot.empty() && !value) cannot = "this kernel has no " + path;
    const auto now = value ? mask_cpus(*value) : std::nullopt;
    const std::vector<int> proposed = routed(now, p);
    note_taken_out(out, id, now, proposed);
    const std::string mask = hex_mask(proposed, p.count);
    out.rows.push_back({id, or_unknown(value), mask,
                        now ? std::optional(avoids(*now, p.keep.isolate)) : std::nullopt, why,
                        "echo " + mask + " > " + path, SettingKind::runtime, cannot});
}

void routing_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const TuningFacts& tuning = host.tuning;
    const std::string nothing = p.keep.isolate.empty() || p.keep.cpus.empty() ? p.keep.why : "";

    const ListParameter& affinity = list_of(p, "irqaffinity");
    if (nothing.empty()) {
        for (const std::string& note : affinity.notes) out.merges.push_back(note);
    }
    const auto irq_now =
        affinity.running || !affinity.cpus.empty() ? std::optional(affinity.cpus) : std::nullopt;
    const std::vector<int> irq = routed(irq_now, p);
    note_taken_out(out, "irqaffinity", irq_now, irq);
    out.rows.push_back({"irqaffinity", or_unset(affinity.running), cpu_list_text(irq),
                        affinity.running
                            ? std::optional(avoids(affinity.running_cpus, p.keep.isolate) &&
                                            !affinity.running_cpus.empty())
                            : false,
                        "device interrupts go to any CPU by default",
                        "irqaffinity=" + cpu_list_text(irq), SettingKind::parameter, nothing});
    device_rows(out, p);
    default_affinity_row(out, p);
    irqbalance_row(out, p);
    mask_row(out, p, "workqueue cpumask", tuning.workqueue_cpumask,
             "/sys/devices/virtual/workqueue/cpumask",
             "unbound kernel work may run on the measured CPUs");
    mask_row(out, p, "writeback cpumask", tuning.writeback_cpumask,
             "/sys/bus/workqueue/devices/writeback/cpumask",
             "the flusher threads that write dirty pages back may run on the measured CPUs");
    const auto wd_now =
        tuning.watchdog_cpumask ? known_cpu_list(*tuning.watchdog_cpumask) : std::nullopt;
    const std::vector<int> wd = routed(wd_now, p);
    note_taken_out(out, "kernel.watchdog_cpumask", wd_now, wd);
    out.rows.push_back(
        {"kernel.watchdog_cpumask", or_unknown(tuning.watchdog_cpumask), cpu_list_text(wd),
         wd_now ? std::optional(avoids(*wd_now, p.keep.isolate)) : std::nullopt,
         "the lockup watchdog's timer fires on every CPU of it",
         "kernel.watchdog_cpumask=" + cpu_list_text(wd), SettingKind::sysctl, nothing});
    // Services: systemd starts each on the CPUs of its CPUAffinity=.
    std::string cannot = nothing;
    if (cannot.empty() && host.init_cpus && !host.init_is_systemd) cannot = "PID 1 is not systemd";
    const std::vector<int> services = routed(host.init_cpus, p);
    const std::string dropin = "/etc/systemd/system.conf.d/90-tickprobe.conf";
    const bool met = host.init_cpus && avoids(*host.init_cpus, p.keep.isolate);
    out.rows.push_back(
        {.id = "systemd CPUAffinity",
         .current = host.init_cpus ? "PID 1 on CPU " + cpu_list_text(*host.init_cpus) : "unknown",
         .recommended = "CPU " + cpu_list_text(services),
         .met = host.init_cpus ? std::optional(met) : std::nullopt,
         .why = "services run on every CPU that PID 1 may use, the measured ones too",
         .change = "CPUAffinity=" + cpu_list_text(services) + " in " + dropin +
                   ", then systemctl daemon-reexec (services started after it; every one at the "
                   "next boot)",
         .kind = SettingKind::file,
         .cannot = cannot});
    for (const std::string& later : host.systemd_dropins_after) {
        std::string merge = "systemd CPUAffinity: " + later;
        merge.append(" is read after ").append(dropin);
        out.merges.push_back(
            merge.append(" and adds its CPUs to CPUAffinity=: take CPUAffinity= out of it"));
    }
    if (host.init_cpus && !met && cannot.empty()) {
        // CPUAffinity= adds to what the files before set; the empty one clears it first.
        out.files.push_back({.file = dropin,
                             .text = "# The CPUs that tickprobe proposed for services.\n"
                                     "[Manager]\nCPUAffinity=\nCPUAffinity=" +
                                     cpu_list_text(services) + "\n",
                             .before = {"mkdir -p /etc/systemd/system.conf.d"},
                             .after = {"systemctl daemon-reexec"}});
    }
}

// SMT: a sibling that is not measured may be busy.
void smt_row(Settings& out, const Plan& p) {
    std::vector<int> siblings;
    for (const CpuRun& run : p.cpus) {
        siblings =
            cpu_union(siblings, run.measured.facts.smt_siblings.value_or(std::vector<int>{}));
    }
    for (const std::vector<int>& core : p.host.smt_cores) {
        if (!cpu_intersection(core, p.measured).empty()) siblings = cpu_union(siblings, core);
    }
    siblings = cpu_difference(siblings, p.measured);
    const bool isolated_with =
        !siblings.empty() &&
        cpu_difference(siblings, cpu_union(p.keep.siblings, p.isolated)).empty();
    out.rows.push_back(
        {"SMT siblings",
         siblings.empty() ? "none beside the measured CPUs"
                          : "CPU " + cpu_list_text(siblings) + " beside them",
         "no busy sibling",
         siblings.empty() || p.host.boot.nosmt.has_value(),
         "a busy SMT sibling shares the core's pipelines",
         "nosmt, or keep CPU " + (siblings.empty() ? std::string("-") : cpu_list_text(siblings)) +
             " idle" +
             (isolated_with ? " (the isolcpus= above isolates it with the measured CPUs)" : ""),
         SettingKind::parameter,
         "",
         std::nullopt,
         {},
         true});
}

// The ticks and timers of every CPU: skewed, kept in place, the vmstat
// worker's interval.
void tick_rows(Settings& out, const Plan& p) {
    const BootParameters& boot = p.host.boot;
    const TuningFacts& tuning = p.host.tuning;
    out.rows.push_back({"skew_tick", or_unset(boot.skew_tick), "1", boot.skew_tick == "1",
                        "every CPU's tick at the same moment contends on the same locks",
                        "skew_tick=1", SettingKind::parameter, ""});
    out.rows.push_back(
        {"kernel.timer_migration", or_unknown(tuning.timer_migration), "0",
         tuning.timer_migration ? std::optional(*tuning.timer_migration == "0") : std::nullopt,
         "timers of idle CPUs may be moved onto the measured ones", "kernel.timer_migration=0",
         SettingKind::sysctl, ""});
    const auto interval =
        tuning.stat_interval ? common::parse_unsigned(*tuning.stat_interval) : std::nullopt;
    out.rows.push_back({"vm.stat_interval", or_unknown(tuning.stat_interval), "10",
                        interval ? std::optional(*interval >= 10) : std::nullopt,
                        "the vmstat worker wakes on every CPU each interval", "vm.stat_interval=10",
                        SettingKind::sysctl, ""});
}

// The idle states deeper than the budget, the PM QoS hold that keeps the
// CPUs out of them, and idle=poll as the last resort.
void idle_rows(Settings& out, const Plan& p) {
    const BootParameters& boot = p.host.boot;
    std::vector<std::string> deep;
    std::vector<std::string> disables;
    std::vector<std::string> all_states;
    for (const CpuRun& run : p.cpus) {
        const CpuIdle& idle = run.measured.facts.cpuidle;
        for (std::size_t k = 0; k < idle.states.size(); ++k) {
            const IdleState& state = idle.states[k];
            if (state.disabled) continue;
            const std::string text =
                state.name + " " + format_duration(state.exit_latency_us * 1000);
            if (state.exit_latency_us > 0 &&
                std::ranges::find(all_states, text) == all_states.end()) {
                all_states.push_back(text);
            }
            if (state.exit_latency_us > kIdleBudgetUs) {
                deep.push_back(state.name + " " + std::to_string(state.exit_latency_us) + " µs");
                disables.push_back("echo 1 > /sys/devices/system/cpu/cpu" +
                                   std::to_string(run.measured.cpu) + "/cpuidle/state" +
                                   std::to_string(k) + "/disable");
            }
        }
    }
    const bool idle_states = std::ranges::any_of(
        p.cpus, [](const CpuRun& run) { return !run.measured.facts.cpuidle.states.empty(); });
    std::string idle_now = "no idle states";
    if (idle_states) idle_now = deep.empty() ? "none deeper than 10 µs" : common::join(deep, ", ");
    out.rows.push_back({"idle states", idle_now, "none with an exit latency above 10 µs",
                        deep.empty(), "waking from a deep state takes its exit latency",
                        disables.empty()
                            ? ""
                            : common::join(disables, "; ") + " (or processor.max_cstate=1 "
                                                             "intel_idle.max_cstate=1)",
                        SettingKind::runtime, idle_states ? "" : "this host has no cpuidle states",
                        std::nullopt, disables});
    // PM QoS: what cyclictest does by default, and the scheduler's process
    // can. Only cpuidle's governors read the target: without a cpuidle
    // driver a CPU idles the architecture's way (HLT), whatever it is.
    const std::optional<std::uint32_t> held = p.facts.pm_qos_us;
    const bool pm_qos = held == 0U;
    const bool no_driver = std::ranges::all_of(p.cpus, [](const CpuRun& run) {
        const CpuIdle& idle = run.measured.facts.cpuidle;
        return idle.driver == "none" && idle.states.empty();
    });
    std::string held_text = held ? pm_qos_hold_text(held) + " by this run" : "not held by this run";
    if (!p.measured_run) held_text = kMeasureToKnow;
    out.rows.push_back(
        {"PM QoS", held_text, "the scheduler's process holds /dev/cpu_dma_latency at 0",
         p.measured_run ? std::optional(pm_qos) : std::nullopt,
         all_states.empty() ? "a latency target of 0 keeps the CPUs out of every idle state"
                            : "a latency target of 0 keeps the CPUs out of the idle states " +
                                  common::join(all_states, ", ") + " (their exit latencies)",
         "open /dev/cpu_dma_latency, write the 32-bit 0, and keep it open while the scheduler "
         "runs (released when closed)",
         SettingKind::process,
         no_driver ? "no cpuidle driver: the CPUs idle the architecture's way, which no latency "
                     "target changes"
                   : ""});
    out.rows.push_back(
        {"idle=poll",
         or_unset(boot.idle),
         "unset: a last resort only",
         boot.idle != "poll" || deep.empty(),
         "polling keeps every CPU busy: power and heat for the last microseconds of wake-up",
         "idle=poll, only when the idle states alone do not do",
         SettingKind::parameter,
         "",
         std::nullopt,
         {},
         true});
}

void frequency_and_noise_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const BootParameters& boot = host.boot;
    const TuningFacts& tuning = host.tuning;
    for (const CpuRun& run : p.cpus) {
        const std::optional<std::string>& governor = run.measured.facts.governor;
        out.rows.push_back(
            {.id = "cpufreq governor",
             .current = or_unknown(governor),
             .recommended = "performance",
             .met = governor ? std::optional(*governor == "performance") : std::nullopt,
             .why = "a changing frequency changes every gap and wake-up",
             .change = "cpupower -c " + std::to_string(run.measured.cpu) +
                       " frequency-set -g performance",
             .kind = SettingKind::runtime,
             .cannot = governor ? "" : "no cpufreq on this CPU",
             .cpu = run.measured.cpu});
    }
    std::optional<std::string> turbo;
    if (tuning.no_turbo) turbo = *tuning.no_turbo == "1" ? "off" : "on";
    if (tuning.boost) turbo = *tuning.boost == "1" ? "on" : "off";
    out.rows.push_back({"turbo", or_unknown(turbo), "off",
                        turbo ? std::optional(*turbo == "off") : std::nullopt,
                        "turbo changes the frequency with the load of the other cores",
                        tuning.no_turbo ? "echo 1 > /sys/devices/system/cpu/intel_pstate/no_turbo"
                                        : "echo 0 > /sys/devices/system/cpu/cpufreq/boost",
                        SettingKind::runtime, turbo ? "" : "no turbo control on this host"});
    out.rows.push_back(
        {"transparent huge pages", or_unknown(host.transparent_hugepages), "madvise or never",
         host.transparent_hugepages ? std::optional(*host.transparent_hugepages != "always")
                                    : std::nullopt,
         "khugepaged compacts memory behind the threads' backs",
         "echo madvise > /sys/kernel/mm/transparent_hugepage/enabled", SettingKind::runtime, ""});
    out.rows.push_back(
        {"nmi_watchdog", or_unknown(tuning.nmi_watchdog), "0",
         tuning.nmi_watchdog ? std::optional(*tuning.nmi_watchdog == "0") : std::nullopt,
         "the hard-lockup watchdog's NMI fires on every CPU", "kernel.nmi_watchdog=0",
         SettingKind::sysctl, ""});
    std::string softlockup = tuning.soft_watchdog == "0" ? "soft_watchdog 0" : "unset";
    if (boot.nosoftlockup) softlockup = "set";
    out.rows.push_back({"nosoftlockup", softlockup, "set",
                        boot.nosoftlockup.has_value() || tuning.soft_watchdog == "0",
                        "the soft-lockup watchdog's thread and timer run on every CPU",
                        "nosoftlockup", SettingKind::parameter, ""});
    // The preemption model: full where the kernel can choose it at boot.
    const std::optional<KernelConfig>& config = host.kernel_config;
    if (host.preemption) {
        const std::string& model = host.preemption->model;
        const bool full = model == "full" || model == "rt";
        const bool fixed = config && !config->preempt_dynamic;  // unknown without it
        out.rows.push_back(
            {"preempt", model + " (" + host.preemption->source + ")", "full", full,
             "without full preemption a woken thread waits for the running task to reach a "
             "preemption point",
             "preempt=full", SettingKind::parameter,
             fixed && !full ? "this kernel was built for its one preemption model (no "
                              "PREEMPT_DYNAMIC); a kernel built with PREEMPT_DYNAMIC or "
                              "PREEMPT preempts fully"
                            : ""});
    }
}

// What RT throttling does with the runtime and period it has. The sysctl
// is global: it holds for every CPU of the host.
std::string rt_throttling(const TuningFacts& tuning, bool fair_server) {
    const std::string runtime = tuning.sched_rt_runtime_us.value_or("");
    const std::string period = tuning.sched_rt_period_us.value_or("");
    if (runtime == "-1" && fair_server) {
        return "kernel.sched_rt_runtime_us is -1: RT throttling is off, on every CPU of the "
               "host, but the fair server still runs normal tasks ahead of real-time threads "
               "for its runtime in each period (see fair server)";
    }
    if (runtime == "-1") {
        return "kernel.sched_rt_runtime_us is -1: real-time tasks are never throttled, on any "
               "CPU of the host";
    }
    const std::uint64_t r = common::parse_unsigned(runtime).value_or(0);
    const std::uint64_t t = common::parse_unsigned(period).value_or(0);
    if (r == 0 || t == 0) return "RT throttling unknown";
    if (r >= t) {
        return "kernel.sched_rt_runtime_us " + runtime + " of a " + period +
               " µs period throttles nothing";
    }
    return "kernel.sched_rt_runtime_us " + runtime + " of a " + period +
           " µs period: real-time tasks that have run " + runtime +
           " µs of a period are stopped for the rest of it, " +
           format_percent(1.0 - static_cast<double>(r) / static_cast<double>(t)) +
           "; -1 turns that off for every CPU of the host (the sysctl is global), wise only "
           "where every real-time thread sleeps";
}

void process_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const TuningFacts& tuning = host.tuning;
    const WakeupSetup& wakeups = p.facts.wakeups;
    const bool rt = wakeups.rt;
    const bool fair_server = std::ranges::any_of(p.cpus, [](const CpuRun& run) {
        return run.measured.facts.fair_server_runtime_ns.value_or(0) > 0;
    });
    const auto measured = [&](const std::string& text) {
        return p.measured_run ? text : std::string(kMeasureToKnow);
    };
    const auto measured_met = [&](bool met) {
        return p.measured_run ? std::optional(met) : std::nullopt;
    };
    const auto slack = host.timer_slack_ns;
    out.rows.push_back({"timer slack", slack ? format_duration(*slack) : "unknown",
                        "1 ns, or a real-time policy, which has none", rt || (slack && *slack <= 1),
                        "a normal thread's timer fires up to its slack late",
                        "prctl(PR_SET_TIMERSLACK, 1) in the scheduler's process",
                        SettingKind::process, ""});
    out.rows.push_back(
        {"real-time priority",
         measured(rt ? policy_text(wakeups.policy) + " (--rt)" : "SCHED_OTHER"),
         "SCHED_FIFO (chrt -f 90)", measured_met(rt),
         "a normal thread waits its turn behind other tasks on the run queue",
         "chrt -f 90 for the scheduler's threads; " + rt_throttling(tuning, fair_server),
         SettingKind::process, ""});
    for (const CpuRun& run : p.cpus) {
        const auto& runtime = run.measured.facts.fair_server_runtime_ns;
        if (!runtime) continue;
        const std::string cpu = std::to_string(run.measured.cpu);
        out.rows.push_back(
            {.id = "fair server",
             .current = format_duration(*runtime) + " a period",
             .recommended = "0, where nothing but the scheduler runs",
             .met = *runtime == 0,
             .why = "the fair server runs normal tasks for its runtime in each period, ahead of "
                    "real-time threads; at 0 a real-time thread that never sleeps starves the "
                    "CPU's kernel threads (kworkers, RCU, ksoftirqd) and what waits on them, so "
                    "set it only where the scheduler's threads sleep",
             .change = "echo 0 > /sys/kernel/debug/sched/fair_server/cpu" + cpu + "/runtime",
             .kind = SettingKind::runtime,
             .cpu = run.measured.cpu});
    }
    out.rows.push_back({"memory locking", measured(rt ? "locked (--rt)" : "not locked"),
                        "mlockall(MCL_CURRENT | MCL_FUTURE)", measured_met(rt),
                        "a page fault in a timed call costs microseconds",
                        "mlockall(MCL_CURRENT | MCL_FUTURE) in the scheduler's process",
                        SettingKind::process, ""});
    const bool v1 = tuning.cpu_max_source.starts_with("cgroup v1");
    const std::string dir = host.cgroup == "/" ? std::string() : host.cgroup.value_or("/CGROUP");
    out.rows.push_back(
        {"cgroup CPU quota",
         tuning.cpu_max ? *tuning.cpu_max + " (" + tuning.cpu_max_source + ")" : "unknown",
         "max (no limit)",
         tuning.cpu_max ? std::optional(tuning.cpu_max->starts_with("max")) : std::nullopt,
         "a CPU limit throttles the threads every period",
         v1 ? "echo -1 > /sys/fs/cgroup/cpu" + dir + "/cpu.cfs_quota_us"
            : "echo max > /sys/fs/cgroup" + dir + "/cpu.max",
         SettingKind::runtime, tuning.cpu_max ? "" : "no cpu controller for tickprobe's cgroup"});
}

// NUMA balancing: only where there are nodes to balance between.
void numa_row(Settings& out, const Plan& p) {
    if (p.host.numa_nodes.size() <= 1) return;
    const std::optional<std::string>& now = p.host.tuning.numa_balancing;
    out.rows.push_back({"kernel.numa_balancing", or_unknown(now), "0",
                        now ? std::optional(*now == "0") : std::nullopt,
                        "NUMA balancing unmaps pages to see where they are used: page faults in "
                        "the timed threads",
                        "kernel.numa_balancing=0", SettingKind::sysctl, ""});
}

// The hypervisor's side, claimed only as far as it was measured: time
// outside the guest that dominated the gaps, or steal time.
void host_rows(Settings& out, const Plan& p) {
    if (!p.vm) return;
    const auto row = [&](std::string why) {
        out.rows.push_back({"host-side settings", "unknown from inside the guest",
                            "dedicated host cores for the vCPUs, no overcommit, halt polling",
                            std::nullopt, std::move(why),
                            "on the host: pin each vCPU to a core of its own, and set halt polling",
                            SettingKind::host, "set on the host, not in this guest"});
    };
    if (!p.measured_run) {
        row(std::string(kMeasureToKnow) +
            ": whether time outside the guest or steal time costs these vCPUs is seen in a run");
        return;
    }
    // Each CPU's main cause is its own figure: with several CPUs, the row
    // says whose it gives.
    std::vector<int> outside;
    std::string outside_cause;
    std::uint64_t read_ns = 0;
    std::uint64_t certain = 0;  // what the readings hold for certain: read in ticks
    for (const CpuRun& run : p.cpus) {
        if (outside_dominates(run.summary.causes)) {
            if (outside.empty()) outside_cause = run.summary.main_gap_cause;
            outside.push_back(run.measured.cpu);
        }
        const Interference& seen = run.measured.gap_interference;
        read_ns += seen.steal_ns.value_or(0);
        certain += certain_ns(seen.steal_ns.value_or(0), seen.tick_ns);
    }
    std::string why;
    if (outside.size() > 1) {
        why = "time outside the guest was the main cause of the long gaps on " +
              cpu_words(outside) + "; on " + cpu_words({outside.front()}) + ": " + outside_cause;
    } else if (!outside.empty()) {
        why =
            p.cpus.size() == 1 ? outside_cause : "on " + cpu_words(outside) + ": " + outside_cause;
    }
    if (why.empty() && certain > 0) {
        why = "the hypervisor took " + std::string(certain < read_ns ? "at least " : "") +
              format_duration(certain) +
              " of these vCPUs' time in the gap phase (steal, counted): other work shares "
              "their host cores";
    }
    if (why.empty()) {
        const std::string steal = read_ns == 0
                                      ? "no steal time was counted"
                                      : "the steal time read (" + format_duration(read_ns) +
                                            ", in ticks) may be almost none";
        why =
            "whether other work shares these vCPUs' host cores is unknown from inside the "
            "guest: " +
            steal + ", and time outside the guest did not dominate the gaps";
    }
    row(why);
}

// The parameters, sysctls and commands of the rows that are not met and can work.
void collect_changes(Settings& out, const HostFacts& host) {
    std::vector<std::string> parameters;
    std::vector<std::pair<std::string, std::string>> sysctls;
    const auto add = [](std::vector<std::string>& to, const std::string& command) {
        if (std::ranges::find(to, command) == to.end()) to.push_back(command);
    };
    for (const Setting& s : out.rows) {
        if (s.met == true || s.change.empty()) continue;
        if (s.kind == SettingKind::parameter) {
            const std::string parameter = s.change.substr(0, s.change.find(' '));
            if (!s.cannot.empty()) {
                out.left_off.push_back(parameter + ": " + s.cannot);
            } else if (!s.by_choice) {
                parameters.push_back(parameter);
            }
        }
        if (!s.cannot.empty() || s.met != false) continue;
        const std::vector<std::string> commands =
            s.commands.empty() ? std::vector<std::string>{s.change} : s.commands;
        if (s.kind == SettingKind::sysctl) {
            const std::size_t equals = s.change.find('=');
            sysctls.emplace_back(s.change.substr(0, equals), s.change.substr(equals + 1));
        } else if (s.kind == SettingKind::runtime) {
            for (const std::string& command : commands) add(out.at_runtime, command);
        } else if (s.kind == SettingKind::file && !s.commands.empty()) {
            for (const std::string& command : commands) add(out.lasting, command);
        }
    }
    out.current_cmdline = host.cmdline.value_or("");
    out.boot = plan_boot_change(out.current_cmdline, parameters, host.boot_config);
    out.sysctls = plan_sysctls(sysctls);
}

}  // namespace

std::string_view kind_name(SettingKind kind) {
    switch (kind) {
        case SettingKind::parameter: return "kernel parameter";
        case SettingKind::runtime: return "at run time";
        case SettingKind::file: return "in a file";
        case SettingKind::sysctl: return "sysctl";
        case SettingKind::process: return "in the process";
        case SettingKind::host: return "on the host";
    }
    return "at run time";
}

std::optional<SettingKind> setting_kind_named(std::string_view name) {
    for (const SettingKind kind : {SettingKind::parameter, SettingKind::runtime, SettingKind::file,
                                   SettingKind::sysctl, SettingKind::process, SettingKind::host}) {
        if (kind_name(kind) == name) return kind;
    }
    return std::nullopt;
}

std::string setting_name(const Setting& setting) {
    return setting.cpu ? setting.id + " (CPU " + std::to_string(*setting.cpu) + ")" : setting.id;
}

Settings check_settings(const RunFacts& facts, const std::vector<CpuRun>& cpus,
                        const std::vector<int>& housekeeping, bool measured) {
    Settings out;
    const Plan plan = make_plan(facts, cpus, housekeeping, measured);
    out.housekeeping = plan.keep;
    isolation_rows(out, plan);
    routing_rows(out, plan);
    smt_row(out, plan);
    tick_rows(out, plan);
    idle_rows(out, plan);
    frequency_and_noise_rows(out, plan);
    process_rows(out, plan);
    numa_row(out, plan);
    host_rows(out, plan);
    collect_changes(out, plan.host);
    return out;
}

}  // namespace tickprobe
