// tickprobe's HTML report (--html FILE, and `tickprobe render` of a saved
// report): one self-contained page to attach to a ticket, drawn from the
// run, or from the run its saved report reads back as, which is the same.
// The verdict first, then the CPUs side by side, each CPU's pictures,
// causes and timelines of its worst windows (the detail CPU open, the
// others folded), the settings checklist, and the host's and run's facts.
// Inline CSS and SVG, no script, no request of any kind; every host text
// escaped.
#pragma once

#include "probe/record/finished_run.hpp"

#include <string>

namespace tickprobe {

// The page of a run: of the run measured, or of one read back from its
// saved report (read_finished_run), which gives the same page.
std::string render_html_page(const FinishedRun& run);

}  // namespace tickprobe
