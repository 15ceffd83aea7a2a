// tickprobe's console report: Host, Clock reads, Gaps, Wake-ups, Cross-CPU,
// Interference and Verdict, in aligned tables. It only formats finished records.
#pragma once

#include "probe/run.hpp"
#include "probe/summary.hpp"
#include "probe/verdict.hpp"

#include <iosfwd>
#include <string>

namespace tickprobe {

struct ConsoleStyle {
    bool colour = false;  // ANSI colours: on a terminal without NO_COLOR
    bool quiet = false;   // the verdict lines only
};

void print_console_report(std::ostream& out, const ProbeResults& results, const Summary& summary,
                          const Verdict& verdict, const ConsoleStyle& style);

}  // namespace tickprobe
