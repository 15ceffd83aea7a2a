#include "probe/settings/housekeeping.hpp"

#include "probe/base/cpu_list.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

// The SMT threads of the cores of `cpus`, `cpus` among them.
std::vector<int> with_cores(const std::vector<int>& cpus,
                            const std::vector<std::vector<int>>& cores) {
    std::vector<int> out = cpus;
    for (const std::vector<int>& core : cores) {
        if (!cpu_intersection(core, cpus).empty()) out = cpu_union(out, core);
    }
    return out;
}

// The chosen CPUs as the checklist names them.
std::string chosen_words(const std::vector<int>& chosen, bool by_user) {
    return cpu_words(chosen) + (by_user ? " (chosen by --housekeeping)"
                                        : " (the boot CPU and its SMT siblings; --housekeeping "
                                          "chooses others)");
}

}  // namespace

Housekeeping choose_housekeeping(const HostShape& host, const std::vector<int>& measured,
                                 const std::vector<int>& chosen, bool by_user) {
    Housekeeping out;
    const std::vector<int>& online = host.online;
    const std::vector<int>& isolated = host.isolated;
    if (const std::vector<int> offline = cpu_difference(chosen, online);
        by_user && !offline.empty()) {
        out.notes.push_back(cpu_words(offline) + " of --housekeeping " +
                            (offline.size() > 1 ? "are" : "is") + " offline: left out");
    }
    const std::vector<int> boot_core = with_cores({host.boot_cpu}, host.cores);
    out.chosen = cpu_intersection(with_cores(cpu_union(chosen, boot_core), host.cores), online);
    if (by_user && !cpu_difference(cpu_intersection(boot_core, online), chosen).empty()) {
        out.notes.push_back(cpu_words(cpu_intersection(boot_core, online)) +
                            ", the boot CPU and its SMT siblings, " +
                            "stay for housekeeping beside --housekeeping: the boot CPU keeps "
                            "the kernel's timekeeping on many kernels");
    }
    if (online.size() <= 1) {
        out.cpus = online;
        out.why = "this host has one CPU: there is nothing to isolate";
        return out;
    }
    std::vector<int> wanted = measured;
    std::ranges::sort(wanted);
    const std::vector<int> usable = cpu_difference(out.chosen, isolated);
    out.kept = cpu_intersection(wanted, usable);
    std::vector<int> measured_isolate = cpu_difference(wanted, out.kept);
    const auto siblings_of = [&](const std::vector<int>& cpus) {
        return cpu_difference(
            cpu_difference(cpu_intersection(with_cores(cpus, host.cores), online), wanted),
            cpu_union(isolated, usable));
    };
    out.isolate = cpu_union(measured_isolate, siblings_of(measured_isolate));
    const auto left = [&] { return cpu_difference(cpu_difference(online, isolated), out.isolate); };
    // Keeps the lowest measured CPU of `among` for housekeeping, with its core.
    const auto keep_lowest = [&](const std::vector<int>& among) {
        // One isolated already stays so: keeping it would leave no CPU for it.
        const std::vector<int> candidates =
            cpu_difference(cpu_intersection(measured_isolate, among), isolated);
        if (candidates.empty()) return false;
        const std::vector<int> core = with_cores({candidates.front()}, host.cores);
        out.kept = cpu_union(out.kept, cpu_intersection(core, wanted));
        measured_isolate = cpu_difference(measured_isolate, core);
        out.isolate = cpu_union(measured_isolate, siblings_of(measured_isolate));
        return true;
    };
    std::vector<std::string> reasons;
    if (left().empty() && keep_lowest(online)) {
        const std::string chosen_state =
            cpu_intersection(chosen.empty() ? boot_core : chosen, online).empty()
                ? " is offline"
                : " is isolated already";
        reasons.push_back(
            cpu_words({out.kept.back()}) + ", since " +
            (usable.empty() ? "the housekeeping " +
                                  chosen_words(out.chosen.empty() ? chosen : out.chosen, by_user) +
                                  chosen_state
                            : "no other CPU is left") +
            " and isolating every measured CPU would leave none for it");
    }
    if (host.nodes.size() > 1) {
        for (const NumaNode& node : host.nodes) {
            const std::vector<int> cpus = cpu_intersection(node.cpus, online);
            if (cpus.empty() || !cpu_intersection(left(), cpus).empty()) continue;
            if (keep_lowest(cpus)) {
                reasons.push_back(cpu_words({cpu_intersection(out.kept, cpus).front()}) +
                                  ", for node " + std::to_string(node.id) +
                                  ", which would otherwise have no CPU for it");
            }
        }
    }
    out.cpus = left();
    if (out.cpus.empty()) {
        out.isolate.clear();  // nothing more is proposed on such a host
        out.why =
            "every CPU of this host is isolated already: none is left for the kernel's own "
            "work; take one out of isolcpus= first";
        return out;
    }
    out.siblings = cpu_difference(out.isolate, wanted);
    if (!out.siblings.empty()) {
        out.notes.push_back(cpu_words(out.siblings) +
                            (out.siblings.size() > 1 ? ", SMT siblings of measured CPUs, are"
                                                     : ", an SMT sibling of a measured CPU, is") +
                            " isolated with the measured CPUs, so that no work is handed to a "
                            "thread that shares their core");
    }
    if (out.isolate.empty()) {
        out.why = cpu_words(out.kept) + " stays for the kernel's own work, as the housekeeping " +
                  chosen_words(out.chosen, by_user) + ": measure on other CPUs to isolate them";
        return out;
    }
    const std::vector<int> chosen_measured = cpu_intersection(wanted, usable);
    if (!chosen_measured.empty()) {
        reasons.insert(reasons.begin(), cpu_words(chosen_measured) + ", the housekeeping " +
                                            chosen_words(out.chosen, by_user));
    }
    if (!reasons.empty()) {
        std::string list;
        for (const std::string& r : reasons) list += (list.empty() ? "" : "; ") + r;
        out.why = "kept for the kernel's own work, not isolated: " + list;
    }
    // No CPU but the housekeeping ones is left unisolated: say what that means.
    const std::vector<int> spare = cpu_difference(
        cpu_difference(cpu_difference(online, isolated), cpu_union(wanted, out.isolate)),
        out.chosen);
    if (spare.empty()) {
        out.notes.push_back("isolating " + cpu_words(out.isolate) +
                            " leaves the kernel's own work (device interrupts, timers, RCU "
                            "callbacks, kernel threads, unbound work) and every other task to " +
                            cpu_words(out.cpus) + " alone");
    }
    return out;
}

}  // namespace tickprobe
