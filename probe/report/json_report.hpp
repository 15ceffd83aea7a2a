// tickprobe's JSON report (--json): every figure of a run, for machines: the
// host facts and the overall verdict at the top, each measured CPU in
// `cpus`. Its members are stated in schema/tickprobe-report.schema.json.
#pragma once

#include "probe/record/finished_run.hpp"
#include "probe/record/report_schema.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace tickprobe {

// The document of a finished run, which reads back as the run (read_finished_run).
nlohmann::json report_document(const FinishedRun& run);

// The settings checklist as the report holds it.
nlohmann::json settings_json(const Settings& settings);

// That document as text, ending with a line feed.
std::string render_json_report(const nlohmann::json& document);

// The report of a finished run as text: render_json_report(report_document(run)),
// byte for byte, made one run of --repeat at a time, so that the document of
// a long repeat is never held whole beside its text.
std::string render_json_report(const FinishedRun& run);

}  // namespace tickprobe
