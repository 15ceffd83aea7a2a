// tickprobe's HTML report (--html FILE, and `tickprobe render` of a saved
// report): one self-contained page to attach to a ticket, drawn from the
// JSON report alone, so that a saved report gives the page the run gave.
// The verdict first, then the CPUs side by side, each CPU's pictures,
// causes and timelines of its worst windows (the detail CPU open, the
// others folded), the settings checklist, and the host's and run's facts.
// Inline CSS and SVG, no script, no request of any kind; every host text
// escaped.
#pragma once

#include "probe/finished_run.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace tickprobe {

// The page of a report of the current schema version; the error says what
// in the document is missing or of the wrong type.
std::expected<std::string, std::string> render_html_report(const nlohmann::json& report);

// The page of a run: of the run measured, or of one read back from its
// saved report (read_finished_run), which gives the same page.
std::expected<std::string, std::string> render_html_page(const FinishedRun& run);

}  // namespace tickprobe
