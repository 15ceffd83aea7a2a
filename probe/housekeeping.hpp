// Which CPUs stay for the kernel's own work when measured CPUs are to be
// isolated: never none, and one in each NUMA node where the host has
// several. A pure function of the host's layout and of what each measured
// CPU took.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tickprobe {

struct MeasuredLoad {
    int cpu = 0;
    std::uint64_t device_interrupts = 0;  // counted on it in the gap phase
    std::uint64_t kernel_threads = 0;     // gaps that kernel threads took on it
};

struct Housekeeping {
    std::vector<int> isolate;  // the measured CPUs to isolate
    std::vector<int> kept;     // measured CPUs kept for housekeeping instead
    std::vector<int> cpus;     // every CPU left for housekeeping afterwards
    std::string why;           // why `kept` were kept; empty when none was
};

// `online` the host's CPUs, `isolated` those isolated already, `nodes` the
// CPUs of each NUMA node (empty: one node). A measured CPU is kept for
// housekeeping only where isolating it would leave a node without a CPU
// that is not isolated; the kept one is the one that took the most device
// interrupts and kernel threads, the lowest number on a tie. On a host with
// one CPU nothing is isolated.
Housekeeping choose_housekeeping(const std::vector<int>& online, const std::vector<int>& isolated,
                                 const std::vector<std::vector<int>>& nodes,
                                 const std::vector<MeasuredLoad>& measured);

}  // namespace tickprobe
