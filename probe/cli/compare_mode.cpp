#include "probe/cli/compare_mode.hpp"

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/system_io.hpp"
#include "common/text.hpp"
#include "probe/base/units.hpp"
#include "probe/cli/mode.hpp"
#include "probe/cli/output_paths.hpp"
#include "probe/compare/comparison.hpp"
#include "probe/compare/run_figures.hpp"
#include "probe/record/report_file.hpp"
#include "probe/report/compare_report.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <tuple>
#include <variant>

#include <sys/stat.h>

namespace tickprobe {

namespace {

// `tickprobe compare OLD NEW [--json FILE]`: each side a report or a
// directory of reports; `-` for OLD or NEW reads standard input.
struct CompareOptions {
    std::string old_path;
    std::string new_path;
    std::optional<std::string> json_path;
    double min_change = 1.25;     // --min-change
    std::size_t min_runs = 3;     // --min-runs
    std::optional<double> level;  // --level; the test's own default without it
    bool within_runs = false;     // --within-runs
    bool all_rows = false;        // --all
    // --since and --until: how long before now the old side's runs begin and
    // end, the new side's runs coming after the end.
    std::optional<std::chrono::nanoseconds> since;
    std::optional<std::chrono::nanoseconds> until;
};

constexpr const char* kCompareFooter =
    "Each side is a report of tickprobe, or a directory whose *.json reports are\n"
    "that side's runs: of one host and of the same CPUs. The run is the unit: a\n"
    "copy of a run (its host, start, place and figures) counts once, and the same\n"
    "runs on both sides are no comparison (status 3). With several CPUs the host's\n"
    "figures come first: each run's mean of the CPUs' log values (of a max and the\n"
    "stability, the worst CPU's), tested as one family at four fifths of the\n"
    "level; each CPU's figures are tested at the other fifth, for a change on a\n"
    "few CPUs, and only those that changed are shown (--all shows every row). A\n"
    "figure is better or worse only when both hold:\n"
    "  its run values differ between the sides: Student's t-test on the log of\n"
    "    each run's value plus a floor (1 ns for times, 0.1 per million for rates,\n"
    "    0.001 of the failed share for the stability, 10 µs a second for a cause),\n"
    "    the sides' variance pooled and floored at (0.1)², a CPU's moderated by the\n"
    "    same figure's on the other CPUs, with Holm's correction within each\n"
    "    family, so that the level (--level, default 0.05) is the chance that\n"
    "    unchanged runs have any figure called changed;\n"
    "  the change of the runs' mean reaches a practical factor (--min-change,\n"
    "    default 1.25): new above old times the factor, or below it divided by it;\n"
    "    for the stability, on the share of windows that failed; for a max, a\n"
    "    factor of 3 at least; for a cause, a change of 10 µs a second at least; for\n"
    "    a percentile above the p50, a change of more than one clock read (the\n"
    "    larger gap p50).\n"
    "Lower is better for every latency, rate and cause (lost time per second of the\n"
    "gap phase, by its key without ids, the processes of one key summed), higher\n"
    "for the stability; the word always goes with the direction of the numbers.\n"
    "A side with fewer runs than --min-runs (default 3, at least 2) is not judged:\n"
    "each row shows its numbers and \"not judged\", a warning says how to make the\n"
    "runs, and the status is 3. --within-runs judges one run a side on its\n"
    "stretches instead (a rank test at 0.01), a quick look that cannot see the drift\n"
    "between runs. Rules are shown, not judged, as the figures behind them are.\n"
    "How the runs differ otherwise (host, kernel, an interrupted run, load) is\n"
    "listed first.\n"
    "\n"
    "Exit status: 0 when nothing is worse, 1 when anything is, 2 on a usage error\n"
    "or a file that cannot be read as a report, 3 when nothing could be judged (too\n"
    "few runs, no CPU in common).";

// The options, or the help text to print.
ModeLine<CompareOptions> parse_compare_line(const std::vector<std::string>& args) {
    CLI::App app{
        "Compares the runs of tickprobe before and after a change, figure by figure, per "
        "CPU present in both.",
        "tickprobe compare"};
    app.footer(kCompareFooter);
    CompareOptions options;
    std::string json_path;
    app.add_option("OLD", options.old_path,
                   "The earlier runs: a report, a directory of reports (- for standard input)")
        ->required();
    app.add_option("NEW", options.new_path,
                   "The later runs: a report, a directory of reports (- for standard input)")
        ->required();
    app.add_option("--json", json_path,
                   "Write the comparison as JSON to FILE (- for standard output)")
        ->type_name("FILE");
    std::string min_change;
    app.add_option("--min-change", min_change,
                   "The factor a change must reach to count, above 1 (default 1.25)")
        ->type_name("FACTOR");
    std::string min_runs;
    app.add_option("--min-runs", min_runs,
                   "The runs each side needs to be judged, 2 or more (default 3)")
        ->type_name("N");
    std::string level;
    app.add_option("--level", level,
                   "The chance that unchanged runs have any figure called changed, above 0 and "
                   "below 0.5 (default 0.05; 0.01 within runs)")
        ->type_name("P");
    std::string since;
    std::string until;
    app.add_option("--since", since,
                   "Of the old side, only the runs started since AGE ago (7d, 12h); needs --until")
        ->type_name("AGE");
    app.add_option("--until", until,
                   "The old side's runs started before AGE ago (1d), the new side's after it: "
                   "one history directory can be both sides")
        ->type_name("AGE");
    app.add_flag("--all", options.all_rows,
                 "Print every figure of every CPU, not only the host's and those that changed");
    app.add_flag("--within-runs", options.within_runs,
                 "Judge one run a side on its stretches: a quick look that cannot see the drift "
                 "between runs");
    auto help = parse_arguments(app, args, app.get_name() + " --help");
    if (!help) return std::unexpected(help.error());
    if (std::optional<std::string>& text = *help; text) return std::move(*text);
    if (options.old_path == "-" && options.new_path == "-") {
        return refused("compare: OLD and NEW cannot both be standard input (-)");
    }
    if (app.count("--min-change") > 0) {
        const auto factor = common::parse_double(min_change);
        if (!factor || !(*factor > 1.0) || *factor > 1000.0) {
            return refused("--min-change must be a factor above 1 and at most 1000, not " +
                           common::in_quotes(min_change));
        }
        options.min_change = *factor;
    }
    if (app.count("--min-runs") > 0) {
        const auto runs = common::parse_unsigned(min_runs);
        if (!runs || *runs < 2 || *runs > 1000) {
            return refused("--min-runs must be a whole number of runs from 2 to 1000, not " +
                           common::in_quotes(min_runs));
        }
        options.min_runs = *runs;
    }
    if (app.count("--level") > 0) {
        const auto p = common::parse_double(level);
        if (!p || !(*p > 0.0) || !(*p < 0.5)) {
            return refused("--level must be above 0 and below 0.5, not " +
                           common::in_quotes(level));
        }
        options.level = p;
    }
    if (app.count("--json") > 0) {
        if (json_path != "-") {
            if (auto ok = writable_file("--json", json_path); !ok)
                return std::unexpected(ok.error());
        }
        options.json_path = json_path;
    }
    for (const auto& [option, text, into] : {std::tuple{"--since", &since, &options.since},
                                             std::tuple{"--until", &until, &options.until}}) {
        if (app.count(option) == 0) continue;
        const auto ns = parse_time_ns(*text, 0.0);
        // A bare number would be no age at all: its unit is asked for.
        if (!ns || *ns <= 0 || std::isalpha(static_cast<unsigned char>(text->back())) == 0) {
            return refused(std::string(option) +
                           " must be an age with its unit (7d, 12h, 30m), not " +
                           common::in_quotes(*text));
        }
        *into = std::chrono::nanoseconds(static_cast<std::int64_t>(*ns));
    }
    if (options.since && !options.until) {
        return refused("--since needs --until: the old side's runs end where the new side's begin");
    }
    if (options.since && options.until && *options.since <= *options.until) {
        return refused("--since " + since + " must reach further back than --until " + until);
    }
    return options;
}

// The runs of one side of `compare`: those of the report at `path`, or of
// every *.json report of the directory `path`, in the order of their names.
std::expected<std::vector<RunFigures>, common::Error> read_side(const std::string& path) {
    std::vector<std::string> files{path};
    std::error_code error;
    if (path != "-" && std::filesystem::is_directory(path, error)) {
        files.clear();
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            if (entry.path().extension() != ".json") continue;
            // A link to nothing, or a loop of links, is named, not passed over.
            const std::string file = entry.path().string();
            struct stat info {};
            if (::stat(file.c_str(), &info) != 0) {
                return refused(file + ": " + common::system_io::describe_errno(errno));
            }
            if (S_ISREG(info.st_mode)) files.push_back(file);
        }
        if (error) return refused(path + ": " + error.message());
        std::ranges::sort(files);
        if (files.empty()) return refused(path + ": a directory without *.json reports");
    }
    std::vector<RunFigures> runs;
    for (const std::string& file : files) {
        auto text = read_report_file(file);
        if (!text) return std::unexpected(text.error());
        auto read = read_report_runs(*text, file == "-" ? "standard input" : file);
        if (!read) return std::unexpected(read.error());
        for (RunFigures& run : *read) runs.push_back(std::move(run));
    }
    return runs;
}

// The runs of each side within --since and --until: the old side's started
// from `since` ago to before `until` ago, the new side's at `until` ago or
// after, by their start (RFC 3339 in UTC, which sorts as time does).
std::expected<void, common::Error> keep_ranges(const CompareOptions& options,
                                               std::vector<std::vector<RunFigures>>& sides) {
    if (!options.until) return {};
    const auto now = std::chrono::system_clock::now();
    const auto ago = [&](std::chrono::nanoseconds age) {
        return common::rfc3339_utc(now - std::chrono::duration_cast<std::chrono::seconds>(age));
    };
    const std::string until = ago(*options.until);
    const std::string since = options.since ? ago(*options.since) : std::string();
    std::erase_if(sides[0], [&](const RunFigures& run) {
        return run.started_at.empty() || run.started_at >= until || run.started_at < since;
    });
    std::erase_if(sides[1], [&](const RunFigures& run) {
        return run.started_at.empty() || run.started_at < until;
    });
    for (std::size_t side = 0; side < 2; ++side) {
        if (sides[side].empty()) {
            std::string range;
            if (side == 0 && !since.empty()) range = "from " + since + " ";
            range.append(side == 0 ? "before " : "at ").append(until);
            if (side == 1) range.append(" or after");
            return refused("compare: no run of " +
                           (side == 0 ? options.old_path : options.new_path) + " started " + range);
        }
    }
    return {};
}

int compare_reports(const CompareOptions& options, common::StandardOutput& standard_output) {
    if (same_stream(options.old_path, options.new_path)) {
        return fail(
            {"compare: OLD and NEW name the same pipe or device, which can be read only "
             "once; give one of them a file",
             0});
    }
    std::vector<std::vector<RunFigures>> sides;
    for (const std::string& path : {options.old_path, options.new_path}) {
        auto side = read_side(path);
        if (!side) return fail(side.error());
        sides.push_back(std::move(*side));
    }
    if (auto kept = keep_ranges(options, sides); !kept) return fail(kept.error());
    const Copies copies = drop_copies(sides[0], sides[1]);
    Comparison comparison;
    if (options.within_runs) {
        if (sides[0].size() != 1 || sides[1].size() != 1) {
            return fail({"compare: --within-runs judges one run a side, not " +
                             std::to_string(sides[0].size()) + " and " +
                             std::to_string(sides[1].size()),
                         0});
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
    comparison.warnings.insert(comparison.warnings.begin(), copies.warnings.begin(),
                               copies.warnings.end());
    if (copies.same_runs) comparison.unjudged = "the same runs on both sides";
    const auto shown = [](const std::string& path) {
        return path == "-" ? std::string("standard input") : path;
    };
    return print_with_json(
        standard_output, options.json_path, comparison.status(),
        [&](std::ostream& console) {
            print_comparison(console, comparison, shown(options.old_path), shown(options.new_path),
                             options.all_rows);
        },
        [&] {
            return render_comparison_json(comparison, shown(options.old_path),
                                          shown(options.new_path));
        });
}

}  // namespace

int run_compare(const std::vector<std::string>& args, const std::vector<int>& /*allowed*/,
                common::StandardOutput& standard_output) {
    return run_mode(parse_compare_line(args), standard_output, [&](const CompareOptions& options) {
        return compare_reports(options, standard_output);
    });
}

}  // namespace tickprobe
