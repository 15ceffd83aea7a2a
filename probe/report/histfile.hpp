// The wake-up latencies as a histogram file in cyclictest's columns, for the
// plotting scripts that read those: a line for each µs with a count for
// each CPU, then its summary lines.
#pragma once

#include "probe/cpu_run.hpp"

#include <string>
#include <vector>

namespace tickprobe {

// "# Histogram", then "000000 000012\t000034" for each µs, a column for each
// CPU in the run's order, then "# Total:", "# Min Latencies:", "# Avg
// Latencies:", "# Max Latencies:", "# Histogram Overflows:" in µs, and the
// CPUs the columns are. Each run's wake-ups must have been counted µs by µs.
std::string render_histfile(const std::vector<CpuRun>& runs);

}  // namespace tickprobe
