// One run a side, judged within runs: each figure's stretch values in
// the one run against the other's, by a rank test corrected over every
// figure at once (Holm).
#include "probe/compare/comparison.hpp"
#include "probe/compare/figures.hpp"
#include "probe/compare/noise.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace tickprobe
