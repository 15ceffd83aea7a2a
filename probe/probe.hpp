// One run of tickprobe's measurements: the phases in order, on the pinned
// CPU, each filling its record. Nothing here prints.
#pragma once

#include "clock_costs.hpp"
#include "command_line.hpp"
#include "error.hpp"
#include "gaps.hpp"
#include "host_facts.hpp"
#include "interference.hpp"
#include "progress.hpp"
#include "wakeups.hpp"
#include "warp.hpp"

#include <chrono>
#include <expected>
#include <vector>

struct ProbeResults {
    std::chrono::system_clock::time_point started_at;
    Options options;
    int cpu = 0;
    bool cpu_isolated = false;  // listed in /sys/devices/system/cpu/isolated
    HostFacts host;
    ClockCosts clocks;
    GapResult gaps;
    Interference gap_interference;
    WakeupResult wakeups;
    Interference wakeup_interference;
    WarpResult warp;
};

// How the measured time of phases 3 to 5 is split: 45%, 45% and 10%.
struct PhaseDurations {
    std::chrono::nanoseconds gaps;
    std::chrono::nanoseconds wakeups;
    std::chrono::nanoseconds warp;
};
PhaseDurations split_duration(double duration_s);

// Runs every phase on `cpu` (one of `allowed`).
[[nodiscard]] std::expected<ProbeResults, Error> run_probe(const Options& options, int cpu,
                                                           const std::vector<int>& allowed,
                                                           ProgressLine& progress);
