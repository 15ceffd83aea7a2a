// The settings checklist's rows, an area at a time, each added to `out`
// from the plan in the order the checklist shows them.
#pragma once

#include "probe/settings/plan.hpp"

namespace tickprobe {

void isolation_rows(Settings& out, const Plan& p);
void routing_rows(Settings& out, const Plan& p);
void smt_row(Settings& out, const Plan& p);
void tick_rows(Settings& out, const Plan& p);
void idle_rows(Settings& out, const Plan& p);
void frequency_and_noise_rows(Settings& out, const Plan& p);
void process_rows(Settings& out, const Plan& p);
void numa_row(Settings& out, const Plan& p);
void host_rows(Settings& out, const Plan& p);

}  // namespace tickprobe
