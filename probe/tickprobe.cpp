// tickprobe: measures why this host can or cannot carry nanosecond ticks and
// gives a verdict with its causes.
#include "command_line.hpp"
#include "console_report.hpp"
#include "cpu.hpp"
#include "probe.hpp"
#include "standard_output.hpp"
#include "system_io.hpp"
#include "verdict.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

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
