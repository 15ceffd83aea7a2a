// Reading a report of tickprobe back as the run it records: the one reader
// of the report that json_report writes, for render (which draws the run)
// and compare (which takes its figures from it). Every schema_version
// tickprobe has written is read; what an older version lacks is read as
// none, and what it held otherwise is restored as this version holds it.
// A document that is no such report is an error naming the member that is
// wrong, never a crash, and every figure is held within what a run can
// measure.
#pragma once

#include "common/error.hpp"
#include "probe/record/finished_run.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tickprobe {

// The most a report file may hold, and how deep it may nest.
inline constexpr std::size_t kLargestReport = 64U << 20U;
inline constexpr int kDeepestReport = 32;
// What one CPU's figures of one run take in a report at most, as measured
// (up to 172 KiB for a traced run of 2 s): a run refuses a --repeat and
// CPUs whose report would pass kLargestReport, before it measures.
inline constexpr std::size_t kReportBytesPerCpuRun = 192U << 10U;

// A saved run and the version of the report that held it.
struct SavedReport {
    int schema_version = 0;
    FinishedRun run;
};

// The report's text parsed, within the bounds of any report of tickprobe
// (its size, its nesting, an object); the error names `name`.
[[nodiscard]] std::expected<nlohmann::json, common::Error> parsed_report(std::string_view text,
                                                                         const std::string& name);

// The run the parsed report `doc` records, with each run of a report of
// --repeat; the error begins with `name` and names the member.
[[nodiscard]] std::expected<SavedReport, common::Error> read_saved_report(const nlohmann::json& doc,
                                                                          const std::string& name);

// The same from the report's text, parsed by parsed_report.
[[nodiscard]] std::expected<SavedReport, common::Error> read_report_text(std::string_view text,
                                                                         const std::string& name);

}  // namespace tickprobe
