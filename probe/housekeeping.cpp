#include "probe/housekeeping.hpp"

#include "probe/cpu_list.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

// The chosen CPUs as the checklist names them.
std::string chosen_words(const std::vector<int>& chosen, bool by_user) {
    return cpu_words(chosen) + (by_user ? " (chosen by --housekeeping)"
                                        : " (the boot CPU and its SMT siblings; --housekeeping "
                                          "chooses others)");
}

}  // namespace

Housekeeping choose_housekeeping(const std::vector<int>& online, const std::vector<int>& isolated,
                                 const std::vector<std::vector<int>>& nodes,
                                 const std::vector<int>& measured, const std::vector<int>& chosen,
                                 bool by_user) {
    Housekeeping out;
    out.chosen = cpu_intersection(chosen, online);
    if (online.size() <= 1) {
        out.cpus = online;
        out.why = "this host has one CPU: there is nothing to isolate";
        return out;
    }
    std::vector<int> wanted = measured;
    std::ranges::sort(wanted);
    const std::vector<int> usable = cpu_difference(out.chosen, isolated);
    out.kept = cpu_intersection(wanted, usable);
    out.isolate = cpu_difference(wanted, out.kept);
    const auto left = [&] { return cpu_difference(cpu_difference(online, isolated), out.isolate); };
    const auto keep_lowest = [&](const std::vector<int>& among) {
        // One isolated already stays so: keeping it would leave no CPU for it.
        const std::vector<int> candidates =
            cpu_difference(cpu_intersection(out.isolate, among), isolated);
        if (candidates.empty()) return false;
        out.kept = cpu_union(out.kept, {candidates.front()});
        out.isolate = cpu_difference(out.isolate, {candidates.front()});
        return true;
    };
    std::vector<std::string> reasons;
    if (left().empty() && keep_lowest(online)) {
        reasons.push_back(cpu_words({out.kept.back()}) + ", since " +
                          (usable.empty() ? "the housekeeping " + chosen_words(chosen, by_user) +
                                                " is isolated already"
                                          : "no other CPU is left") +
                          " and isolating every measured CPU would leave none for it");
    }
    if (nodes.size() > 1) {
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            const std::vector<int> node = cpu_intersection(nodes[n], online);
            if (node.empty() || !cpu_intersection(left(), node).empty()) continue;
            if (keep_lowest(node)) {
                reasons.push_back(cpu_words({cpu_intersection(out.kept, node).front()}) +
                                  ", for node " + std::to_string(n) +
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
    if (out.isolate.empty()) {
        out.why = cpu_words(out.kept) + " stays for the kernel's own work, as the housekeeping " +
                  chosen_words(chosen, by_user) + ": measure on other CPUs to isolate them";
        return out;
    }
    const std::vector<int> chosen_measured = cpu_intersection(wanted, usable);
    if (!chosen_measured.empty()) {
        reasons.insert(reasons.begin(), cpu_words(chosen_measured) + ", the housekeeping " +
                                            chosen_words(chosen, by_user));
    }
    if (!reasons.empty()) {
        std::string list;
        for (const std::string& r : reasons) list += (list.empty() ? "" : "; ") + r;
        out.why = "kept for the kernel's own work, not isolated: " + list;
    }
    // No CPU but the housekeeping ones is left unisolated: say what that means.
    const std::vector<int> spare =
        cpu_difference(cpu_difference(cpu_difference(online, isolated), wanted), out.chosen);
    if (spare.empty()) {
        out.notes.push_back("isolating " + cpu_words(out.isolate) +
                            " leaves the kernel's own work (device interrupts, timers, RCU "
                            "callbacks, kernel threads, unbound work) and every other task to " +
                            cpu_words(out.cpus) + " alone");
    }
    return out;
}

}  // namespace tickprobe
