// tickprobe's metrics in the Prometheus text exposition format
// (--prometheus), for the node exporter's textfile collector: prefix
// kestrel_tickprobe_, base units, no sample timestamps, a `cpu` label on
// every per-CPU family.
#pragma once

#include "probe/cpu_run.hpp"
#include "probe/settings.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

// The metrics of a run: each per-CPU family with a sample for each CPU.
std::string render_prometheus(const std::vector<CpuRun>& runs, const Settings& settings);

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace tickprobe
