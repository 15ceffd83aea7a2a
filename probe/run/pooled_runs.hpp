// Runs made back to back (--repeat) pooled into one measurement: each CPU's
// histograms and counts merged, its phases laid end to end in the order the
// runs came, so that every output reads the pool as it reads one run.
#pragma once

#include "probe/run/run.hpp"

#include <vector>

namespace tickprobe {

// The runs of `runs` (at least one, each of the same CPUs in the same
// order) as one. Its facts are the first run's, with what the later ones
// add: their trace counts, their pauses, and how the last one ended.
// `requested_s` is the time asked of all the runs, also those never begun.
// Where one figure of the pool cannot be exact, it says so:
// - of the interrupts and softirqs, only each run's three largest sources are known;
// - the tick's p50 is that of the runs' p50s weighted by their gaps;
// - the causes' time is not sliced by stretch.
[[nodiscard]] Measurement pool_runs(const std::vector<Measurement>& runs, double requested_s);

}  // namespace tickprobe
