// What the host's figures are over the CPUs a run measured: their
// distributions and causes added up, for the outputs that show one host
// (the metrics), so that those only format.
#pragma once

#include "probe/judge/cpu_run.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

// The gap thresholds that causes are tabled at, 1 µs and 10 µs.
inline constexpr std::array<std::uint64_t, 2> kCauseThresholds{kAllGapsNs, kLongGapsNs};

// A cause's time over tables, by its key (or its kind alone), its kind and
// its evidence, as names.
struct CauseTotal {
    std::string key;
    std::string kind;
    std::string evidence;
    std::uint64_t ns = 0;
};

// Every CPU's cause table at `threshold_ns`.
std::vector<const CauseTable*> tables_at(const std::vector<CpuRun>& cpus,
                                         std::uint64_t threshold_ns);

// The causes of `tables` with a time (one whose time is unknown has none,
// rather than a false 0), summed by key, or by kind alone, and evidence.
std::vector<CauseTotal> summed_causes(const std::vector<const CauseTable*>& tables, bool by_key);

// Those by key, most time first (ties by key), the `most` largest each its
// own and the rest as one "other" (its evidence "mixed" where they differ).
std::vector<CauseTotal> largest_causes(const std::vector<const CauseTable*>& tables,
                                       std::size_t most);

// The time lost in every CPU's gaps at or above `threshold_ns`.
std::uint64_t lost_at(const std::vector<CpuRun>& cpus, std::uint64_t threshold_ns);

// A phase's distribution over every CPU: the exact `le` counts, the sum and
// the count added (the percentiles are each CPU's own, and left out).
DistributionSummary summed_phase(const std::vector<CpuRun>& cpus,
                                 DistributionSummary Summary::*phase);

// The late wake-ups' part `id` over every CPU.
std::uint64_t wakeup_part_ns(const std::vector<CpuRun>& cpus, std::string_view id);

}  // namespace tickprobe
