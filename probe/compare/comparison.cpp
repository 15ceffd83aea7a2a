#include "probe/compare/comparison.hpp"

#include "common/error.hpp"
#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/base/units.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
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

// Better or worse as the numbers go, where the change reaches the size its
// kind needs: the factor (3 at least for a max, one value, the most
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
                f.word = apart[i] ? direction(f, settings_.min_change, c.least_step) : Change::same;
            } else if (c.sampling && !c.stretches) {
                f.basis = Basis::sampling;
                f.word = *c.sampling == Change::same
                             ? Change::same
                             : direction(f, settings_.min_change, c.least_step);
            } else {
                f.basis = Basis::none;
                f.word = Change::not_judged;
                if (f.why.empty()) f.why = "no stretch values in a run";
            }
            c_.cpus[c.cpu].figures.push_back(std::move(f));
        }
    }

private:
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
                       static_cast<double>(q.new_ns), true,
                       q.q > 0.5 ? FigureKind::tail : FigureKind::percentile),
                quantiles(a, q.q), quantiles(b, q.q), compare_quantiles(a, b, q.q),
                q.q > 0.5 ? read_ns : 0.0);
    }
    // The max against the other run's stretch maxima, never on its own.
    out.add(figure(std::string(what) + " max", Unit::ns, static_cast<double>(a.max_ns),
                   static_cast<double>(b.max_ns), true, FigureKind::max),
            maxima(a), maxima(b), std::nullopt);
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
        case Basis::runs: return "runs";
        case Basis::stretches: return "within runs";
        case Basis::sampling: return "sampling noise only";
        case Basis::none: return "none";
    }
    return "none";
}

bool Comparison::worse() const {
    if (std::ranges::any_of(host,
                            [](const ComparedFigure& f) { return f.word == Change::worse; })) {
        return true;
    }
    return std::ranges::any_of(cpus, [](const ComparedCpu& cpu) {
        return std::ranges::any_of(cpu.figures,
                                   [](const ComparedFigure& f) { return f.word == Change::worse; });
    });
}

namespace {

// The rates above 1 µs and 10 µs, on the runs' stretches.
void rate_figures(Builder& out, const CpuFigures& x, const CpuFigures& y) {
    for (const bool ten : {false, true}) {
        const std::uint64_t old_count = ten ? x.gaps.above_10us : x.gaps.above_1us;
        const std::uint64_t new_count = ten ? y.gaps.above_10us : y.gaps.above_1us;
        out.add(figure(ten ? "gaps above 10 µs" : "gaps above 1 µs", Unit::per_million,
                       per_million(old_count, x.gaps.count), per_million(new_count, y.gaps.count),
                       true, FigureKind::rate),
                rates(x.gaps, ten), rates(y.gaps, ten),
                compare_rates(old_count, x.gaps.count, new_count, y.gaps.count));
    }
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

// Each cause's lost time per second of the gap phase, by its key.
void cause_figures(Builder& out, const CpuFigures& x, const CpuFigures& y) {
    for (const std::string& key : cause_keys({&x, &y})) {
        const std::optional<CauseFigure> before = cause_of(x, key);
        const std::optional<CauseFigure> after = cause_of(y, key);
        out.add(figure("cause " + key, Unit::ns_per_s, cause_per_second(before, x),
                       cause_per_second(after, y), true, FigureKind::cause),
                cause_stretches(before, x), cause_stretches(after, y), std::nullopt);
    }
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

}  // namespace

Comparison compare_runs(const RunFigures& a, const RunFigures& b, const CompareSettings& settings) {
    Comparison c;
    c.settings = settings;
    c.test = Basis::stretches;
    c.differences = run_differences({a}, {b});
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
        rate_figures(out, x, y);
        distribution_figures(out, "wake-up", x.wakeups, y.wakeups, false, read_ns);
        if (x.stability && y.stability) {
            const StabilityFigures& s = *x.stability;
            const StabilityFigures& t = *y.stability;
            out.add(figure("stability", Unit::share, s.share, t.share, false, FigureKind::share),
                    pass_shares(x.gaps), pass_shares(y.gaps),
                    compare_intervals(s.low, s.high, t.low, t.high));
        }
        cause_figures(out, x, y);
        for (const auto& [id, old_ok] : x.rules) {
            const auto rule = std::ranges::find(y.rules, id, &std::pair<std::string, bool>::first);
            if (rule != y.rules.end()) {
                out.add(rule_row(id, old_ok, rule->second), std::nullopt, std::nullopt,
                        std::nullopt);
            }
        }
    }
    out.judge();
    std::unordered_map<int, bool> old_cpus;
    for (const CpuFigures& x : a.cpus) old_cpus.emplace(x.cpu, true);
    for (const CpuFigures& y : b.cpus) {
        if (!old_cpus.contains(y.cpu)) c.only_new.push_back(y.cpu);
    }
    c.warnings.emplace_back(
        "judged within runs only: one run a side cannot see the drift between runs, which on a "
        "shared or virtual host is larger than the noise inside a run");
    const bool sampled = std::ranges::any_of(c.cpus, [](const ComparedCpu& cpu) {
        return std::ranges::any_of(
            cpu.figures, [](const ComparedFigure& f) { return f.basis == Basis::sampling; });
    });
    if (c.cpus.empty()) {
        c.unjudged = "the runs have no CPU in common";
    } else if (c.judged == 0 && !sampled) {
        c.unjudged = "no figure had values enough to judge";
    }
    return c;
}

namespace {

// The floor added to a figure before its log is taken, so that a figure at
// 0 (a rate, an absent cause) has a finite log: 1 ns for times, 0.1 per
// million for rates, 0.001 of the failed share, 10 µs a second for a cause.
double log_floor(FigureKind kind) {
    switch (kind) {
        case FigureKind::rate: return 0.1;
        case FigureKind::share: return 0.001;
        case FigureKind::cause: return kCauseFloorNsPerS;
        case FigureKind::percentile:
        case FigureKind::tail:
        case FigureKind::max:
        case FigureKind::rule: return 1.0;
    }
    return 1.0;
}

double mean(const Column& values) {
    double sum = 0.0;
    for (const double v : values) sum += v;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

const CpuFigures* cpu_of(const RunFigures& run, int cpu) {
    const auto found = std::ranges::find(run.cpus, cpu, &CpuFigures::cpu);
    return found == run.cpus.end() ? nullptr : &*found;
}

// A figure of one CPU as each run has it: nothing where a run lacks it.
using RunValue = std::function<std::optional<double>(const CpuFigures&)>;

std::optional<Column> run_values(const std::vector<RunFigures>& runs, int cpu,
                                 const RunValue& value) {
    Column out;
    for (const RunFigures& run : runs) {
        const CpuFigures* f = cpu_of(run, cpu);
        const std::optional<double> v = f != nullptr ? value(*f) : std::nullopt;
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

struct JudgedFigure {
    std::string name;
    Unit unit;
    bool lower_is_better;
    FigureKind kind;
    RunValue value;
};

// The figures of one CPU judged on runs, in the order they are shown.
std::vector<JudgedFigure> judged_figures(const std::vector<RunFigures>& old_runs,
                                         const std::vector<RunFigures>& new_runs, int cpu) {
    std::vector<JudgedFigure> judged;
    const auto distribution = [&](const char* what, DistributionFigures CpuFigures::*phase,
                                  bool tails) {
        struct Q {
            const char* name;
            std::uint64_t DistributionFigures::*ns;
        };
        std::vector<Q> qs{{"p50", &DistributionFigures::p50_ns},
                          {"p99", &DistributionFigures::p99_ns}};
        if (tails) {
            qs.push_back({"p99.9", &DistributionFigures::p99_9_ns});
            qs.push_back({"p99.99", &DistributionFigures::p99_99_ns});
        }
        for (const Q& q : qs) {
            judged.push_back(
                {std::string(what) + " " + q.name, Unit::ns, true,
                 q.ns == &DistributionFigures::p50_ns ? FigureKind::percentile : FigureKind::tail,
                 [phase, ns = q.ns](const CpuFigures& f) {
                     return std::optional(static_cast<double>((f.*phase).*ns));
                 }});
        }
        judged.push_back({std::string(what) + " max", Unit::ns, true, FigureKind::max,
                          [phase](const CpuFigures& f) {
                              return std::optional(static_cast<double>((f.*phase).max_ns));
                          }});
    };
    distribution("gap", &CpuFigures::gaps, true);
    for (const bool ten : {false, true}) {
        judged.push_back({ten ? "gaps above 10 µs" : "gaps above 1 µs", Unit::per_million, true,
                          FigureKind::rate, [ten](const CpuFigures& f) {
                              return std::optional(per_million(
                                  ten ? f.gaps.above_10us : f.gaps.above_1us, f.gaps.count));
                          }});
    }
    distribution("wake-up", &CpuFigures::wakeups, false);
    judged.push_back({"stability", Unit::share, false, FigureKind::share,
                      [](const CpuFigures& f) -> std::optional<double> {
                          if (!f.stability) return std::nullopt;
                          return f.stability->share;
                      }});
    // Each cause's lost time per second of the gap phase, by its key; a
    // cause absent from a run lost nothing there.
    std::vector<const CpuFigures*> seen;
    for (const std::vector<RunFigures>* side : {&old_runs, &new_runs}) {
        for (const RunFigures& run : *side) {
            if (const CpuFigures* f = cpu_of(run, cpu)) seen.push_back(f);
        }
    }
    const std::vector<std::string> keys = cause_keys(seen);
    for (const std::string& key : keys) {
        judged.push_back({"cause " + key, Unit::ns_per_s, true, FigureKind::cause,
                          [key](const CpuFigures& f) -> std::optional<double> {
                              const auto it = std::ranges::find(f.causes, key, &CauseFigure::name);
                              if (it == f.causes.end()) return 0.0;
                              if (!it->ns || f.gaps.duration_ns == 0) return std::nullopt;
                              return static_cast<double>(*it->ns) * 1e9 /
                                     static_cast<double>(f.gaps.duration_ns);
                          }});
    }
    return judged;
}

// The runs of a side: of one host, and each of the same CPUs.
std::expected<void, common::Error> one_shape(const std::vector<RunFigures>& runs,
                                             const char* side) {
    if (runs.empty())
        return std::unexpected(std::string("compare: the ") + side + " side has no run");
    // The run the others are held to: one of the host and CPUs most of them
    // have, so that the stray one is named.
    std::vector<std::pair<std::string, std::vector<int>>> shapes;
    shapes.reserve(runs.size());
    for (const RunFigures& run : runs) shapes.emplace_back(run.hostname, cpu_numbers(run));
    std::size_t common = 0;
    std::size_t common_count = 0;
    for (std::size_t i = 0; i < shapes.size() && common_count * 2 <= shapes.size(); ++i) {
        const auto count = static_cast<std::size_t>(std::ranges::count(shapes, shapes[i]));
        if (count > common_count) {
            common = i;
            common_count = count;
        }
    }
    const RunFigures& first = runs[common];
    for (const RunFigures& run : runs) {
        if (run.hostname != first.hostname) {
            return std::unexpected("compare: " + run.source + " is of host " + run.hostname +
                                   ", where " + first.source + " of the " + side + " side is of " +
                                   first.hostname + "; give each side the runs of one host");
        }
        if (cpu_numbers(run) != cpu_numbers(first)) {
            return std::unexpected("compare: " + run.source + " measured CPU " +
                                   common::cpu_list_text(cpu_numbers(run)) + ", where " +
                                   first.source + " of the " + side + " side measured CPU " +
                                   common::cpu_list_text(cpu_numbers(first)) +
                                   "; give each side runs of the same CPUs");
        }
    }
    return {};
}

}  // namespace

bool same_run(const RunFigures& a, const RunFigures& b) {
    if (a.started_at.empty() || a.started_at != b.started_at || a.hostname != b.hostname ||
        a.place != b.place || a.cpus.size() != b.cpus.size()) {
        return false;
    }
    return std::ranges::equal(a.cpus, b.cpus, [](const CpuFigures& x, const CpuFigures& y) {
        const auto phase = [](const DistributionFigures& d) {
            return std::tuple{d.count,    d.duration_ns, d.max_ns,    d.p50_ns,    d.p99_ns,
                              d.p99_9_ns, d.p99_99_ns,   d.above_1us, d.above_10us};
        };
        return x.cpu == y.cpu && x.gaps_10us == y.gaps_10us && phase(x.gaps) == phase(y.gaps) &&
               phase(x.wakeups) == phase(y.wakeups);
    });
}

namespace {

// A run as the warnings name it: its file, and its place in a repeated report.
std::string run_name(const RunFigures& run) {
    return run.source + (run.place ? " (run " + std::to_string(*run.place + 1) + ")" : "");
}

// Removes from `runs` each run for which `seen(run)` names an earlier one.
template <class Seen>
void drop_where(std::vector<RunFigures>& runs, Copies& copies, const char* side, Seen seen) {
    std::vector<RunFigures> kept;
    kept.reserve(runs.size());
    for (RunFigures& run : runs) {
        if (const RunFigures* first = seen(run, kept)) {
            copies.warnings.push_back(run_name(run) + " is a copy of the run of " +
                                      run_name(*first) + " (" + first->hostname + ", started " +
                                      first->started_at + "): counted once, on the " + side +
                                      " side");
            continue;
        }
        kept.push_back(std::move(run));
    }
    runs = std::move(kept);
}

const RunFigures* copy_among(const RunFigures& run, const std::vector<RunFigures>& runs) {
    const auto found =
        std::ranges::find_if(runs, [&](const RunFigures& other) { return same_run(run, other); });
    return found == runs.end() ? nullptr : &*found;
}

}  // namespace

Copies drop_copies(std::vector<RunFigures>& old_runs, std::vector<RunFigures>& new_runs) {
    Copies copies;
    const auto within = [](const RunFigures& run, const std::vector<RunFigures>& kept) {
        return copy_among(run, kept);
    };
    drop_where(old_runs, copies, "old", within);
    drop_where(new_runs, copies, "new", within);
    const auto in_both = [](const std::vector<RunFigures>& a, const std::vector<RunFigures>& b) {
        return std::ranges::all_of(
            a, [&](const RunFigures& run) { return copy_among(run, b) != nullptr; });
    };
    copies.same_runs = in_both(new_runs, old_runs);
    if (!copies.same_runs) {
        drop_where(new_runs, copies, "old",
                   [&](const RunFigures& run, const auto&) { return copy_among(run, old_runs); });
    }
    return copies;
}

int Comparison::status() const {
    if (!unjudged.empty()) return 3;
    return worse() ? 1 : 0;
}

namespace {

// A figure tested on runs, to be held to Holm's threshold: where it is
// among the compared figures, its p, and the least step that counts.
struct Tested {
    std::size_t cpu;  // kHostFamily for a figure of the host
    std::size_t figure;
    LogSpread spread;
    double least_step;
    double p = 1.0;
};

constexpr std::size_t kHostFamily = static_cast<std::size_t>(-1);

// The CPUs' family's part of the level, a fifth, which their variances
// borrowed from each other make ample; the host's family has the rest.
constexpr double kCpuParts = 5.0;

// A figure with its runs' values on each side, and their spread where it
// is to be tested.
struct OnRuns {
    ComparedFigure figure;
    std::optional<LogSpread> spread;
};

// One figure of `cpu`, with the spread of the logs of its runs' values to
// be tested unless a run lacks it or there are too few runs.
OnRuns figure_from_columns(JudgedFigure judged, const std::optional<Column>& a,
                           const std::optional<Column>& b, bool too_few) {
    ComparedFigure f = figure(std::move(judged.name), judged.unit, mean(a.value_or(Column{})),
                              mean(b.value_or(Column{})), judged.lower_is_better, judged.kind);
    f.old_runs = a.value_or(Column{});
    f.new_runs = b.value_or(Column{});
    f.word = Change::not_judged;
    if (!a || !b) {
        f.why = "a run lacks this figure";
        return {std::move(f), std::nullopt};
    }
    if (too_few) {
        f.why = "too few runs to judge";
        return {std::move(f), std::nullopt};
    }
    // The failed share of a share, lower being better, so that its floor is
    // the least failure that counts.
    const auto tested_values = [&](Column values) {
        if (judged.kind == FigureKind::share) {
            for (double& v : values) v = 1.0 - v;
        }
        return values;
    };
    auto spread = log_spread(tested_values(*a), tested_values(*b), log_floor(judged.kind));
    return {std::move(f), spread};
}

OnRuns figure_on_runs(JudgedFigure judged, const std::vector<RunFigures>& old_runs,
                      const std::vector<RunFigures>& new_runs, int cpu, bool too_few) {
    const std::optional<Column> a = run_values(old_runs, cpu, judged.value);
    const std::optional<Column> b = run_values(new_runs, cpu, judged.value);
    return figure_from_columns(std::move(judged), a, b, too_few);
}

// A figure of the host in one run, over `cpus`: the mean of the CPUs' log
// values (the same floor as the test's), and for a max and the stability
// the worst CPU's; nothing where a CPU lacks it.
std::optional<double> host_value(const RunFigures& run, const std::vector<int>& cpus,
                                 const JudgedFigure& judged) {
    const double floor = log_floor(judged.kind);
    double sum = 0.0;
    std::optional<double> worst;
    for (const int cpu : cpus) {
        const CpuFigures* f = cpu_of(run, cpu);
        const std::optional<double> v = f != nullptr ? judged.value(*f) : std::nullopt;
        if (!v) return std::nullopt;
        if (judged.kind == FigureKind::max) worst = std::max(worst.value_or(*v), *v);
        if (judged.kind == FigureKind::share) worst = std::min(worst.value_or(*v), *v);
        sum += std::log(*v + floor);
    }
    if (worst) return worst;
    return std::exp(sum / static_cast<double>(cpus.size())) - floor;
}

std::optional<Column> host_values(const std::vector<RunFigures>& runs, const std::vector<int>& cpus,
                                  const JudgedFigure& judged) {
    Column out;
    for (const RunFigures& run : runs) {
        const std::optional<double> v = host_value(run, cpus, judged);
        if (!v) return std::nullopt;
        out.push_back(*v);
    }
    return out;
}

// Whether rule `id` was met on `cpu` in every run of a side.
bool met_on_all(const std::vector<RunFigures>& runs, int cpu, const std::string& id) {
    return std::ranges::all_of(runs, [&](const RunFigures& run) {
        const CpuFigures* f = cpu_of(run, cpu);
        if (f == nullptr) return false;
        const auto rule = std::ranges::find(f->rules, id, &std::pair<std::string, bool>::first);
        return rule != f->rules.end() && rule->second;
    });
}

ComparedFigure& figure_of(Comparison& c, const Tested& at) {
    return at.cpu == kHostFamily ? c.host[at.figure] : c.cpus[at.cpu].figures[at.figure];
}

// Tests each figure of a family with Student's t; among the CPUs', each
// figure's variance is moderated by what that figure's spreads on every
// CPU tell. Gives the largest prior degrees of freedom any figure had
// (uncapped), for the power the family's tests have.
double test_family(Comparison& c, std::vector<Tested>& tested) {
    std::map<std::string, std::vector<LogSpread>> by_figure;
    for (const Tested& at : tested) {
        if (at.cpu != kHostFamily) by_figure[figure_of(c, at).figure].push_back(at.spread);
    }
    std::map<std::string, VariancePrior> priors;
    double prior_df = 0.0;
    for (const auto& [name, spreads] : by_figure) {
        priors[name] = variance_prior(spreads);
        prior_df = std::max(prior_df, priors[name].df);
    }
    for (Tested& at : tested) {
        ComparedFigure& f = figure_of(c, at);
        const auto prior = priors.find(f.figure);
        const TTest test = t_test(
            at.spread, prior == priors.end() ? VariancePrior{} : prior->second, kVarianceFloor);
        f.t = test.t;
        f.df = test.df;
        f.p = test.p;
        at.p = test.p;
    }
    return prior_df;
}

// Holm over the figures of one family (`tested`, the host's or every CPU's):
// the k-th smallest p is held to level / (m - k), until one is not below
// its threshold.
void hold_to_holm(Comparison& c, const std::vector<Tested>& tested, double level,
                  const CompareSettings& settings) {
    std::vector<double> p;
    p.reserve(tested.size());
    for (const Tested& t : tested) p.push_back(t.p);
    const std::vector<bool> rejected = holm(p, level);
    std::vector<std::size_t> order(p.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::ranges::sort(
        order, [&](std::size_t x, std::size_t y) { return p[x] != p[y] ? p[x] < p[y] : x < y; });
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Tested& at = tested[order[k]];
        ComparedFigure& f = figure_of(c, at);
        f.threshold = level / static_cast<double>(order.size() - k);
        f.basis = Basis::runs;
        f.word =
            rejected[order[k]] ? direction(f, settings.min_change, at.least_step) : Change::same;
    }
}

// The CPU figures that changed, worse before better, each by the size of
// its change from the largest.
std::vector<std::pair<std::size_t, std::size_t>> changed_figures(const Comparison& c) {
    struct Changed {
        std::pair<std::size_t, std::size_t> at;
        bool worse;
        double size;
    };
    std::vector<Changed> changed;
    for (std::size_t i = 0; i < c.cpus.size(); ++i) {
        const std::vector<ComparedFigure>& figures = c.cpus[i].figures;
        for (std::size_t k = 0; k < figures.size(); ++k) {
            const ComparedFigure& f = figures[k];
            if (f.word != Change::worse && f.word != Change::better) continue;
            changed.push_back({{i, k},
                               f.word == Change::worse,
                               std::abs(std::log((f.new_value + 1e-9) / (f.old_value + 1e-9)))});
        }
    }
    std::ranges::sort(changed, [](const Changed& a, const Changed& b) {
        if (a.worse != b.worse) return a.worse;
        if (a.size != b.size) return a.size > b.size;
        return a.at < b.at;
    });
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(changed.size());
    for (const Changed& c2 : changed) out.push_back(c2.at);
    return out;
}

// Why nothing was judged, and what the number of runs allows.
void runs_outcome(Comparison& c, std::size_t fewest, const CompareSettings& settings) {
    if (fewest < settings.min_runs) {
        c.unjudged = "too few runs to judge: " + std::to_string(c.old_runs) + " old and " +
                     std::to_string(c.new_runs) + " new, where each side needs " +
                     std::to_string(settings.min_runs);
        c.warnings.push_back(
            "compare judges runs, not one run against one: give each side at least " +
            std::to_string(settings.min_runs) +
            " runs, as one report of them (tickprobe --repeat " +
            std::to_string(settings.min_runs) +
            " --json FILE) or a directory of reports, or --within-runs for a quick look within "
            "one run a side");
    } else if (fewest == 2) {
        c.warnings.emplace_back(
            "with 2 runs a side only large changes can be seen; 3 or more see smaller ones");
    }
    if (c.unjudged.empty() && c.cpus.empty()) c.unjudged = "the sides have no CPU in common";
    if (c.unjudged.empty() && c.judged == 0) c.unjudged = "no figure had values on every run";
}

}  // namespace

std::expected<Comparison, common::Error> compare_sides(const std::vector<RunFigures>& old_runs,
                                                       const std::vector<RunFigures>& new_runs,
                                                       const CompareSettings& settings) {
    if (auto ok = one_shape(old_runs, "old"); !ok) return std::unexpected(ok.error());
    if (auto ok = one_shape(new_runs, "new"); !ok) return std::unexpected(ok.error());
    Comparison c;
    c.settings = settings;
    c.test = Basis::runs;
    c.old_runs = old_runs.size();
    c.new_runs = new_runs.size();
    c.differences = run_differences(old_runs, new_runs);
    const std::vector<int> old_cpus = cpu_numbers(old_runs.front());
    const std::vector<int> new_cpus = cpu_numbers(new_runs.front());
    std::ranges::set_difference(old_cpus, new_cpus, std::back_inserter(c.only_old));
    std::ranges::set_difference(new_cpus, old_cpus, std::back_inserter(c.only_new));
    const std::size_t fewest = std::min(old_runs.size(), new_runs.size());
    std::vector<Tested> tested;
    for (const CpuFigures& first : old_runs.front().cpus) {
        if (!std::ranges::binary_search(new_cpus, first.cpu)) continue;
        ComparedCpu compared{first.cpu, {}};
        double read_ns = 0.0;  // one clock read: the larger mean gap p50
        for (const std::vector<RunFigures>* side : {&old_runs, &new_runs}) {
            const auto p50 = run_values(*side, first.cpu, [](const CpuFigures& f) {
                return std::optional(static_cast<double>(f.gaps.p50_ns));
            });
            read_ns = std::max(read_ns, mean(p50.value_or(Column{})));
        }
        for (JudgedFigure& judged : judged_figures(old_runs, new_runs, first.cpu)) {
            const bool tail = judged.kind == FigureKind::tail;
            OnRuns on = figure_on_runs(std::move(judged), old_runs, new_runs, first.cpu,
                                       fewest < settings.min_runs);
            if (on.spread) {
                tested.push_back(
                    {c.cpus.size(), compared.figures.size(), *on.spread, tail ? read_ns : 0.0});
            }
            compared.figures.push_back(std::move(on.figure));
        }
        for (const std::pair<std::string, bool>& rule : first.rules) {
            compared.figures.push_back(rule_row(rule.first,
                                                met_on_all(old_runs, first.cpu, rule.first),
                                                met_on_all(new_runs, first.cpu, rule.first)));
        }
        c.cpus.push_back(std::move(compared));
    }
    // With several CPUs the host's figures are tested first, as one family
    // at four fifths of the level; each CPU's, for a change on a few, at the
    // other fifth.
    std::vector<int> common;
    std::ranges::set_intersection(old_cpus, new_cpus, std::back_inserter(common));
    std::vector<Tested> host_tested;
    if (common.size() > 1) {
        double read_ns = 0.0;  // one clock read: the largest mean gap p50
        for (const ComparedCpu& cpu : c.cpus) {
            for (const ComparedFigure& f : cpu.figures) {
                if (f.figure == "gap p50") read_ns = std::max(read_ns, f.old_value);
                if (f.figure == "gap p50") read_ns = std::max(read_ns, f.new_value);
            }
        }
        for (JudgedFigure& judged : judged_figures(old_runs, new_runs, common.front())) {
            if (judged.kind == FigureKind::cause) continue;  // a cause is one CPU's
            const bool tail = judged.kind == FigureKind::tail;
            const std::optional<Column> a = host_values(old_runs, common, judged);
            const std::optional<Column> b = host_values(new_runs, common, judged);
            OnRuns on = figure_from_columns(std::move(judged), a, b, fewest < settings.min_runs);
            if (on.spread) {
                host_tested.push_back(
                    {kHostFamily, c.host.size(), *on.spread, tail ? read_ns : 0.0});
            }
            c.host.push_back(std::move(on.figure));
        }
    }
    c.cpu_level = host_tested.empty() ? settings.level : settings.level / kCpuParts;
    c.host_level = settings.level - c.cpu_level;
    const double cpu_level = c.cpu_level;
    test_family(c, host_tested);
    const double prior_df = test_family(c, tested);
    hold_to_holm(c, host_tested, c.host_level, settings);
    hold_to_holm(c, tested, cpu_level, settings);
    c.judged = host_tested.size() + tested.size();
    c.judged_host = host_tested.size();
    const auto same_on_runs = [](const ComparedFigure& f) {
        return f.word == Change::same && f.basis == Basis::runs;
    };
    c.changed = changed_figures(c);
    c.judged_same = static_cast<std::size_t>(std::ranges::count_if(c.host, same_on_runs));
    for (const ComparedCpu& cpu : c.cpus) {
        c.judged_same += static_cast<std::size_t>(std::ranges::count_if(cpu.figures, same_on_runs));
    }
    // The prior's degrees of freedom a CPU's figure may count with n runs a
    // side: no more than its own share allows.
    const auto cpu_prior_df = [&](std::size_t old_n, std::size_t new_n) {
        return std::min(prior_df, kPriorDfShare * static_cast<double>(old_n + new_n - 2));
    };
    const double host_alpha =
        host_tested.empty() ? 0.0 : c.host_level / static_cast<double>(host_tested.size());
    const double cpu_alpha = tested.empty() ? 0.0 : cpu_level / static_cast<double>(tested.size());
    if (!host_tested.empty()) {
        c.host_factor = min_detectable_factor(c.old_runs, c.new_runs, host_alpha, kVarianceFloor);
    }
    if (!tested.empty()) {
        c.cpu_factor = min_detectable_factor(c.old_runs, c.new_runs, cpu_alpha, kVarianceFloor,
                                             cpu_prior_df(c.old_runs, c.new_runs));
    }
    // The runs a side that would see a factor of 2 on the host, and of 3 on
    // one CPU, where these runs cannot.
    const auto runs_for = [&](double factor, double alpha, bool cpu) -> std::size_t {
        for (std::size_t n = std::min(c.old_runs, c.new_runs) + 1; n <= 1000; ++n) {
            const double extra = cpu ? cpu_prior_df(n, n) : 0.0;
            if (min_detectable_factor(n, n, alpha, kVarianceFloor, extra) <= factor) return n;
        }
        return 0;
    };
    if (c.host_factor > 2.0) c.runs_for_double = runs_for(2.0, host_alpha, false);
    if (c.cpu_factor > 3.0 && !host_tested.empty()) {
        c.runs_for_triple = runs_for(3.0, cpu_alpha, true);
    }
    runs_outcome(c, fewest, settings);
    return c;
}

}  // namespace tickprobe
