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
    if (options.json_path) {
        if (auto w =
                write_file_atomically(*options.json_path, render_json_report(results, verdict));
            !w) {
            return w;
        }
    }
    if (options.svg_dir) {
        for (const SvgFile& file : render_svg_files(results)) {
            const std::string path = (std::filesystem::path(*options.svg_dir) / file.name).string();
            if (auto w = write_file_atomically(path, file.content); !w) {
                return w;
            }
        }
    }
    if (options.prometheus_path) {
        if (auto w = write_file_atomically(*options.prometheus_path,
                                           render_prometheus(results, verdict));
            !w) {
            return w;
        }
    }
    return {};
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
    const Options& options = command_line->options;
    if (command_line->action != Action::measure) {
        console.stream() << command_line->text;
    } else {
        if (options.rt) {
            if (auto ready = prepare_realtime(); !ready) {
                return fail(diagnostic(ready.error()));
            }
        }
        const int cpu = options.cpu.value_or(current_cpu());
        ProgressLine progress(::isatty(2) == 1 && !options.no_progress, cpu);
        const auto results = run_probe(options, cpu, allowed, progress);
        if (!results) {
            return fail(diagnostic(results.error()));
        }
        const Verdict verdict = judge(*results);
        const ConsoleStyle style{::isatty(1) == 1 && std::getenv("NO_COLOR") == nullptr,
                                 options.quiet};
        print_console_report(console.stream(), *results, verdict, style);
        if (auto written = write_outputs(options, *results, verdict); !written) {
            static_cast<void>(console.finish());
            return fail(diagnostic(written.error()));
        }
        if (const int err = console.finish(); err != 0) {
            return fail(diagnostic(Error{"cannot write standard output", err}));
        }
        return verdict.ok ? 0 : 1;
    }
    if (const int err = console.finish(); err != 0) {
        return fail(diagnostic(Error{"cannot write standard output", err}));
    }
    return 0;
}
