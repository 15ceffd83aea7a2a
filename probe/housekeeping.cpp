/*
 * Splits a host's online CPUs into those to isolate for measurement and those left for the
 * kernel's own work. Each NUMA node is checked in turn; where isolating the measured CPUs would
 * leave it nothing, its busiest measured CPU is held back. The final sets are derived from those
 * held back, with a sentence giving the reason.
 */
#include "probe/housekeeping.hpp"

#include "probe/cpu_list.hpp"

#include <algorithm>

namespace tickprobe {

Housekeeping choose_housekeeping(const std::vector<int>& online, const std::vector<int>& isolated,
                                 const std::vector<std::vector<int>>& nodes,
                                 const std::vector<MeasuredLoad>& measured) {
    Housekeeping out;
    std::vector<int> wanted;
    wanted.reserve(measured.size());
    for (const MeasuredLoad& m : measured) wanted.push_back(m.cpu);
    std::ranges::sort(wanted);
    // Returns before anything is kept or isolated, since isolating a lone CPU would leave the
    // kernel nowhere to run.
    if (online.size() <= 1) {
        out.cpus = online;
        out.why = "this host has one CPU: there is nothing to isolate";
        return out;
    }
    // Loudest first: the best to keep for the kernel's own work.
    std::vector<MeasuredLoad> by_load = measured;
    // Equal loads fall back to the lower CPU number, so the choice does not depend on the order of
    // the measurements.
    std::ranges::sort(by_load, [](const MeasuredLoad& a, const MeasuredLoad& b) {
        const std::uint64_t x = a.device_interrupts + a.kernel_threads;
        const std::uint64_t y = b.device_interrupts + b.kernel_threads;
        return x != y ? x > y : a.cpu < b.cpu;
    });
    // With the nodes unknown, all online CPUs count as one node, so at least that group is still
    // checked.
    const std::vector<std::vector<int>> groups =
        nodes.empty() ? std::vector<std::vector<int>>{online} : nodes;
    std::vector<std::string> reasons;
    for (std::size_t n = 0; n < groups.size(); ++n) {
        std::vector<int> node = cpu_intersection(groups[n], online);
        if (node.empty()) continue;
        // What remains of the node once isolated and to-be-isolated CPUs are gone. With CPUs 0-3
        // online, none isolated and 0-2 measured, CPU 3 is left and nothing need be kept; with 0-3
        // measured, nothing is left.
        const std::vector<int> left =
            cpu_difference(cpu_difference(node, isolated), cpu_difference(wanted, out.kept));
        if (!left.empty()) continue;
        // The first match is the loudest, as by_load is in descending order. The binary searches
        // need node and isolated in ascending order.
        const auto keep = std::ranges::find_if(by_load, [&](const MeasuredLoad& m) {
            return std::ranges::binary_search(node, m.cpu) &&
                   !std::ranges::binary_search(isolated, m.cpu);
        });
        if (keep == by_load.end()) continue;  // the node is isolated already: left as it is
        out.kept.push_back(keep->cpu);
        const auto counted = [](std::uint64_t n, const char* what) {
            return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
        };
        reasons.push_back("CPU " + std::to_string(keep->cpu) + " (" +
                          counted(keep->device_interrupts, "device interrupt") + ", " +
                          counted(keep->kernel_threads, "kernel-thread gap") +
                          (groups.size() > 1 ? ", for node " + std::to_string(n) : "") + ")");
    }
    std::ranges::sort(out.kept);
    // Must follow the loop: a CPU kept for any node drops out here and so stays in cpus below.
    out.isolate = cpu_difference(wanted, out.kept);
    out.cpus = cpu_difference(cpu_difference(online, isolated), out.isolate);
    if (out.cpus.empty()) {
        out.why =
            "every CPU of this host is isolated already: none is left for the kernel's own "
            "work; take one out of isolcpus= first";
    } else if (!out.kept.empty()) {
        std::string list;
        for (const std::string& r : reasons) list += (list.empty() ? "" : ", ") + r;
        out.why = "kept " + list + " for the kernel's own work, as the measured CPU" +
                  (groups.size() > 1 ? " of its node" : "") +
                  " that took the most of it: isolating them all would leave " +
                  (groups.size() > 1 ? "a node without a CPU for it" : "no CPU for it");
    }
    return out;
}

}  // namespace tickprobe
