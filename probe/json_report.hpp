// tickprobe's JSON report (--json): every figure of a run, for machines. Its
// members are stated in schema/tickprobe-report.schema.json.
#pragma once

#include "probe.hpp"
#include "verdict.hpp"

#include <string>

inline constexpr int kJsonSchemaVersion = 1;

// The document of a finished run, ending with a line feed.
std::string render_json_report(const ProbeResults& results, const Verdict& verdict);

// "2026-12-22T18:41:51Z": RFC 3339 in UTC, whole seconds.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);
