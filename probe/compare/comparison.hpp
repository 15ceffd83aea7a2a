// `tickprobe compare OLD NEW`: two sets of runs set side by side, per CPU
// present in all of them, each figure as numbers with the direction that is
// better, and a judgement that agrees with them. The run is the unit: a
// figure is better or worse only when its run values differ between the
// sides beyond the spread between runs (Student's t on log values, corrected
// for the number of figures judged, Holm) and its mean changes beyond a
// practical factor. One run a side is judged within runs only, on request.
// Computed here; printed by report/compare_report.
#pragma once

#include "common/error.hpp"
#include "probe/compare/noise.hpp"
#include "probe/compare/run_figures.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

enum class Unit : std::uint8_t { ns, per_million, share, ns_per_s, met };
std::string_view unit_suffix(Unit unit);  // "ns", "per_million", "share", "ns_per_s", "met"

// How a figure was judged: on its values run by run, on the spread of one
// run's stretches, on the sampling noise of each run alone (reports older
// than stretches), or not.
enum class Basis : std::uint8_t { runs, stretches, sampling, none };
// "runs", "within runs", "sampling noise only", "none"
std::string_view basis_name(Basis basis);

// What a figure is, which sets the size a change must reach: a percentile
// (a tail must move by more than one clock read), a max (by a factor of 3),
// a rate, a share, a cause's time (by 10 µs a second), a rule (never judged).
enum class FigureKind : std::uint8_t { percentile, tail, max, rate, share, cause, rule };

struct ComparedFigure {
    std::string figure;  // "gap p99.99", "gaps above 10 µs", "stability", "cause kworker/3:*"
    Unit unit = Unit::ns;
    double old_value = 0.0;  // in `unit`; 1 or 0 for met
    double new_value = 0.0;
    bool lower_is_better = true;
    Change word = Change::same;
    Basis basis = Basis::none;
    std::string why;  // why it was not judged, where it was not
    FigureKind kind = FigureKind::percentile;
    // Judged on runs: each run's value, in `unit`, and the test's figures.
    std::vector<double> old_runs;
    std::vector<double> new_runs;
    std::optional<double> t;
    std::optional<double> df;
    std::optional<double> p;
    std::optional<double> threshold;  // the Holm threshold p was held to
};

struct ComparedCpu {
    int cpu = 0;
    std::vector<ComparedFigure> figures;
};

struct CompareSettings {
    double min_change = 1.25;  // the practical factor a change must reach
    // The chance of calling any figure of an unchanged pair changed: 0.05
    // on runs, 0.01 within runs.
    double level = 0.05;
    std::size_t min_runs = 3;  // a side with fewer runs is not judged
};

// The floor of each side's variance, in log units: (0.1)².
inline constexpr double kVarianceFloor = 0.01;

// How many stretches each run needs for a figure to be judged on them.
inline constexpr std::size_t kMinStretches = 10;

struct Comparison {
    // How the runs differ besides their figures, listed first: "kernel
    // changed: 6.1 → 6.18", "the new run was interrupted".
    std::vector<std::string> differences;
    // With several CPUs in common, the host's figures over them: the mean
    // of the CPUs' log values, for a max and the stability the worst CPU's.
    std::vector<ComparedFigure> host;
    std::vector<ComparedCpu> cpus;  // in both runs, in the old run's order
    std::vector<int> only_old;      // CPUs of one run alone
    std::vector<int> only_new;
    CompareSettings settings;
    std::size_t judged = 0;       // the figures tested, the host's and the CPUs'
    std::size_t judged_host = 0;  // of those, the host's
    std::size_t judged_same = 0;  // of those, the ones the same within noise
    // The CPU figures called better or worse, as (CPU, figure) indices:
    // worse first, each by the size of its change (the log of its factor).
    std::vector<std::pair<std::size_t, std::size_t>> changed;
    double host_level = 0.0;  // the host's family's level; 0 without one
    double cpu_level = 0.0;   // the CPUs' family's
    // The smallest factor each family's test could see with these runs (at
    // its first Holm threshold, the variance floor's spread); 0 untested.
    double host_factor = 0.0;
    double cpu_factor = 0.0;
    // Where the host's test cannot see a factor of 2, the runs a side that would; else 0.
    std::size_t runs_for_double = 0;
    // Where one CPU's test cannot see a factor of 3, the runs a side that would; else 0.
    std::size_t runs_for_triple = 0;
    std::size_t old_runs = 1;
    std::size_t new_runs = 1;
    Basis test = Basis::runs;           // runs, or stretches within runs
    std::vector<std::string> warnings;  // printed last
    std::string unjudged;               // why nothing was judged; empty when something was
    [[nodiscard]] bool worse() const;
    // 0 nothing worse, 1 something worse, 3 nothing judged (too few runs,
    // no CPU in common, no figure with values).
    [[nodiscard]] int status() const;
};

// What the sides hold of runs given more than once.
struct Copies {
    std::vector<std::string> warnings;  // each copy named, with the run it repeats
    bool same_runs = false;             // every run of the new side is one of the old side's
};

// Whether `a` and `b` are one run: of one host, started the same second, at
// the same place of a repeated report, with the same figures (each CPU's
// counts, duration, percentiles and max of each phase), so that two runs
// started in the same second stay two. A run without a start time is no copy.
bool same_run(const RunFigures& a, const RunFigures& b);

// Removes the copies of a run from each side, so that each run counts once:
// a run that repeats one before it on its side, and a run of the new side
// that is one of the old side's, each named in a warning. Where every run
// of the new side is one of the old side's, only the copies within each
// side go: there is nothing to compare.
Copies drop_copies(std::vector<RunFigures>& old_runs, std::vector<RunFigures>& new_runs);

// The runs of each side (old, then new), judged run by run. The runs of a
// side must be of one host and of the same CPUs; the error says why not.
[[nodiscard]] std::expected<Comparison, common::Error> compare_sides(
    const std::vector<RunFigures>& old_runs, const std::vector<RunFigures>& new_runs,
    const CompareSettings& settings = {});

// One run a side, judged within runs on their stretches (--within-runs).
Comparison compare_runs(const RunFigures& a, const RunFigures& b,
                        const CompareSettings& settings = {.level = 0.01});  // old, then new

}  // namespace tickprobe
