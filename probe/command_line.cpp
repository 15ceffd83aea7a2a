#include "command_line.hpp"

#include "system_io.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>

#include <unistd.h>

namespace {

constexpr double kMinDuration = 0.1;
constexpr double kMaxDuration = 86400.0;  // 24 h

std::optional<double> to_double(const std::string& text) {
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
        !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> to_unsigned(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The quotes keep an empty or space-padded argument visible in an error message.
std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// A whole number from 1 to `highest`, or the message that says why not.
std::expected<std::uint64_t, std::string> positive(const std::string& option,
                                                   const std::string& text, std::uint64_t highest,
                                                   const std::string& unit) {
    const auto value = to_unsigned(text);
    if (!value || *value == 0 || *value > highest) {
        return std::unexpected(option + " must be a whole number of " + unit + " from 1 to " +
                               std::to_string(highest) + ", not " + in_quotes(text));
    }
    return *value;
}

std::string cpu_list(const std::vector<int>& cpus) {
    std::string out;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        out += (out.empty() ? "" : ",") + std::to_string(cpus[i]);
        if (j > i) out += "-" + std::to_string(cpus[j]);
        i = j;
    }
    return out;
}

std::expected<int, std::string> allowed_cpu(const std::string& option, const std::string& text,
                                            const std::vector<int>& allowed) {
    const auto value = to_unsigned(text);
    if (!value) {
        return std::unexpected(option + " must be a CPU number, not " + in_quotes(text));
    }
    if (!std::ranges::binary_search(allowed,
                                    static_cast<int>(std::min<std::uint64_t>(*value, INT32_MAX)))) {
        return std::unexpected(option + ": CPU " + text +
                               " does not exist or this process may not run on it (allowed: " +
                               cpu_list(allowed) + ")");
    }
    return static_cast<int>(*value);
}

constexpr const char* kFooter = R"(The verdict's rules, each met or not:
  vdso             clock reads go through the vDSO
  warp             no cross-CPU warp was seen, or the phase was skipped
  sub_microsecond  at least 50% of single clock reads take under 1000 ns
  sleep_1ms        every sampled 1 ms sleep measured within 0.5 to 2 ms
  stability        the chance that 10000 timed calls all stay within 10 µs is at least 99%
  max_gap          p99.99 gap at most --max-gap NS (only when given)
  max_wakeup       p99 wake-up latency at most --max-wakeup NS (only when given)

Exit status: 0 when every rule is met, 1 when one is not, 2 on a usage or
system error (after one line "tickprobe: ..." on standard error).)";

}  // namespace

std::string_view tool_version() { return "1.0.0"; }

std::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args,
                                                           const std::vector<int>& allowed) {
    CLI::App app{
        "Measures why this host can or cannot carry nanosecond ticks: clock read cost, "
        "gap and wake-up distributions, cross-CPU monotonicity and interference, and "
        "gives a verdict with causes.",
        "tickprobe"};
    app.footer(kFooter);
    app.get_formatter()->column_width(28);
    std::string duration;
    std::string cpu;
    std::string interval;
    std::string warp_cpus;
    std::string max_gap;
    std::string max_wakeup;
    CommandLine result;
    Options& options = result.options;
    app.add_option("--duration", duration,
                   "Total seconds of the gap, wake-up and cross-CPU phases, 0.1 to 86400 "
                   "(default 10)")
        ->type_name("SECONDS");
    app.add_option("--cpu", cpu, "CPU to measure on (default: the one the process starts on)")
        ->type_name("N");
    app.add_option("--interval", interval, "Period of the wake-up phase in µs (default 1000)")
        ->type_name("US");
    app.add_flag("--rt", options.rt,
                 "Run the wake-up phase under SCHED_FIFO priority 90 with memory locked");
    app.add_option("--warp-cpus", warp_cpus,
                   "The two CPUs of the cross-CPU phase (default: the measured one and the next)")
        ->type_name("A,B");
    app.add_option("--max-gap", max_gap, "Add the rule: p99.99 gap at most NS")->type_name("NS");
    app.add_option("--max-wakeup", max_wakeup, "Add the rule: p99 wake-up latency at most NS")
        ->type_name("NS");
    app.add_flag("--quiet", options.quiet, "Print the verdict lines only");
    app.add_flag("--no-progress", options.no_progress, "No progress line on standard error");
    std::string json_path;
    std::string svg_dir;
    std::string prometheus_path;
    app.add_option("--json", json_path, "Write the whole run as JSON to FILE")->type_name("FILE");
    app.add_option("--svg", svg_dir, "Write gaps.svg and wakeups.svg, the histograms, into DIR")
        ->type_name("DIR");
    app.add_option("--prometheus", prometheus_path,
                   "Write the metrics for the node exporter's textfile collector to FILE, "
                   "whose name ends in .prom")
        ->type_name("FILE");
    bool version = false;
    app.add_flag("--version", version, "Print the version and exit");

    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them backwards
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        result.action = Action::help;
        result.text = app.help();
        return result;
    } catch (const CLI::ParseError& e) {
        return std::unexpected(std::string(e.what()) + " (see --help)");
    }
    if (version) {
        result.action = Action::version;
        result.text = "tickprobe " + std::string(tool_version()) + "\n";
        return result;
    }
    if (app.count("--duration") > 0) {
        const auto value = to_double(duration);
        if (!value || *value < kMinDuration || *value > kMaxDuration) {
            return std::unexpected(
                "--duration must be a number of seconds from 0.1 to 86400 "
                "(24 h), not " +
                in_quotes(duration));
        }
        options.duration_s = *value;
    }
    if (app.count("--cpu") > 0) {
        const auto value = allowed_cpu("--cpu", cpu, allowed);
        if (!value) return std::unexpected(value.error());
        options.cpu = *value;
    }
    if (app.count("--interval") > 0) {
        const auto value = positive("--interval", interval, 1'000'000, "microseconds");
        if (!value) return std::unexpected(value.error());
        options.interval_us = *value;
    }
    if (app.count("--warp-cpus") > 0) {
        const auto comma = warp_cpus.find(',');
        if (comma == std::string::npos) {
            return std::unexpected("--warp-cpus must be two CPUs as A,B, not " +
                                   in_quotes(warp_cpus));
        }
        const auto a = allowed_cpu("--warp-cpus", warp_cpus.substr(0, comma), allowed);
        if (!a) return std::unexpected(a.error());
        const auto b = allowed_cpu("--warp-cpus", warp_cpus.substr(comma + 1), allowed);
        if (!b) return std::unexpected(b.error());
        if (*a == *b) {
            return std::unexpected("--warp-cpus names CPU " + std::to_string(*a) +
                                   " twice; give two different CPUs");
        }
        options.warp_cpus = std::pair{*a, *b};
    }
    if (app.count("--max-gap") > 0) {
        const auto value = positive("--max-gap", max_gap, 10'000'000'000, "nanoseconds");
        if (!value) return std::unexpected(value.error());
        options.max_gap_ns = *value;
    }
    if (app.count("--max-wakeup") > 0) {
        const auto value = positive("--max-wakeup", max_wakeup, 10'000'000'000, "nanoseconds");
        if (!value) return std::unexpected(value.error());
        options.max_wakeup_ns = *value;
    }
    const auto directory_of = [](const std::string& path) {
        const std::filesystem::path parent = std::filesystem::path(path).parent_path();
        return parent.empty() ? std::filesystem::path(".") : parent;
    };
    // Where the files go is checked before anything is measured.
    const auto writable_directory =
        [](const std::string& option,
           const std::filesystem::path& dir) -> std::expected<void, std::string> {
        std::error_code error;
        if (!std::filesystem::is_directory(dir, error)) {
            return std::unexpected(option + ": " + dir.string() + " is not a directory");
        }
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            return std::unexpected(option + ": cannot write into " + dir.string() + ": " +
                                   system_io::describe_errno(errno));
        }
        return {};
    };
    if (app.count("--json") > 0) {
        if (auto ok = writable_directory("--json", directory_of(json_path)); !ok) {
            return std::unexpected(ok.error());
        }
        options.json_path = json_path;
    }
    if (app.count("--svg") > 0) {
        if (auto ok = writable_directory("--svg", svg_dir); !ok) {
            return std::unexpected(ok.error());
        }
        options.svg_dir = svg_dir;
    }
    if (app.count("--prometheus") > 0) {
        if (!prometheus_path.ends_with(".prom") ||
            std::filesystem::path(prometheus_path).filename() == ".prom") {
            return std::unexpected(
                "--prometheus: the file name must end in .prom, as the node "
                "exporter reads only those, not " +
                in_quotes(prometheus_path));
        }
        if (auto ok = writable_directory("--prometheus", directory_of(prometheus_path)); !ok) {
            return std::unexpected(ok.error());
        }
        options.prometheus_path = prometheus_path;
    }
    return result;
}
