// tickprobe: measures why this host can or cannot carry nanosecond ticks and
// gives a verdict with its causes.
#include "common/atomic_file.hpp"
#include "common/standard_output.hpp"
#include "common/system_io.hpp"
#include "probe/command_line.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/report/console_report.hpp"
#include "probe/report/json_report.hpp"
#include "probe/report/prometheus_report.hpp"
#include "probe/report/svg_report.hpp"
#include "probe/run.hpp"
#include "probe/summary.hpp"
#include "probe/verdict.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace tickprobe {

namespace {

// The finished figures of a run, as every output takes them.
struct Finished {
    const ProbeResults& results;
    const Summary& summary;
    const Verdict& verdict;
};

// Writes the files the options ask for, each atomically.
std::expected<void, common::Error> write_outputs(const Options& options, const Finished& run) {
    std::vector<std::pair<std::string, std::string>> files;  // path and content
    if (options.json_path) {
        files.emplace_back(*options.json_path,
                           render_json_report(run.results, run.summary, run.verdict));
    }
    if (options.svg_dir) {
        for (SvgFile& file : render_svg_files(run.results, run.summary, run.verdict)) {
            files.emplace_back((std::filesystem::path(*options.svg_dir) / file.name).string(),
                               std::move(file.content));
        }
    }
    if (options.prometheus_path) {
        files.emplace_back(*options.prometheus_path,
                           render_prometheus(run.results, run.summary, run.verdict));
    }
    for (const auto& [path, content] : files) {
        if (auto written = common::write_file_atomically(path, content); !written) {
            return written;
        }
    }
    return {};
}

// Measures, summarises, judges, prints the report and writes the files; the
// exit status of the verdict, or the error that stopped it.
std::expected<int, common::Error> measure(const Options& options, const std::vector<int>& allowed,
                                          std::ostream& out) {
    if (options.rt) {
        if (auto ready = prepare_realtime(); !ready) {
            return std::unexpected(ready.error());
        }
    }
    const RunPlan plan{options.cpu.value_or(current_cpu()), options.duration_s, options.interval_us,
                       options.rt, options.warp_cpus};
    ProgressLine progress(::isatty(2) == 1 && !options.no_progress, plan.cpu);
    const auto results = run_probe(plan, allowed, progress);
    if (!results) {
        return std::unexpected(results.error());
    }
    const Summary summary = summarize(*results);
    const Verdict verdict = judge(*results, summary, options.limits);
    const ConsoleStyle style{::isatty(1) == 1 && std::getenv("NO_COLOR") == nullptr, options.quiet};
    print_console_report(out, *results, summary, verdict, style);
    if (auto written = write_outputs(options, {*results, summary, verdict}); !written) {
        return std::unexpected(written.error());
    }
    return verdict.ok ? 0 : 1;
}

int fail(const std::string& line) {
    common::write_error_line("tickprobe: " + line);
    return 2;
}

}  // namespace

// The whole program: its exit status.
int run_tickprobe(const std::vector<std::string>& args) {
    common::system_io::report_file_size_limit_as_error();
    common::StandardOutput console;
    const std::vector<int> allowed = allowed_cpus();
    const auto command_line = parse_command_line(args, allowed);
    if (!command_line) {
        return fail(command_line.error());
    }
    std::expected<int, common::Error> status = 0;
    if (command_line->action == Action::measure) {
        status = measure(command_line->options, allowed, console.stream());
    } else {
        console.stream() << command_line->text;
    }
    const int console_error = console.finish();
    if (!status) {
        return fail(common::diagnostic(status.error()));
    }
    if (console_error != 0) {
        return fail(
            common::diagnostic(common::Error{"cannot write standard output", console_error}));
    }
    return *status;
}

}  // namespace tickprobe

int main(int argc, char** argv) {
    return tickprobe::run_tickprobe(std::vector<std::string>(argv + 1, argv + argc));
}
