// tickprobe: measures why this host can or cannot carry nanosecond ticks and
// gives a verdict with its causes.
#include "common/atomic_file.hpp"
#include "common/standard_output.hpp"
#include "common/system_io.hpp"
#include "probe/command_line.hpp"
#include "probe/compare/comparison.hpp"
#include "probe/cpu_run.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/pm_qos.hpp"
#include "probe/measure/stop.hpp"
#include "probe/report/compare_report.hpp"
#include "probe/report/console_report.hpp"
#include "probe/report/heatmap_svg.hpp"
#include "probe/report/histfile.hpp"
#include "probe/report/html_report.hpp"
#include "probe/report/json_report.hpp"
#include "probe/report/prometheus_report.hpp"
#include "probe/report/svg_report.hpp"
#include "probe/report_schema.hpp"
#include "probe/run.hpp"
#include "probe/summary.hpp"
#include "probe/units.hpp"
#include "probe/verdict.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tickprobe {

namespace {

// The running totals of the metrics file that a run replaces, or why they
// start afresh.
PreviousTotals previous_totals(const std::string& path) {
    if (path == "-") return fresh_totals("they go to standard output, with no earlier file");
    std::error_code error;
    // The file the run replaces: a link is replaced, not followed, so its
    // target's totals are not this file's.
    const auto status = std::filesystem::symlink_status(path, error);
    if (!std::filesystem::exists(status)) return fresh_totals("there is no earlier file");
    if (std::filesystem::is_symlink(status)) {
        return fresh_totals("it is a symbolic link, which the run replaces with its own file");
    }
    if (!std::filesystem::is_regular_file(status)) {
        return fresh_totals("it is no regular file with earlier totals");
    }
    if (std::filesystem::file_size(path, error) > (std::size_t{16} << 20U)) {
        return fresh_totals("the earlier file is larger than 16 MiB");
    }
    const auto text = common::system_io::read_text_file(path);
    if (!text) {
        return fresh_totals("the earlier file cannot be read: " +
                            common::system_io::describe_errno(text.error()));
    }
    return read_previous_totals(*text, std::chrono::system_clock::now());
}

// How long a run waits for another that is writing the same metrics file.
constexpr std::chrono::seconds kTotalsLockBound{30};

// The terminal's conventions: TERM=dumb, or no TERM at all, takes no escape
// sequence; NO_COLOR takes no colour when it is set and not empty.
struct Terminal {
    bool escapes;
    bool colour;
};

Terminal terminal_conventions() {
    const char* term = std::getenv("TERM");
    const char* no_colour = std::getenv("NO_COLOR");
    const bool escapes = term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
    return {escapes, escapes && (no_colour == nullptr || *no_colour == '\0')};
}

// Writes every output the options ask for, each atomically; a failed one
// does not keep the others from being written. The errors, one per failure.
std::vector<common::Error> write_outputs(const Options& options, const FinishedRun& run,
                                         const PreviousTotals& totals,
                                         std::ostream& standard_output) {
    std::vector<std::pair<std::string, std::string>> files;  // path and content
    std::vector<common::Error> failures;
    std::string json;
    if (options.json_path || options.html_path) {
        json = render_json_report(report_document(run));
    }
    std::vector<SvgFile> pictures;
    if (options.svg_dir) {
        std::error_code error;
        std::filesystem::create_directories(*options.svg_dir, error);
        if (error) {
            failures.push_back({"cannot make " + *options.svg_dir, error.value()});
        } else {
            const CpuRun& shown = run.cpus.at(run.detail);
            pictures = render_svg_files(run.facts, shown.measured, shown.summary, run.limits);
            for (SvgFile& map : render_heatmap_files(run.facts, run.cpus)) {
                pictures.push_back(std::move(map));
            }
        }
    }
    for (const OutputFile& file : output_files(options)) {
        switch (file.output) {
            case Output::json: files.emplace_back(file.path, json); break;
            case Output::prometheus:
                files.emplace_back(file.path, render_prometheus(run, totals));
                break;
            case Output::html: {
                // Drawn from the document as saved, so that `render` of it gives the same page.
                auto page = render_html_report(nlohmann::json::parse(json));
                if (page) {
                    files.emplace_back(file.path, std::move(*page));
                } else {
                    failures.push_back({"cannot draw " + file.path + ": " + page.error(), 0});
                }
                break;
            }
            case Output::histogram: files.emplace_back(file.path, render_histfile(run.cpus)); break;
            case Output::gap_histogram:
                files.emplace_back(file.path, render_gap_histfile(run.cpus));
                break;
            case Output::svg: {
                const auto picture = std::ranges::find(pictures, file.picture, &SvgFile::name);
                if (picture != pictures.end()) files.emplace_back(file.path, picture->content);
                break;
            }
        }
    }
    for (const auto& [path, content] : files) {
        if (path == "-") {
            standard_output << content;
        } else if (auto written = common::write_file_atomically(path, content); !written) {
            failures.push_back(written.error());
        }
    }
    return failures;
}

// What a measuring run ends with: its exit status, and the errors to print.
struct Outcome {
    int status = 0;
    std::vector<common::Error> errors;
};

// Measures, summarises, judges, prints the report to `console` and writes
// the files. The status is the verdict's, or 128 + the signal that stopped
// the run, or 2 when an output failed.
Outcome measure(const Options& options, const std::vector<int>& allowed, std::ostream& console,
                bool console_is_terminal, std::ostream& standard_output) {
    // First, so that a signal during the set-up already stops the run.
    install_stop_handlers();
    // A thread for each measured CPU, the trace reader, the progress line
    // and the warp phase's two.
    const std::size_t threads = (options.cpus.empty() ? 1 : options.cpus.size()) + 4;
    if (options.rt) {
        if (auto ready = prepare_realtime(options.policy, threads); !ready) {
            return {2, {ready.error()}};
        }
    } else if (options.lock_memory) {
        if (auto locked = lock_memory(threads, "--mlock"); !locked) {
            return {2, {locked.error()}};
        }
    }
    // Tracing may need a mount namespace of its own, which only a process
    // without threads can make: before the progress line starts one.
    const std::vector<int> cpus =
        options.cpus.empty() ? std::vector<int>{current_cpu()} : options.cpus;
    const RunPlan plan{cpus,
                       options.duration_s,
                       options.interval_us,
                       options.rt,
                       options.warp_cpus,
                       options.no_trace ? TracingAccess{std::nullopt, "--no-trace was given", false}
                                        : open_tracing_access(),
                       options.policy,
                       options.pm_qos_us,
                       helper_cpus(allowed, cpus),
                       options.break_ns,
                       options.histfile_path ? options.histogram_us : 0};
    const Terminal terminal = terminal_conventions();
    ProgressLine progress(::isatty(2) == 1 && !options.no_progress, terminal.escapes, plan.helpers,
                          helper_period(plan.helpers, plan.cpus, std::chrono::milliseconds(200)));
    // Held through the wake-up phase only (run_probe releases it there).
    std::optional<PmQosHold> pm_qos;
    if (options.pm_qos_us) {
        auto held = hold_cpu_latency(*options.pm_qos_us);
        if (!held) return {2, {held.error()}};
        pm_qos.emplace(std::move(*held));
    }
    auto measured = run_probe(plan, allowed, progress, std::move(pm_qos));
    if (!measured) {
        return {2, {measured.error()}};
    }
    restart_calls_on_stop_signals();
    const FinishedRun run =
        finish_run(std::move(*measured), options.limits, options.detail, options.housekeeping);
    const ConsoleStyle style{console_is_terminal && terminal.colour, options.quiet};
    print_run_report(console, run, style, options.all_rows);
    // Reading the earlier totals, adding to them and replacing the file is
    // one step under the file's lock, so that two runs at once both count.
    std::vector<common::Error> unwritten;
    std::optional<TotalsLock> lock;
    Options writing = options;
    if (options.prometheus_path && *options.prometheus_path != "-") {
        auto held = lock_totals(*options.prometheus_path, kTotalsLockBound);
        if (held) {
            lock.emplace(std::move(*held));
        } else {
            unwritten.push_back(held.error());
            writing.prometheus_path.reset();
        }
    }
    const PreviousTotals totals =
        writing.prometheus_path ? previous_totals(*writing.prometheus_path) : fresh_totals("");
    if (writing.prometheus_path) {
        console << totals_note(*writing.prometheus_path == "-" ? "standard output"
                                                               : *writing.prometheus_path,
                               totals)
                << '\n';
    }
    // A run stopped at its break found what it was told to look for: status 1.
    Outcome outcome{run.all_met && !run.facts.stopped_at ? 0 : 1,
                    write_outputs(writing, run, totals, standard_output)};
    lock.reset();
    outcome.errors.insert(outcome.errors.begin(), unwritten.begin(), unwritten.end());
    if (run.facts.stop_signal != 0) {
        outcome.status = 128 + run.facts.stop_signal;
    } else if (const int late = stop_signal(); late != 0) {
        // It came after measuring: the run is whole, and so is each output.
        console << "Interrupted by " << signal_name(late)
                << " after measuring, while the report was written: the run and each output "
                   "are whole\n";
        outcome.status = 128 + late;
    }
    if (!outcome.errors.empty()) {
        outcome.status = 2;
    }
    return outcome;
}

int fail(const std::string& line) {
    common::write_error_line("tickprobe: " + line);
    return 2;
}

// The runs of one side of `compare`: the report at `path`, or every
// *.json report of the directory `path`, in the order of their names.
std::expected<std::vector<RunFigures>, std::string> read_side(const std::string& path) {
    std::vector<std::string> files{path};
    std::error_code error;
    if (path != "-" && std::filesystem::is_directory(path, error)) {
        files.clear();
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            if (entry.path().extension() == ".json" && entry.is_regular_file(error)) {
                files.push_back(entry.path().string());
            }
        }
        if (error) return std::unexpected(path + ": " + error.message());
        std::ranges::sort(files);
        if (files.empty()) return std::unexpected(path + ": a directory without *.json reports");
    }
    std::vector<RunFigures> runs;
    for (const std::string& file : files) {
        auto text = read_report_file(file);
        if (!text) return std::unexpected(text.error());
        auto run = read_report(*text, file == "-" ? "standard input" : file);
        if (!run) return std::unexpected(run.error());
        runs.push_back(std::move(*run));
    }
    return runs;
}

// `tickprobe compare`: 0 when nothing is worse, 1 when anything is, 2 on an
// error, 3 when nothing could be judged.
int compare_reports(const CompareOptions& options, common::StandardOutput& standard_output) {
    if (same_stream(options.old_path, options.new_path)) {
        return fail(
            "compare: OLD and NEW name the same pipe or device, which can be read only "
            "once; give one of them a file");
    }
    std::vector<std::vector<RunFigures>> sides;
    for (const std::string& path : {options.old_path, options.new_path}) {
        auto side = read_side(path);
        if (!side) return fail(side.error());
        sides.push_back(std::move(*side));
    }
    Comparison comparison;
    if (options.within_runs) {
        if (sides[0].size() != 1 || sides[1].size() != 1) {
            return fail("compare: --within-runs judges one run a side, not " +
                        std::to_string(sides[0].size()) + " and " +
                        std::to_string(sides[1].size()));
        }
        comparison = compare_runs(sides[0][0], sides[1][0],
                                  CompareSettings{.min_change = options.min_change,
                                                  .level = options.level.value_or(0.01)});
    } else {
        auto compared = compare_sides(sides[0], sides[1],
                                      CompareSettings{.min_change = options.min_change,
                                                      .level = options.level.value_or(0.05),
                                                      .min_runs = options.min_runs});
        if (!compared) return fail(compared.error());
        comparison = std::move(*compared);
    }
    const auto shown = [](const std::string& path) {
        return path == "-" ? std::string("standard input") : path;
    };
    const bool json_out = options.json_path && *options.json_path == "-";
    std::optional<common::StandardOutput> standard_error;
    if (json_out) standard_error.emplace(2);
    std::ostream& console = json_out ? standard_error->stream() : standard_output.stream();
    print_comparison(console, comparison, shown(options.old_path), shown(options.new_path));
    int status = comparison.status();
    if (options.json_path) {
        const std::string doc =
            render_comparison_json(comparison, shown(options.old_path), shown(options.new_path));
        if (json_out) {
            standard_output.stream() << doc;
        } else if (auto written = common::write_file_atomically(*options.json_path, doc);
                   !written) {
            fail(common::diagnostic(written.error()));
            status = 2;
        }
    }
    if (standard_error) {
        if (const int error = standard_error->finish(); error != 0) {
            status = fail(common::diagnostic(common::Error{"cannot write standard error", error}));
        }
    }
    if (const int error = standard_output.finish(); error != 0) {
        return fail(common::diagnostic(common::Error{"cannot write standard output", error}));
    }
    return status;
}

// `tickprobe render`: 0 when the page is written, 2 on an error.
int render_report(const RenderOptions& options, common::StandardOutput& standard_output) {
    const std::string name = options.report_path == "-" ? "standard input" : options.report_path;
    auto text = read_report_file(options.report_path);
    if (!text) return fail(text.error());
    // The reader of compare, with its bounds on size, nesting, types and
    // versions, then what the page needs besides.
    const auto figures = read_report(*text, name);
    if (!figures) return fail(figures.error());
    if (figures->schema_version < kOldestDrawnVersion) {
        return fail(name + ": a report of schema version " +
                    std::to_string(figures->schema_version) + "; render draws versions " +
                    std::to_string(kOldestDrawnVersion) + " to " +
                    std::to_string(kJsonSchemaVersion) + " only: measure again with --html");
    }
    const nlohmann::json report = nlohmann::json::parse(*text, nullptr, false);
    auto page = render_html_report(report);
    if (!page) return fail(name + ": " + page.error());
    if (options.html_path == "-") {
        standard_output.stream() << *page;
    } else if (auto written = common::write_file_atomically(options.html_path, *page); !written) {
        return fail(common::diagnostic(written.error()));
    }
    if (const int error = standard_output.finish(); error != 0) {
        return fail(common::diagnostic(common::Error{"cannot write standard output", error}));
    }
    return 0;
}

}  // namespace

// The whole program: its exit status.
int run_tickprobe(const std::vector<std::string>& args) {
    common::system_io::report_file_size_limit_as_error();
    common::StandardOutput standard_output;
    const std::vector<int> allowed = allowed_cpus();
    const auto command_line = parse_command_line(args, allowed);
    if (!command_line) {
        return fail(command_line.error());
    }
    if (command_line->action == Action::compare) {
        return compare_reports(command_line->compare, standard_output);
    }
    if (command_line->action == Action::render) {
        return render_report(command_line->render, standard_output);
    }
    if (command_line->action != Action::measure) {
        standard_output.stream() << command_line->text;
        if (const int error = standard_output.finish(); error != 0) {
            return fail(common::diagnostic(common::Error{"cannot write standard output", error}));
        }
        return 0;
    }
    const Options& options = command_line->options;
    // A closed standard output is known before anything is measured.
    if (standard_output.error() != 0) {
        return fail(common::diagnostic(
            common::Error{"cannot write standard output", standard_output.error()}));
    }
    // With an output on standard output, the console report goes to standard error.
    const bool console_on_stderr = std::ranges::any_of(
        output_files(options), [](const OutputFile& file) { return file.path == "-"; });
    std::optional<common::StandardOutput> standard_error;
    if (console_on_stderr) standard_error.emplace(2);
    std::ostream& console = console_on_stderr ? standard_error->stream() : standard_output.stream();
    Outcome outcome = measure(options, allowed, console, ::isatty(console_on_stderr ? 2 : 1) == 1,
                              standard_output.stream());
    // The console report lost on a full or closed standard error is an
    // error too, though its line may reach no one: the status says it.
    if (standard_error) {
        if (const int error = standard_error->finish(); error != 0) {
            outcome.errors.push_back(common::Error{"cannot write standard error", error});
            outcome.status = 2;
        }
    }
    if (const int error = standard_output.finish(); error != 0) {
        outcome.errors.push_back(common::Error{"cannot write standard output", error});
        outcome.status = 2;
    }
    for (const common::Error& error : outcome.errors) {
        fail(common::diagnostic(error));
    }
    return outcome.status;
}

}  // namespace tickprobe

int main(int argc, char** argv) {
    tickprobe::install_terminate_handler();
    try {
        return tickprobe::run_tickprobe(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        // Unwound: the tracing instance is gone with its session.
        common::write_error_line("tickprobe: out of memory (see ulimit -v)");
        return 2;
    }
}
