// `tickprobe compare OLD NEW`: the runs before and after a change, judged
// figure by figure, on every CPU of both.
#pragma once

#include "common/standard_output.hpp"

#include <string>
#include <vector>

namespace tickprobe {

// The mode: 0 when nothing is worse, 1 when anything is, 2 on an error, 3
// when nothing could be judged.
int run_compare(const std::vector<std::string>& args, const std::vector<int>& allowed,
                common::StandardOutput& standard_output);

}  // namespace tickprobe
