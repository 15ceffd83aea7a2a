// The runs of each side, judged run by run: each figure's run values on
// one side against the other's, Student's t on their logs, in two families
// held to Holm's thresholds, the host's and the CPUs', whose variances
// borrow from each other.
#include "probe/compare/comparison.hpp"
#include "probe/compare/figures.hpp"
#include "probe/compare/noise.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tickprobe {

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
