// Reading a report file of tickprobe back, for `tickprobe compare` and `render`: the
// figures a comparison needs, from every schema_version tickprobe has
// written (1 to 12). A file that is not such a report is an error that says
// what is wrong, never a crash.
#pragma once

#include "common/error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickprobe {

struct BucketFigure {
    std::uint64_t lower_ns = 0;
    std::uint64_t upper_ns = 0;
    std::uint64_t count = 0;
};

// A phase's figures stretch by stretch (schema 5 on), each list one entry
// per stretch; `buckets[i][k]` counts the values of stretch i in
// (bounds_ns[k-1], bounds_ns[k]], the last above the last bound.
struct StretchFigures {
    std::uint64_t width_ns = 0;
    std::vector<std::uint64_t> bounds_ns;
    std::vector<std::uint64_t> count;
    std::vector<std::uint64_t> above_1us;
    std::vector<std::uint64_t> above_10us;
    std::vector<std::uint64_t> max_ns;
    std::vector<std::uint64_t> windows;  // the gaps' stability windows
    std::vector<std::uint64_t> windows_failed;
    std::vector<std::vector<std::uint64_t>> buckets;
};

struct DistributionFigures {
    std::uint64_t count = 0;
    std::uint64_t duration_ns = 0;
    std::uint64_t p50_ns = 0;
    std::uint64_t p99_ns = 0;
    std::uint64_t p99_9_ns = 0;
    std::uint64_t p99_99_ns = 0;
    std::uint64_t max_ns = 0;
    std::uint64_t above_1us = 0;
    std::uint64_t above_10us = 0;
    std::vector<BucketFigure> buckets;
    std::optional<StretchFigures> stretches;
};

struct StabilityFigures {
    double share = 0.0;
    double low = 0.0;
    double high = 0.0;
};

struct CauseFigure {
    std::string name;  // its key where the report has keys, else its name without ids
    std::string evidence;
    double share = 0.0;
    // Traced, the gaps of 10 µs or more it took time in; counted, its
    // counter's events over the phase.
    std::uint64_t count = 0;
    std::optional<std::uint64_t> ns;  // its time in them, where known
    // Traced, schema 5 on: its time in each stretch of the gap phase.
    std::optional<std::vector<std::uint64_t>> stretch_ns;
};

struct CpuFigures {
    int cpu = 0;
    DistributionFigures gaps;
    DistributionFigures wakeups;
    std::optional<StabilityFigures> stability;  // not in schema 1
    std::uint64_t gaps_10us = 0;                // of the causes' table
    std::vector<CauseFigure> causes;            // gaps of 10 µs or more; schema 3 on
    std::vector<std::pair<std::string, bool>> rules;
};

struct RunFigures {
    int schema_version = 0;
    std::string source;                // the file it was read from
    std::string started_at;            // RFC 3339, to the second; empty where the report has none
    std::optional<std::size_t> place;  // its place among the runs of a repeated report
    std::string hostname;
    std::string kernel;
    std::string cpu_model;
    std::string hypervisor;
    double requested_s = 0.0;
    bool interrupted = false;
    std::uint64_t paused = 0;  // times stopped and continued; from schema 7
    std::optional<double> load_1min;
    std::uint64_t interval_ns = 0;
    bool rt = false;
    std::vector<CpuFigures> cpus;
};

// The most a report file may hold, and how deep it may nest.
inline constexpr std::size_t kLargestReport = 64U << 20U;
// What one CPU's figures of one run take in a report at most, as measured
// (up to 172 KiB for a traced run of 2 s): a run refuses a --repeat and
// CPUs whose report would pass kLargestReport, before it measures.
inline constexpr std::size_t kReportBytesPerCpuRun = 192U << 10U;

// The text of the report at `path`, or of standard input for "-", read to
// one byte past kLargestReport at most whatever the file is (a pipe or a
// device too), so that read_report can say it is too large; the error
// names the file and why.
[[nodiscard]] std::expected<std::string, common::Error> read_report_file(const std::string& path);

// Whether two report paths name one pipe, device or socket (or standard
// input twice), which only one of them could read.
[[nodiscard]] bool same_stream(const std::string& a, const std::string& b);
inline constexpr int kDeepestReport = 32;

// The figures of the report `text`; the error names `name` and what is
// wrong, after "tickprobe: ".
[[nodiscard]] std::expected<RunFigures, common::Error> read_report(std::string_view text,
                                                                   const std::string& name);

// Each run of the report `text`: of a report of --repeat, the runs it
// holds, each with the report's host and of the CPUs the report pools;
// else the report itself, as one run.
[[nodiscard]] std::expected<std::vector<RunFigures>, common::Error> read_report_runs(
    std::string_view text, const std::string& name);

// The CPUs a run measured, in order of their numbers.
[[nodiscard]] std::vector<int> cpu_numbers(const RunFigures& run);

// The report's text parsed, within the bounds of any report of tickprobe
// (its size, its nesting, an object), for a reader that takes it whole.
[[nodiscard]] std::expected<nlohmann::json, common::Error> parsed_report(std::string_view text,
                                                                         const std::string& name);

// The runs of a parsed report, as read_report_runs gives them.
[[nodiscard]] std::expected<std::vector<RunFigures>, common::Error> report_runs(
    const nlohmann::json& doc, const std::string& name);

}  // namespace tickprobe
