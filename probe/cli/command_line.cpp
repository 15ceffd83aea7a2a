#include "probe/cli/command_line.hpp"

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/numfmt.hpp"
#include "common/system_io.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/base/units.hpp"
#include "probe/cli/mode.hpp"
#include "probe/cli/modes.hpp"
#include "probe/cli/output_paths.hpp"
#include "probe/compare/report_reader.hpp"
#include "probe/judge/rules.hpp"
#include "probe/report/svg_report.hpp"
#include "probe/run/cpu_selection.hpp"
#include "probe/run/host_facts.hpp"
#include "probe/run/run.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <filesystem>

#include <sys/stat.h>

#include <unistd.h>

namespace tickprobe {

namespace {

constexpr double kMinDuration = 0.1;
constexpr std::uint64_t kMinInterval = 10;  // µs

using Parsed = std::expected<void, common::Error>;

// The CPUs the host isolates: its isolated list (isolcpus=) and its
// nohz_full CPUs, as the kernel gives them.
std::vector<int> host_isolated_cpus() {
    std::vector<int> cpus;
    if (const auto text = common::system_io::read_text_file("/sys/devices/system/cpu/isolated")) {
        cpus = known_cpu_list(*text).value_or(std::vector<int>{});
    }
    if (const auto text = common::system_io::read_text_file("/sys/devices/system/cpu/nohz_full")) {
        for (const int cpu : parse_nohz_full(*text).value_or(std::vector<int>{})) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// The housekeeping CPUs by default: CPU 0, the boot CPU, and its SMT siblings.
std::vector<int> boot_housekeeping() {
    std::vector<int> cpus{0};
    if (const auto text = common::system_io::read_text_file(
            "/sys/devices/system/cpu/cpu0/topology/thread_siblings_list")) {
        for (const int cpu : known_cpu_list(*text).value_or(std::vector<int>{})) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// A whole number from `lowest` to `highest`, or the message that says why not.
std::expected<std::uint64_t, common::Error> whole_number(const std::string& option,
                                                         const std::string& text,
                                                         std::uint64_t lowest,
                                                         std::uint64_t highest,
                                                         const std::string& unit) {
    const auto value = common::parse_unsigned(text);
    if (!value || *value < lowest || *value > highest) {
        return std::unexpected(option + " must be a whole number of " + unit + " from " +
                               std::to_string(lowest) + " to " + std::to_string(highest) +
                               ", not " + common::in_quotes(text));
    }
    return *value;
}

std::expected<int, common::Error> allowed_cpu(const std::string& option, const std::string& text,
                                              const std::vector<int>& allowed) {
    const auto value = common::parse_unsigned(text);
    if (!value) {
        return std::unexpected(option + " must be a CPU number, not " + common::in_quotes(text));
    }
    if (!std::ranges::binary_search(allowed,
                                    static_cast<int>(std::min<std::uint64_t>(*value, INT32_MAX)))) {
        return std::unexpected(option + ": CPU " + text +
                               " does not exist or this process may not run on it (allowed: " +
                               common::cpu_list_text(allowed) + ")");
    }
    return static_cast<int>(*value);
}

std::string footer() {
    return "The verdict's rules, each met or not:\n" + rule_help_lines() +
           "\n"
           "Exit status: 0 when every rule is met on every CPU, 1 when one is not on\n"
           "some CPU or --break-on (-b) stopped the run at its spike, 2 on a usage or\n"
           "system error (after one line \"tickprobe: ...\" on standard error for each),\n"
           "129, 130 or 143 when SIGHUP, SIGINT or SIGTERM stopped the run (after the\n"
           "report of what was measured; a second signal ends it at once).\n"
           "\n"
           "Each cause carries its evidence: traced (seen in the kernel's events, as\n"
           "root or with the rights tracefs asks for), counted (by a counter over the\n"
           "phase; interrupt time only where the kernel accounts it, else unknown) or\n"
           "inferred (what the counters leave: unexplained, or an upper bound on time\n"
           "outside the kernel where interrupt time is accounted).\n"
           "\n"
           "NO_COLOR, when set and not empty, turns colour off; TERM=dumb, or no TERM,\n"
           "turns off every escape sequence.\n"
           "\n" +
           subcommand_lines();
}

// The option texts as given, before they are checked.
struct Texts {
    std::string duration;
    std::string repeat;
    std::string cpu;
    std::string cpus;
    std::string detail;
    std::string housekeeping;
    std::string interval;
    std::string warp_cpus;
    std::string max_gap;
    std::string max_wakeup;
    std::string priority;
    std::string policy;
    std::string json_path;
    std::string svg_dir;
    std::string prometheus_path;
    std::string prometheus_detail;
    std::string html_path;
    std::string histfile_path;
    std::string histogram;
    std::string gap_histfile_path;
    std::string latency;
    std::string break_on;
    std::string break_us;  // -b
    bool pm_qos = false;
    bool version = false;
};

// What to measure, and how: the options in the order --help lists them.
void declare_measuring_options(CLI::App& app, Texts& texts, Options& options) {
    app.add_option("-D,--duration", texts.duration,
                   "Total time of the gap, wake-up and cross-CPU phases, 0.1 s to 24 h: seconds, "
                   "or with units: 500ms, 30s, 20m, 2h, 1m30s, 1d (default 10)")
        ->type_name("TIME");
    app.add_option("--repeat", texts.repeat,
                   "Make N runs of --duration back to back into one report, each kept apart in "
                   "it, their figures pooled for the verdict: what compare needs, 1 to 1000 "
                   "(default 1)")
        ->type_name("N");
    app.add_option("--cpu", texts.cpu, "CPU to measure on (default: the one the process starts on)")
        ->type_name("N");
    app.add_option("-a,--cpus", texts.cpus,
                   "CPUs to measure at once: 0-3,8 or 0-15:2/4 (the first 2 of every 4), all "
                   "that the process may run on, or auto: those the host isolates, else the "
                   "highest-numbered one outside housekeeping")
        ->type_name("LIST");
    app.add_option("--detail", texts.detail,
                   "Listed CPU whose gaps, wake-ups and causes are shown (default: the worst)")
        ->type_name("N");
    app.add_option("--housekeeping", texts.housekeeping,
                   "CPUs the settings keep for the kernel's own work, never isolated (default: "
                   "CPU 0, the boot CPU, and its SMT siblings)")
        ->type_name("LIST");
    app.add_flag("--all-rows", options.all_rows,
                 "Show every CPU's row, not only the failing, best and worst of more than 16");
    app.add_option("-i,--interval", texts.interval,
                   "Period of the wake-up phase in µs, 10 to 1000000 (default 1000)")
        ->type_name("US");
    app.add_flag("--rt", options.rt,
                 "Run the wake-up phase under a real-time policy (default SCHED_FIFO priority "
                 "90) with memory locked");
    app.add_option("-p,--priority", texts.priority,
                   "The real-time priority of --rt, 1 to 99 (default 90); implies --rt")
        ->type_name("N");
    app.add_option("--policy", texts.policy,
                   "The real-time policy of --rt: fifo or rr (default fifo); implies --rt")
        ->type_name("fifo|rr");
    app.add_flag("--pm-qos", texts.pm_qos,
                 "Hold /dev/cpu_dma_latency at 0 for the gap and wake-up phases, as cyclictest "
                 "does, keeping the CPUs out of idle states (released as they end)");
    app.add_option("--latency", texts.latency,
                   "Hold /dev/cpu_dma_latency at US instead, 0 to 1000000: idle states that "
                   "leave within it stay allowed (cyclictest's --latency)")
        ->type_name("US");
    app.add_option("--warp-cpus", texts.warp_cpus,
                   "The two CPUs of the cross-CPU phase (default: the measured one and the next)")
        ->type_name("A,B");
    app.add_flag("-m,--mlock", options.lock_memory,
                 "Lock memory, as --rt does, without a real-time policy");
    app.add_option("--max-gap", texts.max_gap,
                   "Add the rule: p99.99 gap at most TIME, in ns or with a unit (10us, 1ms)")
        ->type_name("TIME");
    app.add_option("--max-wakeup", texts.max_wakeup,
                   "Add the rule: p99 wake-up latency at most TIME, in ns or with a unit (50us)")
        ->type_name("TIME");
    app.add_option("--break-on", texts.break_on,
                   "Stop the run at the first gap or wake-up latency above TIME, on any CPU, "
                   "keeping its events: a time with its unit (100us, 1ms)")
        ->type_name("TIME");
    app.add_option("-b", texts.break_us,
                   "--break-on in microseconds, as cyclictest's -b takes it (-b 100 is 100 µs)")
        ->type_name("US");
    app.add_flag("-q,--quiet", options.quiet, "Print the verdict lines only");
    app.add_flag("--no-progress", options.no_progress, "No progress line on standard error");
    app.add_flag("--no-trace", options.no_trace,
                 "Count causes with the kernel's counters alone, without tracing its events");
}

// Where the outputs go, then --version.
void declare_output_options(CLI::App& app, Texts& texts) {
    app.add_option("--json", texts.json_path,
                   "Write the whole run as JSON to FILE (- for standard output; the console "
                   "report then goes to standard error)")
        ->type_name("FILE");
    app.add_option("--svg", texts.svg_dir,
                   "Write the histograms gaps.svg and wakeups.svg and the heatmaps "
                   "gaps-heatmap.svg and wakeups-heatmap.svg into DIR, made if it is missing")
        ->type_name("DIR");
    app.add_option("--prometheus", texts.prometheus_path,
                   "Write the metrics for the node exporter's textfile collector to FILE, "
                   "whose name ends in .prom (- for standard output)")
        ->type_name("FILE");
    app.add_option("--prometheus-detail", texts.prometheus_detail,
                   "How much of each CPU --prometheus writes: host (default: the host's "
                   "histograms and causes over the measured CPUs, and at most 24 series a CPU) or "
                   "cpu (each CPU's histograms, named causes and counters too)")
        ->type_name("LEVEL");
    app.add_option("--html", texts.html_path,
                   "Write the whole run as one self-contained HTML page to FILE (- for standard "
                   "output): verdict, every CPU, the timelines of the worst gaps and wake-ups, "
                   "the settings")
        ->type_name("FILE");
    app.add_option("--histfile", texts.histfile_path,
                   "Write the wake-up latencies to FILE as cyclictest's --histfile does: a line "
                   "for each µs below --histogram's bound with a count for each CPU, then its "
                   "summary lines (- for standard output)")
        ->type_name("FILE");
    app.add_option("--histogram", texts.histogram,
                   "The µs the histogram file counts, 1 to 100000 (default 1000); alone, the "
                   "file goes to standard output, as cyclictest's --histogram prints it")
        ->type_name("US");
    app.add_option("--gap-histfile", texts.gap_histfile_path,
                   "Write the gaps to FILE in the same columns, in ns: a line for each bucket of "
                   "their histogram, headed by its lower bound (- for standard output)")
        ->type_name("FILE");
    app.add_flag("--version", texts.version, "Print the version and exit");
}

// Seconds from a duration as the peers write it: a number of seconds, or
// numbers with units ("500ms", "20m", "1m30s", "1d"). The error names the
// part that is wrong.
std::expected<double, common::Error> duration_seconds(const std::string& text) {
    const auto ns = parse_time_ns(text, 1e9);
    if (!ns && !ns.error().context.ends_with(" is not a time")) {  // a unit it names
        return std::unexpected(common::prefixed("--duration: ", ns.error()));
    }
    if (!ns || *ns / 1e9 < kMinDuration || *ns / 1e9 > kLongestDuration) {
        return std::unexpected(
            "--duration must be from 0.1 s to 24 h: a number of seconds, or with units (500ms, "
            "30s, 20m, 2h, 1m30s), not " +
            common::in_quotes(text));
    }
    return *ns / 1e9;
}

// A threshold in nanoseconds, from 1 ns to 10 s: a number of nanoseconds,
// or with a unit ("10us", "1ms").
std::expected<std::uint64_t, common::Error> threshold_ns(const std::string& option,
                                                         const std::string& text) {
    const auto ns = parse_time_ns(text, 1.0);
    if (!ns || *ns < 1 || *ns > 1e10 || *ns != std::floor(*ns)) {
        return std::unexpected(option +
                               " must be a time from 1 ns to 10 s, in whole nanoseconds: a "
                               "number of ns, or with a unit (10us, 1ms), not " +
                               common::in_quotes(text));
    }
    return static_cast<std::uint64_t>(*ns);
}

// The cross-CPU phase's pair, two different CPUs of those allowed.
Parsed check_warp_cpus(const CLI::App& app, const Texts& texts, const std::vector<int>& allowed,
                       Options& options) {
    if (app.count("--warp-cpus") > 0) {
        const std::string& text = texts.warp_cpus;
        const auto comma = text.find(',');
        if (comma == std::string::npos) {
            return std::unexpected("--warp-cpus must be two CPUs as A,B, not " +
                                   common::in_quotes(text));
        }
        const auto a = allowed_cpu("--warp-cpus", text.substr(0, comma), allowed);
        if (!a) return std::unexpected(a.error());
        const auto b = allowed_cpu("--warp-cpus", text.substr(comma + 1), allowed);
        if (!b) return std::unexpected(b.error());
        if (*a == *b) {
            return std::unexpected("--warp-cpus names CPU " + std::to_string(*a) +
                                   " twice; give two different CPUs");
        }
        options.warp_cpus = std::pair{*a, *b};
    }
    return {};
}

// The CPUs: those measured, the one shown in detail, the housekeeping ones
// and the cross-CPU pair.
Parsed check_cpus(const CLI::App& app, const Texts& texts, const std::vector<int>& allowed,
                  Options& options) {
    if (app.count("--cpu") > 0 && app.count("--cpus") > 0) {
        return std::unexpected(std::string(
            "--cpu and --cpus cannot be given together; --cpu N is the same as --cpus N"));
    }
    if (app.count("--cpu") > 0) {
        const auto value = allowed_cpu("--cpu", texts.cpu, allowed);
        if (!value) return std::unexpected(value.error());
        options.cpus = {*value};
    }
    if (app.count("--housekeeping") > 0) {
        const long existing = ::sysconf(_SC_NPROCESSORS_CONF);
        auto cpus =
            parse_housekeeping(texts.housekeeping, static_cast<int>(existing > 0 ? existing : 1));
        if (!cpus) return std::unexpected(cpus.error());
        options.housekeeping = *cpus;
    }
    if (app.count("--cpus") > 0 && texts.cpus == "auto") {
        options.cpus = automatic_cpus(
            host_isolated_cpus(),
            options.housekeeping.empty() ? boot_housekeeping() : options.housekeeping, allowed);
    } else if (app.count("--cpus") > 0) {
        const long existing = ::sysconf(_SC_NPROCESSORS_CONF);
        auto cpus =
            parse_cpu_selection(texts.cpus, allowed, static_cast<int>(existing > 0 ? existing : 1));
        if (!cpus) return std::unexpected(common::prefixed("--cpus: ", cpus.error()));
        options.cpus = *cpus;
    }
    if (app.count("--detail") > 0) {
        const auto value = common::parse_unsigned(texts.detail);
        const std::vector<int>& listed = options.cpus;
        if (!value || listed.empty() ||
            std::ranges::find(listed, static_cast<int>(std::min<std::uint64_t>(
                                          *value, INT32_MAX))) == listed.end()) {
            return std::unexpected("--detail must be one of the CPUs measured" +
                                   (listed.empty() ? std::string(" (give --cpus)")
                                                   : " (" + common::cpu_list_text(listed) + ")") +
                                   ", not " + common::in_quotes(texts.detail));
        }
        options.detail = static_cast<int>(*value);
    }
    return check_warp_cpus(app, texts, allowed, options);
}

// The wake-up phase: its period, its real-time policy and its PM QoS hold.
Parsed check_wakeups(const CLI::App& app, const Texts& texts, Options& options) {
    if (app.count("--interval") > 0) {
        // Below 10 µs the deadlines pass before each sleep begins, and the
        // thread would spin instead of sleeping.
        const auto value =
            whole_number("--interval", texts.interval, kMinInterval, 1'000'000, "microseconds");
        if (!value) return std::unexpected(value.error());
        options.interval_us = *value;
    }
    // A real-time priority or policy asks for a real-time run, as cyclictest's -p does.
    if (app.count("--priority") > 0 || app.count("--policy") > 0) options.rt = true;
    if (app.count("--priority") > 0) {
        const auto value = common::parse_unsigned(texts.priority);
        if (!value || *value < 1 || *value > 99) {
            return std::unexpected("--priority must be a real-time priority from 1 to 99, not " +
                                   common::in_quotes(texts.priority));
        }
        options.policy.priority = static_cast<int>(*value);
    }
    if (app.count("--policy") > 0) {
        if (texts.policy != "fifo" && texts.policy != "rr") {
            return std::unexpected("--policy must be fifo or rr, not " +
                                   common::in_quotes(texts.policy));
        }
        options.policy.round_robin = texts.policy == "rr";
    }
    if (texts.pm_qos) options.pm_qos_us = 0;
    if (app.count("--latency") > 0) {
        const auto value = whole_number("--latency", texts.latency, 0, 1'000'000, "microseconds");
        if (!value) return std::unexpected(value.error());
        options.pm_qos_us = static_cast<std::uint32_t>(*value);
        options.pm_qos_option = "--latency";
    }
    return {};
}

// The optional rules' limits, the break and the histogram file's bound.
Parsed check_thresholds(const CLI::App& app, const Texts& texts, Options& options) {
    if (app.count("--max-gap") > 0) {
        const auto value = threshold_ns("--max-gap", texts.max_gap);
        if (!value) return std::unexpected(value.error());
        options.limits.max_gap_ns = *value;
    }
    if (app.count("--max-wakeup") > 0) {
        const auto value = threshold_ns("--max-wakeup", texts.max_wakeup);
        if (!value) return std::unexpected(value.error());
        options.limits.max_wakeup_ns = *value;
    }
    if (app.count("--break-on") > 0 && app.count("-b") > 0) {
        return std::unexpected(
            std::string("--break-on and -b cannot be given together; -b US is --break-on USus"));
    }
    if (app.count("--break-on") > 0) {
        // A bare number is ns to tickprobe's thresholds but µs to cyclictest's
        // -b: neither reading is taken, so that it is no trap.
        if (common::parse_double(texts.break_on)) {
            return std::unexpected("--break-on takes a time with its unit (" + texts.break_on +
                                   "us, " + texts.break_on + "ns), not the bare number " +
                                   common::in_quotes(texts.break_on) +
                                   "; -b takes microseconds, as cyclictest's -b does");
        }
        const auto value = threshold_ns("--break-on", texts.break_on);
        if (!value) return std::unexpected(value.error());
        options.break_ns = *value;
    }
    if (app.count("-b") > 0) {
        const auto value = whole_number("-b", texts.break_us, 1, 10'000'000, "microseconds");
        if (!value) return std::unexpected(value.error());
        options.break_ns = *value * 1000;
    }
    if (app.count("--histogram") > 0) {
        const auto value = whole_number("--histogram", texts.histogram, 1, 100'000, "microseconds");
        if (!value) return std::unexpected(value.error());
        options.histogram_us = static_cast<std::size_t>(*value);
    }
    return {};
}

Parsed check_measuring(const CLI::App& app, const Texts& texts, const std::vector<int>& allowed,
                       Options& options) {
    if (app.count("--duration") > 0) {
        const auto value = duration_seconds(texts.duration);
        if (!value) return std::unexpected(value.error());
        options.duration_s = *value;
    }
    if (app.count("--repeat") > 0) {
        const auto value = whole_number("--repeat", texts.repeat, 1, 1000, "runs");
        if (!value) return std::unexpected(value.error());
        if (static_cast<double>(*value) * options.duration_s > kLongestDuration) {
            return std::unexpected("--repeat " + texts.repeat + " runs of " +
                                   common::numfmt::plain(options.duration_s) +
                                   " s take more than 24 h");
        }
        options.repeat = static_cast<unsigned>(*value);
    }
    if (auto ok = check_cpus(app, texts, allowed, options); !ok) return ok;
    if (auto ok = check_wakeups(app, texts, options); !ok) return ok;
    return check_thresholds(app, texts, options);
}

// The file an output goes to, as one name however it was written.
std::string identity(const std::string& path) {
    std::error_code error;
    const std::filesystem::path canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    return error ? path : canonical.string();
}

// The file an output names, where it exists: standard output's for "-",
// else what the path leads to, however it is spelled (/dev//stdout).
std::optional<std::pair<dev_t, ino_t>> named_file(const std::string& path) {
    struct stat info {};
    const bool found = path == "-" ? ::fstat(1, &info) == 0 : ::stat(path.c_str(), &info) == 0;
    if (!found) return std::nullopt;
    return std::pair{info.st_dev, info.st_ino};
}

// No two outputs may name the same file, nor standard output twice.
Parsed distinct_outputs(const Options& options) {
    const std::vector<OutputFile> files = output_files(options);
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t j = i + 1; j < files.size(); ++j) {
            const std::string& path_a = files[i].path;
            const std::string& path_b = files[j].path;
            const std::string both = std::string(option_of(files[i].output)) + " and " +
                                     option_of(files[j].output) + " both name ";
            const auto file_a = named_file(path_a);
            const auto file_b = named_file(path_b);
            const bool same_file = file_a && file_b && *file_a == *file_b;
            const auto standard = named_file("-");
            if ((path_a == "-" || path_b == "-") &&
                (path_a == path_b || (same_file && file_a == standard))) {
                return std::unexpected(both + "standard output (-); give one of them a file");
            }
            if (path_a != "-" && path_b != "-" &&
                (same_file || identity(path_a) == identity(path_b))) {
                return std::unexpected(both + path_b + "; give each output a file of its own");
            }
        }
    }
    return {};
}

// Where the files go is checked before anything is measured.
// An output given as `option` PATH: standard output for "-", else a file
// that can be written, kept in `into`.
Parsed file_output(const CLI::App& app, const char* option, const std::string& path,
                   std::optional<std::string>& into) {
    if (app.count(option) == 0) return {};
    if (path != "-") {
        if (auto ok = writable_file(option, path); !ok) return ok;
    }
    into = path;
    return {};
}

Parsed check_outputs(const CLI::App& app, const Texts& texts, Options& options) {
    if (auto ok = file_output(app, "--json", texts.json_path, options.json_path); !ok) return ok;
    if (app.count("--svg") > 0) {
        // A directory that is missing is made with its parents when the
        // pictures are written: the nearest one that exists must take it.
        std::filesystem::path dir = texts.svg_dir.empty() ? "." : texts.svg_dir;
        std::error_code error;
        while (!std::filesystem::exists(dir, error) && dir.has_parent_path() &&
               dir.parent_path() != dir) {
            dir = dir.parent_path();
        }
        if (!std::filesystem::exists(dir, error)) dir = ".";
        if (auto ok = writable_directory("--svg", dir); !ok) return ok;
        if (std::filesystem::is_directory(texts.svg_dir.empty() ? "." : texts.svg_dir, error)) {
            for (const char* name : kSvgFileNames) {
                const auto file = std::filesystem::path(texts.svg_dir) / name;
                if (auto ok = writable_file("--svg", file.string()); !ok) return ok;
            }
        }
        options.svg_dir = texts.svg_dir;
    }
    if (app.count("--prometheus") > 0) {
        const std::string& path = texts.prometheus_path;
        if (path != "-") {
            if (!common::written_in_place(path) &&
                (!path.ends_with(".prom") || std::filesystem::path(path).filename() == ".prom")) {
                return std::unexpected(
                    "--prometheus: the file name must end in .prom, as the node "
                    "exporter reads only those, not " +
                    common::in_quotes(path));
            }
            if (auto ok = writable_file("--prometheus", path); !ok) return ok;
        }
        options.prometheus_path = path;
    }
    if (app.count("--prometheus-detail") > 0) {
        if (texts.prometheus_detail != "host" && texts.prometheus_detail != "cpu") {
            return std::unexpected("--prometheus-detail must be host or cpu, not " +
                                   common::in_quotes(texts.prometheus_detail));
        }
        if (!options.prometheus_path) {
            return std::unexpected(common::Error("--prometheus-detail needs --prometheus FILE"));
        }
        options.prometheus_cpus = texts.prometheus_detail == "cpu";
    }
    if (auto ok = file_output(app, "--html", texts.html_path, options.html_path); !ok) return ok;
    if (auto ok = file_output(app, "--histfile", texts.histfile_path, options.histfile_path); !ok) {
        return ok;
    }
    if (!options.histfile_path && app.count("--histogram") > 0) options.histfile_path = "-";
    if (auto ok =
            file_output(app, "--gap-histfile", texts.gap_histfile_path, options.gap_histfile_path);
        !ok) {
        return ok;
    }
    return distinct_outputs(options);
}

}  // namespace

namespace {}  // namespace

const char* option_of(Output output) {
    switch (output) {
        case Output::json: return "--json";
        case Output::prometheus: return "--prometheus";
        case Output::html: return "--html";
        case Output::svg: return "--svg";
        case Output::histogram: return "--histfile";
        case Output::gap_histogram: return "--gap-histfile";
    }
    return "--json";
}

std::vector<OutputFile> output_files(const Options& options) {
    std::vector<OutputFile> files;
    if (options.json_path) files.push_back({Output::json, *options.json_path, ""});
    if (options.prometheus_path) {
        files.push_back({Output::prometheus, *options.prometheus_path, ""});
    }
    if (options.html_path) files.push_back({Output::html, *options.html_path, ""});
    if (options.histfile_path) {
        files.push_back({Output::histogram, *options.histfile_path, ""});
    }
    if (options.gap_histfile_path) {
        files.push_back({Output::gap_histogram, *options.gap_histfile_path, ""});
    }
    if (options.svg_dir) {
        for (const char* name : kSvgFileNames) {
            files.push_back(
                {Output::svg, (std::filesystem::path(*options.svg_dir) / name).string(), name});
        }
    }
    return files;
}

// A report that compare and render can read: its runs (with --repeat, each
// and the pooled one) of its CPUs within the bound they read, or the options
// refused before measuring, with what to do instead.
Parsed report_fits(const Options& options) {
    if (!options.json_path && !options.html_path) return {};
    const std::size_t cpus = std::max<std::size_t>(options.cpus.size(), 1);
    const std::size_t runs = options.repeat > 1 ? options.repeat + 1 : 1;
    const std::size_t bytes = runs * cpus * kReportBytesPerCpuRun;
    if (bytes <= kLargestReport) return {};
    const std::size_t most = kLargestReport / (cpus * kReportBytesPerCpuRun);
    return std::unexpected(
        "--repeat " + std::to_string(options.repeat) + " on " + std::to_string(cpus) +
        (cpus == 1 ? " CPU" : " CPUs") + " makes a report of up to " +
        std::to_string((bytes + (1U << 20U) - 1) >> 20U) + " MiB, more than the " +
        std::to_string(kLargestReport >> 20U) + " MiB that compare and render read: " +
        (most >= 3 ? "give --repeat " + std::to_string(most - 1) + " at most, or " : "") +
        "write each run's report into a directory (one --json FILE a run), which compare "
        "takes as one side");
}

std::expected<CommandLine, common::Error> parse_command_line(const std::vector<std::string>& args,
                                                             const std::vector<int>& allowed) {
    CLI::App app{
        "Measures why this host can or cannot carry nanosecond ticks: clock read cost, "
        "gap and wake-up distributions, cross-CPU monotonicity and interference, and "
        "gives a verdict with causes.",
        "tickprobe"};
    app.footer(footer());
    app.get_formatter()->column_width(28);
    CommandLine result;
    Texts texts;
    declare_measuring_options(app, texts, result.options);
    declare_output_options(app, texts);
    auto help = parse_arguments(app, args, "--help");
    if (!help) return std::unexpected(help.error());
    if (std::optional<std::string>& text = *help; text) {
        result.text = std::move(text);
        return result;
    }
    if (texts.version) {
        result.text = "tickprobe " + std::string(common::kVersion) + "\n";
        return result;
    }
    if (auto ok = check_measuring(app, texts, allowed, result.options); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = check_outputs(app, texts, result.options); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = report_fits(result.options); !ok) {
        return std::unexpected(ok.error());
    }
    return result;
}

}  // namespace tickprobe
