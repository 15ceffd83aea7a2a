// tickprobe's console report: Host, Clock reads, Gaps, Wake-ups, Cross-CPU,
// Interference, Causes and Verdict, in aligned tables; with several CPUs, a
// row for each after the host facts, the detailed sections of one, and the
// verdict of them all. It only formats finished records.
#pragma once

#include "probe/judge/summary.hpp"
#include "probe/judge/verdict.hpp"
#include "probe/record/finished_run.hpp"
#include "probe/run/run.hpp"
#include "probe/settings/checklist.hpp"

#include <iosfwd>
#include <string>

namespace tickprobe {

struct ConsoleStyle {
    bool colour = false;  // ANSI colours: on a terminal without NO_COLOR
    bool quiet = false;   // the verdict lines only
};

// The report of a run on several CPUs, or one, with its settings checklist
// and the sections of the CPU shown in detail; `all_rows` shows every
// CPU's row.
void print_run_report(std::ostream& out, const FinishedRun& run, const ConsoleStyle& style,
                      bool all_rows);

// The settings checklist alone, as the run's report prints it.
void print_settings_report(std::ostream& out, const Settings& settings, const ConsoleStyle& style);

}  // namespace tickprobe
