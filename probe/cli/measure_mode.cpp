#include "probe/cli/measure_mode.hpp"

#include "common/atomic_file.hpp"
#include "common/standard_output.hpp"
#include "common/system_io.hpp"
#include "probe/base/units.hpp"
#include "probe/cli/command_line.hpp"
#include "probe/cli/metrics_lock.hpp"
#include "probe/cli/mode.hpp"
#include "probe/judge/cpu_run.hpp"
#include "probe/judge/summary.hpp"
#include "probe/judge/verdict.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/pm_qos.hpp"
#include "probe/measure/stop.hpp"
#include "probe/record/finished_run.hpp"
#include "probe/record/report_reader.hpp"
#include "probe/record/report_schema.hpp"
#include "probe/report/console_report.hpp"
#include "probe/report/heatmap_svg.hpp"
#include "probe/report/histfile.hpp"
#include "probe/report/html_report.hpp"
#include "probe/report/json_report.hpp"
#include "probe/report/prometheus_report.hpp"
#include "probe/report/svg_report.hpp"
#include "probe/run/run.hpp"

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
#include <sys/mman.h>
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

// Writes the outputs the options ask for, each atomically, the metrics
// alone or every other (`metrics`); a failed one does not keep the others
// from being written. The errors, one per failure.
std::vector<common::Error> write_outputs(const Options& options, const FinishedRun& run,
                                         const PreviousTotals& totals,
                                         std::ostream& standard_output, bool metrics) {
    std::vector<std::pair<std::string, std::string>> files;  // path and content
    std::vector<common::Error> failures;
    nlohmann::json document;  // the report, which the page too is drawn from
    std::string json;
    if (!metrics && (options.json_path || options.html_path)) {
        document = report_document(run);
        json = render_json_report(document);
        // Refused before measuring where the options tell; a report larger
        // than its estimate is still written, and said to be unreadable.
        if (options.json_path && json.size() > kLargestReport) {
            failures.emplace_back("the report " + *options.json_path + " is " +
                                  std::to_string((json.size() + (1U << 20U) - 1) >> 20U) +
                                  " MiB, more than the " + std::to_string(kLargestReport >> 20U) +
                                  " MiB that compare and render read: it is written, but give a "
                                  "report fewer runs or CPUs");
        }
    }
    std::vector<SvgFile> pictures;
    if (!metrics && options.svg_dir) {
        std::error_code error;
        std::filesystem::create_directories(*options.svg_dir, error);
        if (error) {
            failures.emplace_back("cannot make " + *options.svg_dir, error.value());
        } else {
            const CpuRun& shown = run.cpus.at(run.detail);
            pictures = render_svg_files(run.facts, shown.measured, shown.summary, run.limits);
            for (SvgFile& map : render_heatmap_files(run.facts, run.cpus)) {
                pictures.push_back(std::move(map));
            }
        }
    }
    std::optional<std::size_t> json_file;  // where the report goes among `files`
    for (const OutputFile& file : output_files(options)) {
        if ((file.output == Output::prometheus) != metrics) continue;
        switch (file.output) {
            case Output::json:
                // Its text comes last, moved rather than copied, as the page reads it.
                json_file = files.size();
                files.emplace_back(file.path, std::string());
                break;
            case Output::prometheus:
                files.emplace_back(
                    file.path, render_prometheus(run, totals,
                                                 options.prometheus_cpus ? MetricsDetail::cpu
                                                                         : MetricsDetail::host));
                break;
            case Output::html: {
                // Drawn from the run as its saved report reads back, so that
                // `render` of the report gives the same page.
                const auto saved = read_saved_report(document, "the run's report");
                if (saved) {
                    files.emplace_back(file.path, render_html_page(saved->run));
                } else {
                    failures.push_back(
                        common::prefixed("cannot draw " + file.path + ": ", saved.error()));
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
    if (json_file) files[*json_file].second = std::move(json);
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

// What the run of `plan` needs to lock, with `progress` drawn or not.
LockNeed lock_need(const Options& options, const RunPlan& plan, bool progress) {
    const std::size_t cpus = plan.cpus.size();
    const bool traced = plan.tracing.dir.has_value();
    // The measuring threads beside this one, the cross-CPU phase's partner,
    // the trace reader and the progress line.
    const std::size_t threads = (cpus - 1) + 1 + (traced ? 1 : 0) + (progress ? 1 : 0);
    LockNeed need{memory_to_lock(threads, cpus, traced),
                  "the stacks of its " + std::to_string(threads) +
                      (threads == 1 ? " thread" : " threads") + " and the buffers of " +
                      std::to_string(cpus) + (cpus == 1 ? " CPU" : " CPUs") +
                      (traced ? ", traced" : "")};
    // The runs of --repeat before the last are kept until the report is written.
    if (options.repeat > 1) {
        need.bytes += (options.repeat - 1) * cpus *
                      kept_run_bytes(traced, options.histfile_path ? options.histogram_us : 0);
        need.what += ", and what the earlier of its runs keep";
    }
    return need;
}

// The real-time policy's set-up, or locked memory, before any thread starts.
std::expected<void, common::Error> prepare_process(const Options& options, const LockNeed& need) {
    if (options.rt) return prepare_realtime(options.policy, need);
    if (options.lock_memory) return lock_memory(need, "--mlock");
    return {};
}

// What the options ask to measure. Tracing may need a mount namespace of
// its own, which only a process without threads can make: before the
// progress line starts one.
RunPlan plan_of(const Options& options, const std::vector<int>& allowed) {
    const std::vector<int> cpus =
        options.cpus.empty() ? std::vector<int>{current_cpu()} : options.cpus;
    return {cpus,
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
}

// The metrics of a finished run: the file's earlier totals read, added to
// and replaced under its lock, so that two runs at once both count. A stop
// signal ends the wait for another run's lock, and the metrics are not
// written. `path` is the options' metrics file.
std::vector<common::Error> write_metrics(const Options& options, const std::string& path,
                                         const FinishedRun& run, std::ostream& console,
                                         std::ostream& standard_output) {
    std::optional<TotalsLock> lock;
    if (path != "-") {
        auto held = lock_totals(path, kTotalsLockBound, [] { return stop_requested(); });
        if (!held) return {held.error()};
        lock.emplace(std::move(*held));
    }
    const PreviousTotals totals = previous_totals(path);
    console << totals_note(path == "-" ? "standard output" : path, totals) << '\n';
    return write_outputs(options, run, totals, standard_output, true);
}

// The outputs of a finished run, every other before the metrics, whose
// lock may keep it waiting for another run; and the run's status.
Outcome write_run(const Options& options, const FinishedRun& run, std::ostream& console,
                  std::ostream& standard_output) {
    // A run stopped at its break found what it was told to look for: status 1.
    Outcome outcome{run.all_met && !run.facts.stopped_at ? 0 : 1,
                    write_outputs(options, run, fresh_totals(""), standard_output, false)};
    if (options.prometheus_path) {
        for (common::Error& error :
             write_metrics(options, *options.prometheus_path, run, console, standard_output)) {
            outcome.errors.push_back(std::move(error));
        }
    }
    if (!outcome.errors.empty()) outcome.status = 2;
    if (run.facts.stop_signal != 0) {
        outcome.status = 128 + run.facts.stop_signal;
    } else if (const int late = stop_signal(); late != 0) {
        // It came after measuring: the run is whole, and so is each output
        // that was written.
        console << "Interrupted by " << signal_name(late)
                << " after measuring, while the report was written: the run "
                << (outcome.errors.empty() ? "and each output are whole"
                                           : "is whole, and each output but those named below")
                << '\n';
        outcome.status = 128 + late;
    }
    return outcome;
}

// The runs of --repeat, back to back, until the last or a stop: the one a
// stop cut short is kept, as a run alone keeps it.
std::expected<std::vector<Measurement>, common::Error> make_runs(const Options& options,
                                                                 const RunPlan& plan,
                                                                 const std::vector<int>& allowed,
                                                                 ProgressLine& progress) {
    std::vector<Measurement> made;
    // The first is made whatever came: a stop before it leaves it empty, as it says.
    for (unsigned k = 1; k <= options.repeat && (k == 1 || !stop_requested()); ++k) {
        if (options.repeat > 1) {
            progress.set_run("run " + std::to_string(k) + " of " + std::to_string(options.repeat));
        }
        // Held through the wake-up phase only (run_probe releases it there).
        std::optional<PmQosHold> pm_qos;
        if (options.pm_qos_us) {
            auto held = hold_cpu_latency(*options.pm_qos_us, options.pm_qos_option);
            if (!held) return std::unexpected(held.error());
            pm_qos.emplace(std::move(*held));
        }
        auto measured = run_probe(plan, allowed, progress, std::move(pm_qos),
                                  made.empty() ? nullptr : &made.front());
        if (!measured) return std::unexpected(measured.error());
        made.push_back(std::move(*measured));
    }
    return made;
}

// Measures, summarises, judges, prints the report to `console` and writes
// the files. The status is the verdict's, or 128 + the signal that stopped
// the run, or 2 when an output failed.
Outcome measure(const Options& options, const std::vector<int>& allowed, std::ostream& console,
                bool console_is_terminal, std::ostream& standard_output) {
    // First, so that a signal during the set-up already stops the run.
    install_stop_handlers();
    const RunPlan plan = plan_of(options, allowed);
    const bool drawn = ::isatty(2) == 1 && !options.no_progress;
    if (auto ready = prepare_process(options, lock_need(options, plan, drawn)); !ready) {
        return {2, {ready.error()}};
    }
    const Terminal terminal = terminal_conventions();
    ProgressLine progress(drawn, terminal.escapes, plan.helpers,
                          helper_period(plan.helpers, plan.cpus, std::chrono::milliseconds(200)));
    auto made = make_runs(options, plan, allowed, progress);
    // The lock served the measuring: the report is made unlocked, so that
    // however large it is, RLIMIT_MEMLOCK never fails it after measuring.
    if (options.rt || options.lock_memory) ::munlockall();
    if (!made) return {2, {made.error()}};
    restart_calls_on_stop_signals();
    const FinishedRun run = finish_runs(std::move(*made), options.repeat, stop_signal(),
                                        options.limits, options.detail, options.housekeeping);
    const ConsoleStyle style{console_is_terminal && terminal.colour, options.quiet};
    print_run_report(console, run, style, options.all_rows);
    return write_run(options, run, console, standard_output);
}

}  // namespace

int run_measuring(const std::vector<std::string>& args, const std::vector<int>& allowed,
                  common::StandardOutput& standard_output) {
    const auto command_line = parse_command_line(args, allowed);
    if (!command_line) return fail(command_line.error());
    if (const std::optional<std::string>& text = command_line->text; text) {
        return print_text(*text, standard_output);
    }
    const Options& options = command_line->options;
    // A closed standard output is known before anything is measured.
    if (standard_output.error() != 0) {
        return fail({"cannot write standard output", standard_output.error()});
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
            outcome.errors.emplace_back("cannot write standard error", error);
            outcome.status = 2;
        }
    }
    if (const int error = standard_output.finish(); error != 0) {
        outcome.errors.emplace_back("cannot write standard output", error);
        outcome.status = 2;
    }
    for (const common::Error& error : outcome.errors) {
        fail(error);
    }
    return outcome.status;
}

}  // namespace tickprobe
