// tickprobe's metrics in the Prometheus text exposition format
// (--prometheus), for the node exporter's textfile collector: prefix
// kestrel_tickprobe_, base units, no sample timestamps, a `cpu` label on
// every per-CPU family. Counts are counters that only grow: each run adds
// its own to the totals of the file it replaces, read back by series, so
// that rate() and increase() work; the last run's own figures are gauges.
#pragma once

#include "probe/finished_run.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

// The running totals that an earlier metrics file holds, or why there are none.
struct PreviousTotals {
    std::map<std::string, double> series;  // "name{labels}" of each counter sample, its value
    std::optional<double> started_s;       // when the totals began, in Unix seconds
    std::string afresh;                    // why they start afresh; empty when carried on
};

// The totals of an earlier file's text: its counter and histogram series,
// kept only when the whole file is one that tickprobe writes with totals.
PreviousTotals read_previous_totals(std::string_view text);

// Totals that start afresh, for `why` ("no earlier file at PATH").
PreviousTotals fresh_totals(std::string why);

// The metrics of a run, each per-CPU family with a sample for each CPU;
// its counters carry on from `previous`.
std::string render_prometheus(const FinishedRun& run, const PreviousTotals& previous);

// The line the console report ends with where metrics are written: where
// their totals come from.
std::string totals_note(const std::string& path, const PreviousTotals& previous);

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace tickprobe
