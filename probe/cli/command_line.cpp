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
#include "probe/judge/rules.hpp"
#include "probe/record/report_reader.hpp"
#include "probe/report/svg_report.hpp"
#include "probe/run/cpu_selection.hpp"
#include "probe/run/host_facts.hpp"
#include "probe/run/run.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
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

// The CPUs a CPU number must be among: those the process may run on.
struct Context {
    const std::vector<int>& allowed;
};

// Checks an option's text and keeps what it asks for in the options.
using Apply = Parsed (*)(const std::string& text, const Context& context, Options& options);

// `value` kept in `into`, or its error.
template <typename T, typename U>
Parsed kept(std::expected<T, common::Error> value, U& into) {
    if (!value) return std::unexpected(value.error());
    into = static_cast<U>(*value);
    return {};
}

// The cross-CPU phase's pair, two different CPUs of those allowed.
std::expected<std::pair<int, int>, common::Error> warp_pair(const std::string& text,
                                                            const std::vector<int>& allowed) {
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
    return std::pair{*a, *b};
}

// An output given as `option` PATH: standard output for "-", else a file
// that can be written, kept in `into`.
Parsed file_output(const char* option, const std::string& path, std::optional<std::string>& into) {
    if (path != "-") {
        if (auto ok = writable_file(option, path); !ok) return ok;
    }
    into = path;
    return {};
}

// The directory of --svg: a missing one is made with its parents when the
// pictures are written, so the nearest one that exists must take it.
Parsed svg_output(const std::string& text, Options& options) {
    std::filesystem::path dir = text.empty() ? "." : text;
    std::error_code error;
    while (!std::filesystem::exists(dir, error) && dir.has_parent_path() &&
           dir.parent_path() != dir) {
        dir = dir.parent_path();
    }
    if (!std::filesystem::exists(dir, error)) dir = ".";
    if (auto ok = writable_directory("--svg", dir); !ok) return ok;
    if (std::filesystem::is_directory(text.empty() ? "." : text, error)) {
        for (const char* name : kSvgFileNames) {
            const auto file = std::filesystem::path(text) / name;
            if (auto ok = writable_file("--svg", file.string()); !ok) return ok;
        }
    }
    options.svg_dir = text;
    return {};
}

Parsed prometheus_output(const std::string& path, Options& options) {
    if (path != "-" && !common::written_in_place(path) &&
        (!path.ends_with(".prom") || std::filesystem::path(path).filename() == ".prom")) {
        return std::unexpected(
            "--prometheus: the file name must end in .prom, as the node exporter reads only "
            "those, not " +
            common::in_quotes(path));
    }
    return file_output("--prometheus", path, options.prometheus_path);
}

// --break-on: a bare number is ns to tickprobe's thresholds but µs to
// cyclictest's -b, so neither reading is taken, and it is no trap.
Parsed break_on(const std::string& text, Options& options) {
    if (common::parse_double(text)) {
        return std::unexpected("--break-on takes a time with its unit (" + text + "us, " + text +
                               "ns), not the bare number " + common::in_quotes(text) +
                               "; -b takes microseconds, as cyclictest's -b does");
    }
    return kept(threshold_ns("--break-on", text), options.break_ns);
}

// One option of a measuring command line: its names, its value's name in
// --help (none for a flag), its help text, and how its text is checked and
// kept in the options. The table is --help's order, and the order in which
// the options given are applied; what holds between options is checked
// after it (between_options).
struct OptionRow {
    const char* names;
    const char* value;  // nullptr: a flag
    const char* help;
    Apply apply;
};

const std::array kOptionRows{
    // What to measure, and how.
    OptionRow{"-D,--duration", "TIME",
              "Total time of the gap, wake-up and cross-CPU phases, 0.1 s to 24 h: seconds, or "
              "with units: 500ms, 30s, 20m, 2h, 1m30s, 1d (default 10)",
              [](const std::string& t, const Context&, Options& o) {
                  return kept(duration_seconds(t), o.duration_s);
              }},
    OptionRow{"--repeat", "N",
              "Make N runs of --duration back to back into one report, each kept apart in it, "
              "their figures pooled for the verdict: what compare needs, 1 to 1000 (default 1)",
              [](const std::string& t, const Context&, Options& o) -> Parsed {
                  const auto value = whole_number("--repeat", t, 1, 1000, "runs");
                  if (value && static_cast<double>(*value) * o.duration_s > kLongestDuration) {
                      return std::unexpected("--repeat " + t + " runs of " +
                                             common::numfmt::plain(o.duration_s) +
                                             " s take more than 24 h");
                  }
                  return kept(value, o.repeat);
              }},
    OptionRow{"--cpu", "N", "CPU to measure on (default: the one the process starts on)",
              [](const std::string& t, const Context& c, Options& o) -> Parsed {
                  const auto value = allowed_cpu("--cpu", t, c.allowed);
                  if (!value) return std::unexpected(value.error());
                  o.cpus = {*value};
                  return {};
              }},
    OptionRow{"-a,--cpus", "LIST",
              "CPUs to measure at once: 0-3,8 or 0-15:2/4 (the first 2 of every 4), all that the "
              "process may run on, or auto: those the host isolates, else the highest-numbered "
              "one outside housekeeping",
              [](const std::string& t, const Context& c, Options& o) -> Parsed {
                  if (t == "auto") return {};  // chosen once the housekeeping CPUs are known
                  const long existing = ::sysconf(_SC_NPROCESSORS_CONF);
                  auto cpus = parse_cpu_selection(t, c.allowed,
                                                  static_cast<int>(existing > 0 ? existing : 1));
                  if (!cpus) return std::unexpected(common::prefixed("--cpus: ", cpus.error()));
                  o.cpus = std::move(*cpus);
                  return {};
              }},
    OptionRow{"--detail", "N",
              "Listed CPU whose gaps, wake-ups and causes are shown (default: the worst)",
              [](const std::string&, const Context&, Options&) {
                  return Parsed{};  // one of the CPUs measured, once they are known
              }},
    OptionRow{"--housekeeping", "LIST",
              "CPUs the settings keep for the kernel's own work, never isolated (default: CPU 0, "
              "the boot CPU, and its SMT siblings)",
              [](const std::string& t, const Context&, Options& o) {
                  const long existing = ::sysconf(_SC_NPROCESSORS_CONF);
                  return kept(parse_housekeeping(t, static_cast<int>(existing > 0 ? existing : 1)),
                              o.housekeeping);
              }},
    OptionRow{"--all-rows", nullptr,
              "Show every CPU's row, not only the failing, best and worst of more than 16",
              [](const std::string&, const Context&, Options& o) {
                  o.all_rows = true;
                  return Parsed{};
              }},
    // Below 10 µs the deadlines pass before each sleep begins, and the
    // thread would spin instead of sleeping.
    OptionRow{
        "-i,--interval", "US", "Period of the wake-up phase in µs, 10 to 1000000 (default 1000)",
        [](const std::string& t, const Context&, Options& o) {
            return kept(whole_number("--interval", t, kMinInterval, 1'000'000, "microseconds"),
                        o.interval_us);
        }},
    OptionRow{"--rt", nullptr,
              "Run the wake-up phase under a real-time policy (default SCHED_FIFO priority 90) "
              "with memory locked",
              [](const std::string&, const Context&, Options& o) {
                  o.rt = true;
                  return Parsed{};
              }},
    // A real-time priority or policy asks for a real-time run, as cyclictest's -p does.
    OptionRow{"-p,--priority", "N",
              "The real-time priority of --rt, 1 to 99 (default 90); implies --rt",
              [](const std::string& t, const Context&, Options& o) -> Parsed {
                  const auto value = common::parse_unsigned(t);
                  if (!value || *value < 1 || *value > 99) {
                      return std::unexpected(
                          "--priority must be a real-time priority from 1 to 99, not " +
                          common::in_quotes(t));
                  }
                  o.policy.priority = static_cast<int>(*value);
                  o.rt = true;
                  return {};
              }},
    OptionRow{"--policy", "fifo|rr",
              "The real-time policy of --rt: fifo or rr (default fifo); implies --rt",
              [](const std::string& t, const Context&, Options& o) -> Parsed {
                  if (t != "fifo" && t != "rr") {
                      return std::unexpected("--policy must be fifo or rr, not " +
                                             common::in_quotes(t));
                  }
                  o.policy.round_robin = t == "rr";
                  o.rt = true;
                  return {};
              }},
    OptionRow{"--pm-qos", nullptr,
              "Hold /dev/cpu_dma_latency at 0 for the gap and wake-up phases, as cyclictest does, "
              "keeping the CPUs out of idle states (released as they end)",
              [](const std::string&, const Context&, Options& o) {
                  o.pm_qos_us = 0;
                  return Parsed{};
              }},
    OptionRow{"--latency", "US",
              "Hold /dev/cpu_dma_latency at US instead, 0 to 1000000: idle states that leave "
              "within it stay allowed (cyclictest's --latency)",
              [](const std::string& t, const Context&, Options& o) {
                  o.pm_qos_option = "--latency";
                  return kept(whole_number("--latency", t, 0, 1'000'000, "microseconds"),
                              o.pm_qos_us);
              }},
    OptionRow{"--warp-cpus", "A,B",
              "The two CPUs of the cross-CPU phase (default: the measured one and the next)",
              [](const std::string& t, const Context& c, Options& o) {
                  return kept(warp_pair(t, c.allowed), o.warp_cpus);
              }},
    OptionRow{"-m,--mlock", nullptr, "Lock memory, as --rt does, without a real-time policy",
              [](const std::string&, const Context&, Options& o) {
                  o.lock_memory = true;
                  return Parsed{};
              }},
    OptionRow{"--max-gap", "TIME",
              "Add the rule: p99.99 gap at most TIME, in ns or with a unit (10us, 1ms)",
              [](const std::string& t, const Context&, Options& o) {
                  return kept(threshold_ns("--max-gap", t), o.limits.max_gap_ns);
              }},
    OptionRow{"--max-wakeup", "TIME",
              "Add the rule: p99 wake-up latency at most TIME, in ns or with a unit (50us)",
              [](const std::string& t, const Context&, Options& o) {
                  return kept(threshold_ns("--max-wakeup", t), o.limits.max_wakeup_ns);
              }},
    OptionRow{"--break-on", "TIME",
              "Stop the run at the first gap or wake-up latency above TIME, on any CPU, keeping "
              "its events: a time with its unit (100us, 1ms)",
              [](const std::string& t, const Context&, Options& o) { return break_on(t, o); }},
    OptionRow{"-b", "US",
              "--break-on in microseconds, as cyclictest's -b takes it (-b 100 is 100 µs)",
              [](const std::string& t, const Context&, Options& o) -> Parsed {
                  const auto value = whole_number("-b", t, 1, 10'000'000, "microseconds");
                  if (!value) return std::unexpected(value.error());
                  o.break_ns = *value * 1000;
                  return {};
              }},
    OptionRow{"-q,--quiet", nullptr, "Print the verdict lines only",
              [](const std::string&, const Context&, Options& o) {
                  o.quiet = true;
                  return Parsed{};
              }},
    OptionRow{"--no-progress", nullptr, "No progress line on standard error",
              [](const std::string&, const Context&, Options& o) {
                  o.no_progress = true;
                  return Parsed{};
              }},
    OptionRow{"--no-trace", nullptr,
              "Count causes with the kernel's counters alone, without tracing its events",
              [](const std::string&, const Context&, Options& o) {
                  o.no_trace = true;
                  return Parsed{};
              }},
    // Where the outputs go, each file checked before anything is measured.
    OptionRow{"--json", "FILE",
              "Write the whole run as JSON to FILE (- for standard output; the console report "
              "then goes to standard error)",
              [](const std::string& t, const Context&, Options& o) {
                  return file_output("--json", t, o.json_path);
              }},
    OptionRow{"--svg", "DIR",
              "Write the histograms gaps.svg and wakeups.svg and the heatmaps gaps-heatmap.svg "
              "and wakeups-heatmap.svg into DIR, made if it is missing",
              [](const std::string& t, const Context&, Options& o) { return svg_output(t, o); }},
    OptionRow{
        "--prometheus", "FILE",
        "Write the metrics for the node exporter's textfile collector to FILE, whose name "
        "ends in .prom (- for standard output)",
        [](const std::string& t, const Context&, Options& o) { return prometheus_output(t, o); }},
    OptionRow{"--prometheus-detail", "LEVEL",
              "How much of each CPU --prometheus writes: host (default: the host's histograms and "
              "causes over the measured CPUs, and at most 24 series a CPU) or cpu (each CPU's "
              "histograms, named causes and counters too)",
              [](const std::string& t, const Context&, Options& o) -> Parsed {
                  if (t != "host" && t != "cpu") {
                      return std::unexpected("--prometheus-detail must be host or cpu, not " +
                                             common::in_quotes(t));
                  }
                  if (!o.prometheus_path) {
                      return std::unexpected(
                          common::Error("--prometheus-detail needs --prometheus FILE"));
                  }
                  o.prometheus_cpus = t == "cpu";
                  return {};
              }},
    OptionRow{"--html", "FILE",
              "Write the whole run as one self-contained HTML page to FILE (- for standard "
              "output): verdict, every CPU, the timelines of the worst gaps and wake-ups, the "
              "settings",
              [](const std::string& t, const Context&, Options& o) {
                  return file_output("--html", t, o.html_path);
              }},
    OptionRow{"--histfile", "FILE",
              "Write the wake-up latencies to FILE as cyclictest's --histfile does: a line for "
              "each µs below --histogram's bound with a count for each CPU, then its summary "
              "lines (- for standard output)",
              [](const std::string& t, const Context&, Options& o) {
                  return file_output("--histfile", t, o.histfile_path);
              }},
    // Alone, the file goes to standard output, as cyclictest's --histogram prints it.
    OptionRow{"--histogram", "US",
              "The µs the histogram file counts, 1 to 100000 (default 1000); alone, the file goes "
              "to standard output, as cyclictest's --histogram prints it",
              [](const std::string& t, const Context&, Options& o) {
                  if (!o.histfile_path) o.histfile_path = "-";
                  return kept(whole_number("--histogram", t, 1, 100'000, "microseconds"),
                              o.histogram_us);
              }},
    OptionRow{"--gap-histfile", "FILE",
              "Write the gaps to FILE in the same columns, in ns: a line for each bucket of their "
              "histogram, headed by its lower bound (- for standard output)",
              [](const std::string& t, const Context&, Options& o) {
                  return file_output("--gap-histfile", t, o.gap_histfile_path);
              }},
};

// An option as the command line gave it: how often, and its text.
struct Given {
    const CLI::Option* option = nullptr;
    std::string text;
    bool flag = false;
};

// The table's options declared on `app`, each with where its text goes.
void declare_options(CLI::App& app, std::vector<Given>& given) {
    for (std::size_t i = 0; i < kOptionRows.size(); ++i) {
        const OptionRow& row = kOptionRows[i];
        given[i].option =
            row.value == nullptr
                ? app.add_flag(row.names, given[i].flag, row.help)
                : app.add_option(row.names, given[i].text, row.help)->type_name(row.value);
    }
}

bool is_given(const std::vector<Given>& given, std::string_view names) {
    const auto* const row = std::ranges::find(kOptionRows, names, &OptionRow::names);
    return given[static_cast<std::size_t>(row - kOptionRows.begin())].option->count() > 0;
}

const std::string& text_of(const std::vector<Given>& given, std::string_view names) {
    const auto* const row = std::ranges::find(kOptionRows, names, &OptionRow::names);
    return given[static_cast<std::size_t>(row - kOptionRows.begin())].text;
}

// The options that cannot be given together.
Parsed exclusive_options(const std::vector<Given>& given) {
    if (is_given(given, "--cpu") && is_given(given, "-a,--cpus")) {
        return std::unexpected(std::string(
            "--cpu and --cpus cannot be given together; --cpu N is the same as --cpus N"));
    }
    if (is_given(given, "--break-on") && is_given(given, "-b")) {
        return std::unexpected(
            std::string("--break-on and -b cannot be given together; -b US is --break-on USus"));
    }
    return {};
}

// The CPUs that --cpus auto chooses, once the housekeeping ones are known,
// and --detail among the CPUs measured.
Parsed chosen_cpus(const std::vector<Given>& given, const Context& context, Options& options) {
    if (is_given(given, "-a,--cpus") && text_of(given, "-a,--cpus") == "auto") {
        options.cpus = automatic_cpus(
            host_isolated_cpus(),
            options.housekeeping.empty() ? boot_housekeeping() : options.housekeeping,
            context.allowed);
    }
    if (is_given(given, "--detail")) {
        const std::string& text = text_of(given, "--detail");
        const auto value = common::parse_unsigned(text);
        const std::vector<int>& listed = options.cpus;
        if (!value || listed.empty() ||
            std::ranges::find(listed, static_cast<int>(std::min<std::uint64_t>(
                                          *value, INT32_MAX))) == listed.end()) {
            return std::unexpected("--detail must be one of the CPUs measured" +
                                   (listed.empty() ? std::string(" (give --cpus)")
                                                   : " (" + common::cpu_list_text(listed) + ")") +
                                   ", not " + common::in_quotes(text));
        }
        options.detail = static_cast<int>(*value);
    }
    return {};
}

// Each option given, in the table's order, then what holds between them.
Parsed apply_options(const std::vector<Given>& given, const Context& context, Options& options) {
    if (auto ok = exclusive_options(given); !ok) return ok;
    for (std::size_t i = 0; i < kOptionRows.size(); ++i) {
        if (given[i].option->count() == 0) continue;
        if (auto ok = kOptionRows[i].apply(given[i].text, context, options); !ok) return ok;
    }
    if (auto ok = chosen_cpus(given, context, options); !ok) return ok;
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
    std::vector<Given> given(kOptionRows.size());
    declare_options(app, given);
    bool version = false;
    app.add_flag("--version", version, "Print the version and exit");
    auto help = parse_arguments(app, args, "--help");
    if (!help) return std::unexpected(help.error());
    if (std::optional<std::string>& text = *help; text) {
        result.text = std::move(text);
        return result;
    }
    if (version) {
        result.text = "tickprobe " + std::string(common::kVersion) + "\n";
        return result;
    }
    if (auto ok = apply_options(given, {allowed}, result.options); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = report_fits(result.options); !ok) {
        return std::unexpected(ok.error());
    }
    return result;
}

}  // namespace tickprobe
