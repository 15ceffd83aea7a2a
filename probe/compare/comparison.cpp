#include "probe/compare/comparison.hpp"

#include "common/numfmt.hpp"
#include "probe/units.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

namespace tickprobe {

namespace {

// A figure on its way to a judgement: its stretch values in each run, or
// the sampling-noise test of reports without stretches.
struct Candidate {
    ComparedFigure figure;
    std::optional<std::pair<std::vector<double>, std::vector<double>>> stretches;
    std::optional<Change> sampling;  // the old test's word, lower or higher as the figure says
    std::size_t cpu = 0;             // index into the comparison's CPUs
    // The least change that counts, beside the factor: for a tail
    // percentile, the cost of one clock read (the gap p50).
    double least_step = 0.0;
};

using Column = std::vector<double>;

// A cause's lost time must change by this much too, 10 µs a second (0.001% of
// the CPU), for a change to count: the small causes of a quiet CPU come and go.
constexpr double kCauseFloorNsPerS = 10'000.0;
constexpr double kMaxFactor = 3.0;

ComparedFigure figure(std::string name, Unit unit, double old_value, double new_value,
                      bool lower_is_better) {
    ComparedFigure f;
    f.figure = std::move(name);
    f.unit = unit;
    f.old_value = old_value;
    f.new_value = new_value;
    f.lower_is_better = lower_is_better;
    return f;
}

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

// Whether `b` lies beyond the practical factor from `a`, in the direction
// that `worse` names; for a share where higher is better, on its complement.
bool beyond(double a, double b, bool lower_is_better, double factor) {
    if (!lower_is_better) {
        a = 1.0 - a;
        b = 1.0 - b;
    }
    return b > a * factor || a > b * factor;
}

class Builder {
public:
    Builder(Comparison& c, const CompareSettings& settings) : c_(c), settings_(settings) {}

    void add(ComparedFigure figure, std::optional<Column> old_values,
             std::optional<Column> new_values, std::optional<Change> sampling,
             double least_step = 0.0) {
        Candidate candidate{std::move(figure), std::nullopt, sampling, c_.cpus.size() - 1,
                            least_step};
        if (old_values && new_values) {
            candidate.stretches = std::pair{std::move(*old_values), std::move(*new_values)};
        }
        candidates_.push_back(std::move(candidate));
    }

    // Judges every figure at once, so that the correction covers them all.
    void judge() {
        std::vector<double> p;
        std::vector<std::size_t> tested;
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            Candidate& c = candidates_[i];
            if (!c.stretches) continue;
            const auto& [a, b] = *c.stretches;
            if (a.size() < kMinStretches || b.size() < kMinStretches) {
                c.figure.why = "fewer than " + std::to_string(kMinStretches) +
                               " stretches with enough values in a run";
                continue;
            }
            p.push_back(rank_test(a, b));
            tested.push_back(i);
        }
        c_.judged = p.size();
        const std::vector<bool> rejected = holm(p, settings_.level);
        std::vector<bool> apart(candidates_.size(), false);
        for (std::size_t k = 0; k < tested.size(); ++k) apart[tested[k]] = rejected[k];
        for (std::size_t i = 0; i < candidates_.size(); ++i) {
            Candidate& c = candidates_[i];
            ComparedFigure& f = c.figure;
            const bool tested_here = std::ranges::find(tested, i) != tested.end();
            if (tested_here) {
                f.basis = Basis::stretches;
                f.word = apart[i] ? direction(f, c.least_step) : Change::same;
            } else if (c.sampling && !c.stretches) {
                f.basis = Basis::sampling;
                f.word = *c.sampling == Change::same ? Change::same : direction(f, c.least_step);
            } else {
                f.basis = Basis::none;
                f.word = Change::not_judged;
                if (f.why.empty()) f.why = "no stretch values in a run";
            }
            c_.cpus[c.cpu].figures.push_back(std::move(f));
        }
    }

private:
    // Better or worse as the numbers go, where the change reaches the practical factor.
    [[nodiscard]] Change direction(const ComparedFigure& f, double least_step) const {
        // A max is one value, the most changeable: it counts from a factor of 3 at least.
        const double factor = f.figure.ends_with(" max")
                                  ? std::max(settings_.min_change, kMaxFactor)
                                  : settings_.min_change;
        if (!beyond(f.old_value, f.new_value, f.lower_is_better, factor)) {
            return Change::same;
        }
        if (f.unit == Unit::ns_per_s && std::abs(f.new_value - f.old_value) < kCauseFloorNsPerS) {
            return Change::same;
        }
        if (std::abs(f.new_value - f.old_value) <= least_step) {
            return Change::same;
        }
        const bool larger = f.new_value > f.old_value;
        return larger == f.lower_is_better ? Change::worse : Change::better;
    }

    Comparison& c_;
    const CompareSettings& settings_;
    std::vector<Candidate> candidates_;
};

// The quantiles and the max of one phase. A tail percentile must also move
// by more than `read_ns`, the cost of one clock read: a tail at the clock's
// floor that moves by one step of it is no change of the host.
void distribution_figures(Builder& out, const char* what, const DistributionFigures& a,
                          const DistributionFigures& b, bool tails, double read_ns) {
    struct Quantile {
        const char* name;
        std::uint64_t old_ns;
        std::uint64_t new_ns;
        double q;
    };
    std::vector<Quantile> qs{{"p50", a.p50_ns, b.p50_ns, 0.5}, {"p99", a.p99_ns, b.p99_ns, 0.99}};
    if (tails) {
        qs.push_back({"p99.9", a.p99_9_ns, b.p99_9_ns, 0.999});
        qs.push_back({"p99.99", a.p99_99_ns, b.p99_99_ns, 0.9999});
    }
    for (const Quantile& q : qs) {
        out.add(figure(std::string(what) + " " + q.name, Unit::ns, static_cast<double>(q.old_ns),
                       static_cast<double>(q.new_ns), true),
                quantiles(a, q.q), quantiles(b, q.q), compare_quantiles(a, b, q.q),
                q.q > 0.5 ? read_ns : 0.0);
    }
    // The max against the other run's stretch maxima, never on its own.
    out.add(figure(std::string(what) + " max", Unit::ns, static_cast<double>(a.max_ns),
                   static_cast<double>(b.max_ns), true),
            maxima(a), maxima(b), std::nullopt);
}

}  // namespace

std::string_view unit_suffix(Unit unit) {
    switch (unit) {
        case Unit::ns: return "ns";
        case Unit::per_million: return "per_million";
        case Unit::share: return "share";
        case Unit::ns_per_s: return "ns_per_s";
        case Unit::met: return "met";
    }
    return "met";
}

std::string_view basis_name(Basis basis) {
    switch (basis) {
        case Basis::stretches: return "stretches";
        case Basis::sampling: return "sampling noise only";
        case Basis::none: return "none";
    }
    return "none";
}

bool Comparison::worse() const {
    return std::ranges::any_of(cpus, [](const ComparedCpu& cpu) {
        return std::ranges::any_of(cpu.figures,
                                   [](const ComparedFigure& f) { return f.word == Change::worse; });
    });
}

Comparison compare_runs(const RunFigures& a, const RunFigures& b, const CompareSettings& settings) {
    Comparison c;
    c.settings = settings;
    const auto differ = [&](const std::string& what, const std::string& x, const std::string& y) {
        if (x != y)
            c.differences.push_back(what + " changed: " + (x.empty() ? "unknown" : x) + " → " +
                                    (y.empty() ? "unknown" : y));
    };
    differ("host", a.hostname, b.hostname);
    differ("kernel", a.kernel, b.kernel);
    differ("CPU model", a.cpu_model, b.cpu_model);
    differ("hypervisor", a.hypervisor, b.hypervisor);
    // Stretches judge a figure stretch by stretch, whatever the runs' lengths.
    const bool stretched = a.schema_version >= 5 && b.schema_version >= 5;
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
    if (a.interrupted)
        c.differences.emplace_back("the old run was interrupted: its figures are partial");
    if (b.interrupted)
        c.differences.emplace_back("the new run was interrupted: its figures are partial");
    if (a.paused > 0)
        c.differences.emplace_back("the old run was paused: its figures hold the pauses");
    if (b.paused > 0)
        c.differences.emplace_back("the new run was paused: its figures hold the pauses");
    // The new run's CPUs by number, so that matching them is linear.
    std::unordered_map<int, const CpuFigures*> new_cpus;
    for (const CpuFigures& y : b.cpus) new_cpus.emplace(y.cpu, &y);
    Builder out(c, settings);
    for (const CpuFigures& x : a.cpus) {
        const auto found = new_cpus.find(x.cpu);
        if (found == new_cpus.end()) {
            c.only_old.push_back(x.cpu);
            continue;
        }
        const CpuFigures& y = *found->second;
        c.cpus.push_back({x.cpu, {}});
        const auto read_ns = static_cast<double>(std::max(x.gaps.p50_ns, y.gaps.p50_ns));
        distribution_figures(out, "gap", x.gaps, y.gaps, true, read_ns);
        const auto rate = [&](const char* name, bool ten) {
            const std::uint64_t old_count = ten ? x.gaps.above_10us : x.gaps.above_1us;
            const std::uint64_t new_count = ten ? y.gaps.above_10us : y.gaps.above_1us;
            out.add(figure(name, Unit::per_million, per_million(old_count, x.gaps.count),
                           per_million(new_count, y.gaps.count), true),
                    rates(x.gaps, ten), rates(y.gaps, ten),
                    compare_rates(old_count, x.gaps.count, new_count, y.gaps.count));
        };
        rate("gaps above 1 µs", false);
        rate("gaps above 10 µs", true);
        distribution_figures(out, "wake-up", x.wakeups, y.wakeups, false, read_ns);
        if (x.stability && y.stability) {
            const StabilityFigures& s = *x.stability;
            const StabilityFigures& t = *y.stability;
            out.add(figure("stability", Unit::share, s.share, t.share, false), pass_shares(x.gaps),
                    pass_shares(y.gaps), compare_intervals(s.low, s.high, t.low, t.high));
        }
        // Each cause's lost time per second of the gap phase, by its key.
        std::vector<std::string> keys;
        keys.reserve(x.causes.size() + y.causes.size());
        for (const CauseFigure& cause : x.causes) keys.push_back(cause.name);
        for (const CauseFigure& cause : y.causes) {
            if (std::ranges::find(keys, cause.name) == keys.end()) keys.push_back(cause.name);
        }
        const auto per_second = [](const std::optional<CauseFigure>& cause, const CpuFigures& f) {
            if (!cause || !cause->ns || f.gaps.duration_ns == 0) return 0.0;
            return static_cast<double>(*cause->ns) * 1e9 / static_cast<double>(f.gaps.duration_ns);
        };
        const auto stretch_values = [](const std::optional<CauseFigure>& cause,
                                       const CpuFigures& f) -> std::optional<Column> {
            const auto& s = f.gaps.stretches;
            if (!s || s->width_ns == 0) return std::nullopt;
            Column out(s->count.size(), 0.0);  // a cause absent from a run lost nothing there
            if (cause && cause->stretch_ns) {
                if (cause->stretch_ns->size() != out.size()) return std::nullopt;
                for (std::size_t i = 0; i < out.size(); ++i) {
                    out[i] = static_cast<double>((*cause->stretch_ns)[i]) * 1e9 /
                             static_cast<double>(s->width_ns);
                }
            } else if (cause) {
                return std::nullopt;  // counted: no stretch values
            }
            return out;
        };
        for (const std::string& key : keys) {
            const auto find = [&](const CpuFigures& f) -> std::optional<CauseFigure> {
                const auto it = std::ranges::find(f.causes, key, &CauseFigure::name);
                return it == f.causes.end() ? std::nullopt : std::optional(*it);
            };
            const std::optional<CauseFigure> p = find(x);
            const std::optional<CauseFigure> q = find(y);
            out.add(
                figure("cause " + key, Unit::ns_per_s, per_second(p, x), per_second(q, y), true),
                stretch_values(p, x), stretch_values(q, y), std::nullopt);
        }
        // Rules are shown, not judged: the figures behind them are.
        for (const auto& [id, old_ok] : x.rules) {
            const auto rule = std::ranges::find(y.rules, id, &std::pair<std::string, bool>::first);
            if (rule == y.rules.end()) continue;
            ComparedFigure f = figure("rule " + id, Unit::met, old_ok ? 1.0 : 0.0,
                                      rule->second ? 1.0 : 0.0, false);
            f.why = "a rule is judged by the figures behind it";
            out.add(std::move(f), std::nullopt, std::nullopt, std::nullopt);
        }
    }
    out.judge();
    std::unordered_map<int, bool> old_cpus;
    for (const CpuFigures& x : a.cpus) old_cpus.emplace(x.cpu, true);
    for (const CpuFigures& y : b.cpus) {
        if (!old_cpus.contains(y.cpu)) c.only_new.push_back(y.cpu);
    }
    return c;
}

}  // namespace tickprobe
