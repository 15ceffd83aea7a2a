// The console and JSON forms of a comparison of two runs.
#pragma once

#include "probe/compare/comparison.hpp"

#include <iosfwd>
#include <string>

namespace tickprobe {

// The comparison as text: the host's figures first where there are several
// CPUs, then only the CPU figures that changed, worse first (`all_rows`:
// every CPU's table), then how they were judged and what a "same" rules out.
void print_comparison(std::ostream& out, const Comparison& comparison, const std::string& old_name,
                      const std::string& new_name, bool all_rows = false);

std::string render_comparison_json(const Comparison& comparison, const std::string& old_name,
                                   const std::string& new_name);

}  // namespace tickprobe
