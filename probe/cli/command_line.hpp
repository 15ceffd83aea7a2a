// tickprobe's command line: what to measure, the limits of the optional
// rules, and where the outputs go.
#pragma once

#include "common/error.hpp"
#include "probe/judge/verdict.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tickprobe {

struct Options {
    double duration_s = 10.0;  // phases 3 to 5: 45% gaps, 45% wake-ups, 10% cross-CPU
    unsigned repeat = 1;       // --repeat: runs of duration_s made back to back
    // The CPUs to measure at once (--cpus, or --cpu alone); empty: the CPU
    // the process starts on.
    std::vector<int> cpus;
    std::optional<int> detail;      // the CPU of the detailed sections; default the worst
    std::vector<int> housekeeping;  // --housekeeping; empty: CPU 0 and its SMT siblings
    bool all_rows = false;          // every CPU's row, however many
    std::uint64_t interval_us = 1000;
    bool rt = false;
    bool lock_memory = false;                // -m, --mlock: memory locked without --rt
    std::uint64_t break_ns = 0;              // --break-on: 0 for none
    RtPolicy policy;                         // --policy and --priority, under --rt
    std::optional<std::uint32_t> pm_qos_us;  // --pm-qos (0) or --latency US
    std::string pm_qos_option = "--pm-qos";  // the option that asked for it, as messages name it
    std::optional<std::pair<int, int>> warp_cpus;
    RuleLimits limits;  // --max-gap and --max-wakeup
    bool quiet = false;
    bool no_progress = false;
    bool no_trace = false;                 // the counters alone, even where tracing is permitted
    bool prometheus_cpus = false;          // --prometheus-detail cpu
    std::optional<std::string> json_path;  // --json FILE
    std::optional<std::string> svg_dir;    // --svg DIR: gaps.svg and wakeups.svg
    std::optional<std::string> prometheus_path;    // --prometheus FILE, ending in .prom
    std::optional<std::string> html_path;          // --html FILE
    std::optional<std::string> histfile_path;      // --histfile FILE, or - for --histogram alone
    std::size_t histogram_us = 1000;               // --histogram US: the µs the file counts
    std::optional<std::string> gap_histfile_path;  // --gap-histfile FILE
};

enum class Output : std::uint8_t { json, prometheus, html, svg, histogram, gap_histogram };

// The option that asks for the output: "--json", "--prometheus", ...
const char* option_of(Output output);

// One file that an output of a run goes to; `-` is standard output.
struct OutputFile {
    Output output = Output::json;
    std::string path;
    std::string picture;  // for --svg, the picture's file name
};

// Every file the options ask for, in the order they are written.
std::vector<OutputFile> output_files(const Options& options);

// What a measuring command line asks for: a run with its options, or the
// help or version text to print instead.
struct CommandLine {
    Options options;
    std::optional<std::string> text;
};

// Parses the arguments after the program name. `allowed` are the CPUs the
// process may run on; a CPU outside them is an error.
[[nodiscard]] std::expected<CommandLine, common::Error> parse_command_line(
    const std::vector<std::string>& args, const std::vector<int>& allowed);

}  // namespace tickprobe
