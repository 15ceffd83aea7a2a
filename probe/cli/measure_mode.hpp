// tickprobe's own mode, without a subcommand: measures the host on the
// CPUs asked for, prints the report and writes the outputs.
#pragma once

#include "common/standard_output.hpp"

#include <string>
#include <vector>

namespace tickprobe {

// The mode: 0 when every rule is met on every CPU, 1 when one is not, 2 on
// an error, 128 and the signal's number when one stopped the run.
int run_measuring(const std::vector<std::string>& args, const std::vector<int>& allowed,
                  common::StandardOutput& standard_output);

}  // namespace tickprobe
