// One CPU of a saved report read back: its measurement, causes and
// verdict, summarised as a run summarises it and held within what a run
// can measure.
#pragma once

#include "probe/judge/cpu_run.hpp"
#include "probe/record/report_members.hpp"

#include <string>
#include <vector>

namespace tickprobe::saved {

// The CPUs of `run` at `at` (the report's own, or one of its repeated
// runs), with `host` the report's host: those of its cpus[], or before
// version 4 the run itself, which measured one CPU. None is an error.
std::vector<CpuRun> cpus_of(Reader& r, const json& run, const json& host, const RunFacts& facts,
                            const std::string& at);

// The path of the first CPU of a run at `at`, and its object as the report
// holds it (an empty one where there is none): where a report before
// version 13 keeps the run's wake-up setup, and every report the run's trace.
std::string first_cpu_path(const Reader& r, const std::string& at);
const json* first_cpu(Reader& r, const json& run, const std::string& at);

}  // namespace tickprobe::saved
