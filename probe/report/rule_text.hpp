// A rule's measured value beside its limit, and the main cause, as the
// console and the HTML report show them.
#pragma once

#include "probe/judge/verdict.hpp"

#include <string>

namespace tickprobe {

// In the unit of the rule table: "42.1% (limit ≥ 99%)".
std::string describe_rule_value(const Rule& rule);

}  // namespace tickprobe
