// Which CPUs stay for the kernel's own work when measured CPUs are to be
// isolated: the housekeeping CPUs chosen on purpose (the boot CPU and its
// SMT siblings, and those the user names, with theirs), never none, and one
// on each NUMA node that has online CPUs. A measured CPU's SMT sibling is
// isolated with it, never handed work. A pure function of the host's
// layout, so that every run of the same host chooses the same.
#pragma once

#include "probe/run/host_facts.hpp"

#include <string>
#include <vector>

namespace tickprobe {

// The host's layout as the choice needs it.
struct HostShape {
    std::vector<int> online;
    std::vector<int> isolated;            // isolated already in any way: never housekeeping
    std::vector<NumaNode> nodes;          // empty: one node
    std::vector<std::vector<int>> cores;  // the SMT threads of each core; empty: unknown
    int boot_cpu = 0;
};

struct Housekeeping {
    std::vector<int> chosen;         // asked for and online: --housekeeping, or the boot CPU's core
    std::vector<int> isolate;        // the measured CPUs to isolate, and their SMT siblings
    std::vector<int> siblings;       // of those, the siblings that are not measured
    std::vector<int> kept;           // measured CPUs kept for housekeeping instead
    std::vector<int> cpus;           // every CPU left for housekeeping afterwards
    std::string why;                 // why `kept` were kept, or why nothing is isolated
    std::vector<std::string> notes;  // what else the choice means, a line each
};

// The choice for `measured` on `host`, with `chosen` the housekeeping CPUs
// asked for (`by_user` when --housekeeping named them). The boot CPU's core
// is always among them, and each chosen CPU brings its SMT siblings.
// Measured CPUs that are chosen stay housekeeping. Where isolating the rest
// would leave no housekeeping CPU, or a node without one, the lowest such
// measured CPU is kept, with its core. On a host with one CPU nothing is
// isolated.
Housekeeping choose_housekeeping(const HostShape& host, const std::vector<int>& measured,
                                 const std::vector<int>& chosen, bool by_user);

}  // namespace tickprobe
