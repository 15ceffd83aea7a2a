// `tickprobe compare OLD NEW`: two runs set side by side, per CPU present in
// both, each figure as numbers with the direction that is better, and a
// judgement that agrees with them. A figure is better or worse only when
// its stretch values differ between the runs beyond the host's own drift
// (a rank test, corrected for the number of figures judged) and the change
// is beyond a practical factor. Computed here; printed by
// report/compare_report.
#pragma once

#include "probe/compare/noise.hpp"
#include "probe/compare/report_reader.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

enum class Unit : std::uint8_t { ns, per_million, share, ns_per_s, met };
std::string_view unit_suffix(Unit unit);  // "ns", "per_million", "share", "ns_per_s", "met"

// How a figure was judged: on the spread of the runs' stretches, on the
// sampling noise of each run alone (reports older than stretches), or not.
enum class Basis : std::uint8_t { stretches, sampling, none };
std::string_view basis_name(Basis basis);  // "stretches", "sampling noise only", "none"

struct ComparedFigure {
    std::string figure;  // "gap p99.99", "gaps above 10 µs", "stability", "cause kworker/3:*"
    Unit unit = Unit::ns;
    double old_value = 0.0;  // in `unit`; 1 or 0 for met
    double new_value = 0.0;
    bool lower_is_better = true;
    Change word = Change::same;
    Basis basis = Basis::none;
    std::string why;  // why it was not judged, where it was not
};

struct ComparedCpu {
    int cpu = 0;
    std::vector<ComparedFigure> figures;
};

struct CompareSettings {
    double min_change = 1.25;  // the practical factor a change must reach
    double level = 0.01;       // the chance of calling any figure of an unchanged pair changed
};

// How many stretches each run needs for a figure to be judged on them.
inline constexpr std::size_t kMinStretches = 10;

struct Comparison {
    // How the runs differ besides their figures, listed first: "kernel
    // changed: 6.1 → 6.18", "the new run was interrupted".
    std::vector<std::string> differences;
    std::vector<ComparedCpu> cpus;  // in both runs, in the old run's order
    std::vector<int> only_old;      // CPUs of one run alone
    std::vector<int> only_new;
    CompareSettings settings;
    std::size_t judged = 0;  // the figures in the correction's family
    [[nodiscard]] bool worse() const;
};

Comparison compare_runs(const RunFigures& a, const RunFigures& b,
                        const CompareSettings& settings = {});  // old, then new

}  // namespace tickprobe
