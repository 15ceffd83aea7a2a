// `tickprobe render REPORT --html FILE`: the HTML report of a run saved
// with --json, the page --html gives.
#pragma once

#include "common/standard_output.hpp"

#include <string>
#include <vector>

namespace tickprobe {

// The mode: 0 when the page is written, 2 on an error.
int run_render(const std::vector<std::string>& args, const std::vector<int>& allowed,
               common::StandardOutput& standard_output);

}  // namespace tickprobe
