// tickprobe's JSON report (--json): every figure of a run, for machines: the
// host facts and the overall verdict at the top, each measured CPU in
// `cpus`. Its members are stated in schema/tickprobe-report.schema.json.
#pragma once

#include "probe/cpu_run.hpp"
#include "probe/settings.hpp"

#include <string>
#include <vector>

namespace tickprobe {

inline constexpr int kJsonSchemaVersion = 5;

// The document of a finished run, ending with a line feed.
std::string render_json_report(const std::vector<CpuRun>& runs, const Settings& settings);

}  // namespace tickprobe
