// A rule's measured value beside its limit, and the main cause, as the
// console and the HTML report show them.
#pragma once

#include "probe/causes.hpp"
#include "probe/verdict.hpp"

#include <string>

namespace tickprobe {

// In the unit of the rule table: "42.1% (limit ≥ 99%)".
std::string describe_rule_value(const Rule& rule);

// The main cause of the long gaps with its evidence, as the CPU tables
// name it: "hypervisor (KVM) (traced)"; "-" where none took time.
std::string main_cause_text(const Causes& causes);

}  // namespace tickprobe
