// What both of compare's judgements share: a figure's values stretch by
// stretch, the direction its change takes, the rows shown beside the judged
// ones, and how the sides' runs differ besides their figures.
#pragma once

#include "probe/compare/comparison.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tickprobe {

using Column = std::vector<double>;

// A cause's lost time must change by this much too, 10 µs a second (0.001% of
// the CPU), for a change to count: the small causes of a quiet CPU come and go.
inline constexpr double kCauseFloorNsPerS = 10'000.0;
inline constexpr double kMaxFactor = 3.0;

ComparedFigure figure(std::string name, Unit unit, double old_value, double new_value,
                      bool lower_is_better, FigureKind kind);

// The values of a figure stretch by stretch; nothing without stretches.
template <class Value>
std::optional<Column> per_stretch(const std::optional<StretchFigures>& s, Value value) {
    if (!s) return std::nullopt;
    Column out;
    for (std::size_t i = 0; i < s->count.size(); ++i) {
        if (const std::optional<double> v = value(*s, i)) out.push_back(*v);
    }
    return out;
}

// A figure's values in each stretch of a phase: a quantile, the max, the
// rate above 1 µs (or 10 µs), the share of windows that passed.
std::optional<Column> quantiles(const DistributionFigures& d, double q);
std::optional<Column> maxima(const DistributionFigures& d);
std::optional<Column> rates(const DistributionFigures& d, bool ten);
std::optional<Column> pass_shares(const DistributionFigures& d);

double per_million(std::uint64_t count, std::uint64_t total);

// Better or worse as the numbers go, where the change reaches the size its
// kind needs: the factor (3 at least for a max, one value, the most
// changeable), 10 µs a second for a cause, more than `least_step` for a tail.
Change direction(const ComparedFigure& f, double min_change, double least_step);

// A cause's lost time per second of the gap phase: 0 where it is absent.
double cause_per_second(const std::optional<CauseFigure>& cause, const CpuFigures& f);

// The same stretch by stretch; none where the run has no stretches or the
// cause was counted, not traced.
std::optional<Column> cause_stretches(const std::optional<CauseFigure>& cause, const CpuFigures& f);

// The keys of the causes of a CPU on either side, each once, in the order seen.
std::vector<std::string> cause_keys(const std::vector<const CpuFigures*>& seen);

std::optional<CauseFigure> cause_of(const CpuFigures& f, const std::string& key);

// A rule met or not on each side, shown and never judged: the figures
// behind it are.
ComparedFigure rule_row(const std::string& id, bool old_met, bool new_met);

// How the sides' runs differ besides their figures, listed first: their
// host, kernel and settings (of each side's first run), and any run of a
// side that was interrupted or paused.
std::vector<std::string> run_differences(const std::vector<RunFigures>& old_runs,
                                         const std::vector<RunFigures>& new_runs);

}  // namespace tickprobe
