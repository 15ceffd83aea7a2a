// The rows that route work off the CPUs: device interrupts, the default
// affinity, irqbalance, and the masks of unbound kernel work.
#include "probe/settings/plan.hpp"
#include "probe/settings/rows.hpp"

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

}  // namespace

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

}  // namespace tickprobe
