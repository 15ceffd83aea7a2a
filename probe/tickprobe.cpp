// tickprobe: measures why this host can or cannot carry nanosecond ticks and
// gives a verdict with its causes.
#include "atomic_file.hpp"
#include "command_line.hpp"
#include "console_report.hpp"
#include "cpu.hpp"
#include "json_report.hpp"
#include "probe.hpp"
#include "prometheus_report.hpp"
#include "standard_output.hpp"
#include "svg_report.hpp"
#include "system_io.hpp"
#include "verdict.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Writes the files the options ask for, each atomically.
std::expected<void, Error> write_outputs(const Options& options, const ProbeResults& results,
                                         const Verdict& verdict) {
    std::vector<std::pair<std::string, std::string>> files;  // path and content
    if (options.json_path) {
        files.emplace_back(*options.json_path, render_json_report(results, verdict));
    }
    if (options.svg_dir) {
        for (SvgFile& file : render_svg_files(results)) {
            files.emplace_back((std::filesystem::path(*options.svg_dir) / file.name).string(),
                               std::move(file.content));
        }
    }
    if (options.prometheus_path) {
        files.emplace_back(*options.prometheus_path, render_prometheus(results, verdict));
    }
    for (const auto& [path, content] : files) {
        if (auto written = write_file_atomically(path, content); !written) {
            return written;
        }
    }
    return {};
}

// Measures, prints the report and writes the files; the exit status of the
// verdict, or the error that stopped it.
std::expected<int, Error> measure(const Options& options, const std::vector<int>& allowed,
                                  std::ostream& out) {
    if (options.rt) {
        if (auto ready = prepare_realtime(); !ready) {
            return std::unexpected(ready.error());
        }
    }
    const int cpu = options.cpu.value_or(current_cpu());
    ProgressLine progress(::isatty(2) == 1 && !options.no_progress, cpu);
    const auto results = run_probe(options, cpu, allowed, progress);
    if (!results) {
        return std::unexpected(results.error());
    }
    const Verdict verdict = judge(*results);
    const ConsoleStyle style{::isatty(1) == 1 && std::getenv("NO_COLOR") == nullptr, options.quiet};
    print_console_report(out, *results, verdict, style);
    if (auto written = write_outputs(options, *results, verdict); !written) {
        return std::unexpected(written.error());
    }
    return verdict.ok ? 0 : 1;
}

int fail(const std::string& line) {
    write_error_line("tickprobe: " + line);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    system_io::report_file_size_limit_as_error();
    StandardOutput console;
    const std::vector<int> allowed = allowed_cpus();
    const auto command_line =
        parse_command_line(std::vector<std::string>(argv + 1, argv + argc), allowed);
    if (!command_line) {
        return fail(command_line.error());
    }
    std::expected<int, Error> status = 0;
    if (command_line->action == Action::measure) {
        status = measure(command_line->options, allowed, console.stream());
    } else {
        console.stream() << command_line->text;
    }
    const int console_error = console.finish();
    if (!status) {
        return fail(diagnostic(status.error()));
    }
    if (console_error != 0) {
        return fail(diagnostic(Error{"cannot write standard output", console_error}));
    }
    return *status;
}
