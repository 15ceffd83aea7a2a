// `tickprobe settings`: the settings checklist alone, without measuring, of
// this host or of a captured copy of one (--sysroot), for the CPUs given.
// The checklist comes from the code a run's does; the rows that need a
// measurement say "measure to know".
#pragma once

#include "common/standard_output.hpp"

#include <string>
#include <vector>

namespace tickprobe {

// The mode: 0 when the checklist is printed, 2 on an error.
int run_settings(const std::vector<std::string>& args, const std::vector<int>& allowed,
                 common::StandardOutput& standard_output);

}  // namespace tickprobe
