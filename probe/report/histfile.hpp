// The wake-up latencies and the gaps as histogram files in cyclictest's
// columns, for the plotting scripts that read those: a line for each bucket
// with a count for each CPU, then the summary lines.
#pragma once

#include "probe/judge/cpu_run.hpp"

#include <string>
#include <vector>

namespace tickprobe {

// "# Histogram", then "000000 000012\t000034" for each µs, a column for each
// CPU in the run's order, then "# Total:", "# Min Latencies:", "# Avg
// Latencies:", "# Max Latencies:", "# Histogram Overflows:" in µs, and the
// CPUs the columns are. Each run's wake-ups must have been counted µs by µs.
std::string render_histfile(const std::vector<CpuRun>& runs);

// The gaps in ns in the same columns: a line for each bucket of their
// histogram from the first that holds a gap to the last, headed by its lower
// bound (1 ns wide below 128 ns, then 1/128 of its power of two), then
// "# Total:", "# Min Gaps:", "# Avg Gaps:", "# Max Gaps:" in ns and the CPUs.
std::string render_gap_histfile(const std::vector<CpuRun>& runs);

}  // namespace tickprobe
