// tickprobe's metrics in the Prometheus text exposition format
// (--prometheus), for the node exporter's textfile collector: prefix
// kestrel_tickprobe_, base units, no sample timestamps.
#pragma once

#include "probe/run.hpp"
#include "probe/summary.hpp"
#include "probe/verdict.hpp"

#include <string>
#include <string_view>

namespace tickprobe {

std::string render_prometheus(const ProbeResults& results, const Summary& summary,
                              const Verdict& verdict);

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace tickprobe
