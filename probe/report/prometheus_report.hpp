// tickprobe's metrics in the Prometheus text exposition format
// (--prometheus), for the node exporter's textfile collector: prefix
// kestrel_tickprobe_, base units, no sample timestamps, a `cpu` label on
// every per-CPU family. Counts are counters that only grow: each run adds
// its own to the totals of the file it replaces, read back by series, so
// that rate() and increase() work; the last run's own figures are gauges.
#pragma once

#include "probe/record/finished_run.hpp"
#include "probe/record/metrics_totals.hpp"

#include <cstdint>
#include <string>

namespace tickprobe {

// How much of each CPU the metrics give: by default (host) the host's
// histograms and causes over every measured CPU and at most 24 series a
// CPU; in detail (cpu) each CPU's histograms, named causes and counters too.
enum class MetricsDetail : std::uint8_t { host, cpu };

// The metrics of a run; its counters carry on from `previous`.
std::string render_prometheus(const FinishedRun& run, const PreviousTotals& previous,
                              MetricsDetail detail = MetricsDetail::host);

}  // namespace tickprobe
