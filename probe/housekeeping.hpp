// Which CPUs stay for the kernel's own work when measured CPUs are to be
// isolated: the housekeeping CPUs chosen on purpose (CPU 0, the boot CPU,
// and its SMT siblings, or those the user names), never none, and one in
// each NUMA node where the host has several. A pure function of the host's
// layout, so that every run of the same host chooses the same.
#pragma once

#include <string>
#include <vector>

namespace tickprobe {

struct Housekeeping {
    std::vector<int> chosen;         // asked for: --housekeeping, or CPU 0 and its siblings
    std::vector<int> isolate;        // the measured CPUs to isolate
    std::vector<int> kept;           // measured CPUs kept for housekeeping instead
    std::vector<int> cpus;           // every CPU left for housekeeping afterwards
    std::string why;                 // why `kept` were kept, or why nothing is isolated
    std::vector<std::string> notes;  // what else the choice means, a line each
};

// `online` the host's online CPUs, `isolated` those isolated already in
// any way (never housekeeping), `nodes` the CPUs of each NUMA node (empty:
// one node), `chosen` the housekeeping CPUs asked for (`by_user` when
// --housekeeping named them). Measured CPUs that are chosen stay
// housekeeping. Where isolating the rest would leave no housekeeping CPU,
// or a node without one, the lowest such measured CPU is kept. On a host
// with one CPU nothing is isolated.
Housekeeping choose_housekeeping(const std::vector<int>& online, const std::vector<int>& isolated,
                                 const std::vector<std::vector<int>>& nodes,
                                 const std::vector<int>& measured, const std::vector<int>& chosen,
                                 bool by_user);

}  // namespace tickprobe
