// The console and JSON forms of a comparison of two runs.
#pragma once

#include "probe/compare/comparison.hpp"

#include <iosfwd>
#include <string>

namespace tickprobe {

void print_comparison(std::ostream& out, const Comparison& comparison, const std::string& old_name,
                      const std::string& new_name);

std::string render_comparison_json(const Comparison& comparison, const std::string& old_name,
                                   const std::string& new_name);

}  // namespace tickprobe
