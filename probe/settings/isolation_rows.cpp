// The rows that isolate the CPUs: isolcpus=, nohz_full= and rcu_nocbs=.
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

}  // namespace

void isolation_rows(Settings& out, const Plan& p) {
    const std::optional<KernelConfig>& config = p.host.kernel_config;
    isolcpus_row(out, p);
    cpu_list_row(out, p, "nohz_full", !config || config->no_hz_full, "CONFIG_NO_HZ_FULL", p.ticks,
                 p.host.nohz_full_cpus);
    cpu_list_row(out, p, "rcu_nocbs", !config || config->rcu_nocb_cpu, "CONFIG_RCU_NOCB_CPU",
                 "RCU callbacks run on the CPUs that queue them",
                 list_of(p, "rcu_nocbs").running_cpus);
}

}  // namespace tickprobe
