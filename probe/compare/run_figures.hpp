// The figures a comparison takes from a saved run: a view of the run the
// report records, whichever version wrote it, with its causes by key.
#pragma once

#include "common/error.hpp"
#include "probe/record/report_reader.hpp"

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

    bool operator==(const BucketFigure&) const = default;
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

    bool operator==(const StretchFigures&) const = default;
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

    bool operator==(const DistributionFigures&) const = default;
};

struct StabilityFigures {
    double share = 0.0;
    double low = 0.0;
    double high = 0.0;

    bool operator==(const StabilityFigures&) const = default;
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

    bool operator==(const CauseFigure&) const = default;
};

struct CpuFigures {
    int cpu = 0;
    DistributionFigures gaps;
    DistributionFigures wakeups;
    std::optional<StabilityFigures> stability;  // not in schema 1
    std::uint64_t gaps_10us = 0;                // of the causes' table
    std::vector<CauseFigure> causes;            // gaps of 10 µs or more; schema 3 on
    std::vector<std::pair<std::string, bool>> rules;

    bool operator==(const CpuFigures&) const = default;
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

    bool operator==(const RunFigures&) const = default;
};

// The figures of the saved run, its report read from `source`: those the
// report pools.
[[nodiscard]] RunFigures run_figures(const SavedReport& saved, const std::string& source);

// Each run of the saved report: of a report of --repeat, the runs it holds,
// each with the report's host; else the report's run itself.
[[nodiscard]] std::vector<RunFigures> each_run_figures(const SavedReport& saved,
                                                       const std::string& source);

// The figures of the report `text`, read as read_report_text reads it; the
// error names `name` and what is wrong.
[[nodiscard]] std::expected<RunFigures, common::Error> read_report(std::string_view text,
                                                                   const std::string& name);

// Each run of the report `text`, as each_run_figures gives them.
[[nodiscard]] std::expected<std::vector<RunFigures>, common::Error> read_report_runs(
    std::string_view text, const std::string& name);

// The CPUs a run measured, in order of their numbers.
[[nodiscard]] std::vector<int> cpu_numbers(const RunFigures& run);

}  // namespace tickprobe
