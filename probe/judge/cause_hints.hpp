// The words for a run's causes: the main cause's sentence, as a rule's
// reason gives it, and what to change for the causes, as its hint does.
#pragma once

#include "probe/judge/causes.hpp"
#include "probe/run/host_facts.hpp"

#include <string>

namespace tickprobe {

// The largest cause of the gaps at or above 10 µs, as a reason names it:
// "82% of the time lost in gaps ≥ 10 µs was outside the guest kernel
// (hypervisor, KVM, traced)"; empty when nothing was lost.
std::string main_gap_cause(const Causes& causes, const HostFacts& host);
// The largest stretch of the late wake-ups, as a reason names it; empty
// when they were not traced or none was late.
std::string main_wakeup_cause(const Causes& causes);

// What to change for the causes of the gaps at or above 10 µs on `cpu`:
// each that took 10% of their lost time or more, largest first, with the
// change that can work for it on this host, time outside with the
// host-side change; below that, the largest cause's. Empty where the
// rule's own hint stands.
std::string gap_cause_hint(const Causes& causes, const HostFacts& host, int cpu);
// The same for the largest stretch of the late wake-ups.
std::string wakeup_cause_hint(const Causes& causes, const HostFacts& host, int cpu);

}  // namespace tickprobe
