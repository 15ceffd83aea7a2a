#include "probe/compare/figures.hpp"

#include "common/numfmt.hpp"
#include "probe/base/units.hpp"
#include "probe/record/report_schema.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tickprobe {

namespace {

// Whether `b` lies beyond the practical factor from `a`, in the direction
// that `worse` names; for a share where higher is better, on its complement.
bool beyond(double a, double b, bool lower_is_better, double factor) {
    if (!lower_is_better) {
        a = 1.0 - a;
        b = 1.0 - b;
    }
    return b > a * factor || a > b * factor;
}

// Better or worse as the numbers go, where the change reaches the size its
// kind needs: the factor (3 at least for a max, one value, the most

}  // namespace

ComparedFigure figure(std::string name, Unit unit, double old_value, double new_value,
                      bool lower_is_better, FigureKind kind) {
    ComparedFigure f;
    f.figure = std::move(name);
    f.unit = unit;
    f.old_value = old_value;
    f.new_value = new_value;
    f.lower_is_better = lower_is_better;
    f.kind = kind;
    return f;
}

std::optional<Column> quantiles(const DistributionFigures& d, double q) {
    return per_stretch(d.stretches, [q](const StretchFigures& s, std::size_t i) {
        return stretch_quantile(s.buckets[i], s.bounds_ns, q);
    });
}

std::optional<Column> maxima(const DistributionFigures& d) {
    return per_stretch(d.stretches, [](const StretchFigures& s, std::size_t i) {
        return s.count[i] == 0 ? std::nullopt : std::optional(static_cast<double>(s.max_ns[i]));
    });
}

std::optional<Column> rates(const DistributionFigures& d, bool ten) {
    return per_stretch(d.stretches, [ten](const StretchFigures& s, std::size_t i) {
        if (s.count[i] == 0) return std::optional<double>();
        const auto above = static_cast<double>(ten ? s.above_10us[i] : s.above_1us[i]);
        return std::optional(above * 1e6 / static_cast<double>(s.count[i]));
    });
}

std::optional<Column> pass_shares(const DistributionFigures& d) {
    return per_stretch(d.stretches, [](const StretchFigures& s, std::size_t i) {
        if (s.windows.size() <= i || s.windows[i] == 0) return std::optional<double>();
        return std::optional(1.0 - static_cast<double>(s.windows_failed[i]) /
                                       static_cast<double>(s.windows[i]));
    });
}

double per_million(std::uint64_t count, std::uint64_t total) {
    return total == 0 ? 0.0 : static_cast<double>(count) * 1e6 / static_cast<double>(total);
}

// changeable), 10 µs a second for a cause, more than `least_step` for a tail.
Change direction(const ComparedFigure& f, double min_change, double least_step) {
    const double factor = f.kind == FigureKind::max ? std::max(min_change, kMaxFactor) : min_change;
    if (!beyond(f.old_value, f.new_value, f.lower_is_better, factor)) {
        return Change::same;
    }
    if (f.kind == FigureKind::cause && std::abs(f.new_value - f.old_value) < kCauseFloorNsPerS) {
        return Change::same;
    }
    if (std::abs(f.new_value - f.old_value) <= least_step) {
        return Change::same;
    }
    const bool larger = f.new_value > f.old_value;
    return larger == f.lower_is_better ? Change::worse : Change::better;
}

// A cause's lost time per second of the gap phase: 0 where it is absent.
double cause_per_second(const std::optional<CauseFigure>& cause, const CpuFigures& f) {
    if (!cause || !cause->ns || f.gaps.duration_ns == 0) return 0.0;
    return static_cast<double>(*cause->ns) * 1e9 / static_cast<double>(f.gaps.duration_ns);
}

// The same stretch by stretch; none where the run has no stretches or the
// cause was counted, not traced.
std::optional<Column> cause_stretches(const std::optional<CauseFigure>& cause,
                                      const CpuFigures& f) {
    const auto& s = f.gaps.stretches;
    if (!s || s->width_ns == 0) return std::nullopt;
    Column out(s->count.size(), 0.0);  // a cause absent from a run lost nothing there
    if (!cause) return out;
    if (!cause->stretch_ns || cause->stretch_ns->size() != out.size()) return std::nullopt;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] =
            static_cast<double>((*cause->stretch_ns)[i]) * 1e9 / static_cast<double>(s->width_ns);
    }
    return out;
}

// The keys of the causes of a CPU on either side, each once, in the order seen.
std::vector<std::string> cause_keys(const std::vector<const CpuFigures*>& seen) {
    std::vector<std::string> keys;
    for (const CpuFigures* f : seen) {
        for (const CauseFigure& cause : f->causes) {
            if (std::ranges::find(keys, cause.name) == keys.end()) keys.push_back(cause.name);
        }
    }
    return keys;
}

std::optional<CauseFigure> cause_of(const CpuFigures& f, const std::string& key) {
    const auto it = std::ranges::find(f.causes, key, &CauseFigure::name);
    return it == f.causes.end() ? std::nullopt : std::optional(*it);
}

// A rule met or not on each side, shown and never judged: the figures
// behind it are.
ComparedFigure rule_row(const std::string& id, bool old_met, bool new_met) {
    ComparedFigure f = figure("rule " + id, Unit::met, old_met ? 1.0 : 0.0, new_met ? 1.0 : 0.0,
                              false, FigureKind::rule);
    f.word = Change::not_judged;
    f.why = "a rule is judged by the figures behind it";
    return f;
}

// How the sides' runs differ besides their figures, listed first: their
// host, kernel and settings (of each side's first run), and any run of a
// side that was interrupted or paused.
std::vector<std::string> run_differences(const std::vector<RunFigures>& old_runs,
                                         const std::vector<RunFigures>& new_runs) {
    std::vector<std::string> out;
    const RunFigures& a = old_runs.front();
    const RunFigures& b = new_runs.front();
    const auto differ = [&](const std::string& what, const std::string& x, const std::string& y) {
        if (x != y)
            out.push_back(what + " changed: " + (x.empty() ? "unknown" : x) + " → " +
                          (y.empty() ? "unknown" : y));
    };
    differ("host", a.hostname, b.hostname);
    differ("kernel", a.kernel, b.kernel);
    differ("CPU model", a.cpu_model, b.cpu_model);
    differ("hypervisor", a.hypervisor, b.hypervisor);
    // Stretches judge a figure stretch by stretch, whatever the runs' lengths.
    const bool stretched =
        a.schema_version >= kStretchesVersion && b.schema_version >= kStretchesVersion;
    if (!stretched) {
        differ("duration", common::numfmt::plain(a.requested_s) + " s",
               common::numfmt::plain(b.requested_s) + " s");
    }
    differ("wake-up interval", format_duration(a.interval_ns), format_duration(b.interval_ns));
    differ("wake-ups under --rt", a.rt ? "yes" : "no", b.rt ? "yes" : "no");
    if (a.load_1min && b.load_1min && std::abs(*a.load_1min - *b.load_1min) >= 1.0) {
        differ("load average", common::numfmt::fixed(*a.load_1min, 2),
               common::numfmt::fixed(*b.load_1min, 2));
    }
    const bool one = old_runs.size() == 1 && new_runs.size() == 1;
    const auto what = [one](const char* side) {
        return one ? std::string("the ") + side + " run"
                   : std::string("a run of the ") + side + " side";
    };
    const std::pair<const char*, const std::vector<RunFigures>*> sides[] = {{"old", &old_runs},
                                                                            {"new", &new_runs}};
    for (const auto& [side, runs] : sides) {
        if (std::ranges::any_of(*runs, &RunFigures::interrupted)) {
            out.push_back(what(side) + " was interrupted: its figures are partial");
        }
    }
    for (const auto& [side, runs] : sides) {
        if (std::ranges::any_of(*runs, [](const RunFigures& r) { return r.paused > 0; })) {
            out.push_back(what(side) + " was paused: its figures hold the pauses");
        }
    }
    return out;
}

}  // namespace tickprobe
