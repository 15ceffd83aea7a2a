// tickprobe's JSON report (--json): every figure of a run, for machines. Its
// members are stated in schema/tickprobe-report.schema.json.
#pragma once

#include "probe/run.hpp"
#include "probe/summary.hpp"
#include "probe/verdict.hpp"

#include <string>

namespace tickprobe {

inline constexpr int kJsonSchemaVersion = 3;

// The document of a finished run, ending with a line feed.
std::string render_json_report(const ProbeResults& results, const Summary& summary,
                               const Verdict& verdict);

}  // namespace tickprobe
