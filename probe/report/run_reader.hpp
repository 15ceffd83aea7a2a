// Reading a saved report back as the run it records: the record that every
// output takes, so that `render` draws a saved run as the run itself draws
// it. What only the measuring keeps (the stability windows' tallies, the
// kernel's events, the host's tuning files) is not in a report: the figures
// made from them are read as the report gives them.
#pragma once

#include "common/error.hpp"
#include "probe/record/finished_run.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace tickprobe {

// The run of `report`, a document of schema version 6 to the current one
// that read_report has checked; older versions lack some figures, which
// are read as none. The error says what is missing or of the wrong type.
[[nodiscard]] std::expected<FinishedRun, common::Error> read_finished_run(
    const nlohmann::json& report);

}  // namespace tickprobe
