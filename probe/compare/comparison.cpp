#include "probe/compare/comparison.hpp"

#include "common/numfmt.hpp"
#include "probe/report/units.hpp"

#include <algorithm>
#include <cmath>

namespace tickprobe {

namespace {

std::string signed_duration(std::uint64_t old_ns, std::uint64_t new_ns) {
    return new_ns >= old_ns ? "+" + format_duration(new_ns - old_ns)
                            : "-" + format_duration(old_ns - new_ns);
}

std::string per_million(std::uint64_t count, std::uint64_t total) {
    return total == 0 ? "-"
                      : common::numfmt::fixed(
                            static_cast<double>(count) * 1e6 / static_cast<double>(total), 1) +
                            " per million";
}

void durations(std::vector<ComparedFigure>& out, const char* what, const DistributionFigures& a,
               const DistributionFigures& b, bool with_p99_9) {
    const auto top = [](const DistributionFigures& d) {
        return d.count == 0 ? 1.0 : 1.0 - 1.0 / static_cast<double>(d.count);
    };
    struct Quantile {
        const char* name;
        std::uint64_t old_ns;
        std::uint64_t new_ns;
        double q;
    };
    std::vector<Quantile> quantiles{{"p50", a.p50_ns, b.p50_ns, 0.5},
                                    {"p99", a.p99_ns, b.p99_ns, 0.99}};
    if (with_p99_9) {
        quantiles.push_back({"p99.9", a.p99_9_ns, b.p99_9_ns, 0.999});
        quantiles.push_back({"p99.99", a.p99_99_ns, b.p99_99_ns, 0.9999});
    }
    // The max as the top rank of each run, its interval that of the last few values.
    quantiles.push_back({"max", a.max_ns, b.max_ns, std::min(top(a), top(b))});
    for (const Quantile& q : quantiles) {
        out.push_back({std::string(what) + " " + q.name, format_duration(q.old_ns),
                       format_duration(q.new_ns), signed_duration(q.old_ns, q.new_ns),
                       compare_quantiles(a, b, q.q)});
    }
}

}  // namespace

bool Comparison::worse() const {
    return std::ranges::any_of(cpus, [](const ComparedCpu& cpu) {
        return std::ranges::any_of(cpu.figures,
                                   [](const ComparedFigure& f) { return f.word == Change::worse; });
    });
}

Comparison compare_runs(const RunFigures& a, const RunFigures& b) {
    Comparison c;
    const auto differ = [&](const std::string& what, const std::string& x, const std::string& y) {
        if (x != y)
            c.differences.push_back(what + " changed: " + (x.empty() ? "unknown" : x) + " → " +
                                    (y.empty() ? "unknown" : y));
    };
    differ("host", a.hostname, b.hostname);
    differ("kernel", a.kernel, b.kernel);
    differ("CPU model", a.cpu_model, b.cpu_model);
    differ("hypervisor", a.hypervisor, b.hypervisor);
    differ("duration", common::numfmt::plain(a.requested_s) + " s",
           common::numfmt::plain(b.requested_s) + " s");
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
    for (const CpuFigures& x : a.cpus) {
        const auto y = std::ranges::find(b.cpus, x.cpu, &CpuFigures::cpu);
        if (y == b.cpus.end()) {
            c.only_old.push_back(x.cpu);
            continue;
        }
        ComparedCpu cpu{x.cpu, {}};
        durations(cpu.figures, "gap", x.gaps, y->gaps, true);
        const auto rate = [&](const char* name, std::uint64_t old_count, std::uint64_t new_count) {
            cpu.figures.push_back(
                {name, per_million(old_count, x.gaps.count), per_million(new_count, y->gaps.count),
                 "", compare_rates(old_count, x.gaps.count, new_count, y->gaps.count)});
        };
        rate("gaps above 1 µs", x.gaps.above_1us, y->gaps.above_1us);
        rate("gaps above 10 µs", x.gaps.above_10us, y->gaps.above_10us);
        durations(cpu.figures, "wake-up", x.wakeups, y->wakeups, false);
        if (x.stability && y->stability) {
            const StabilityFigures& s = *x.stability;
            const StabilityFigures& t = *y->stability;
            cpu.figures.push_back(
                {"stability",
                 format_percent(s.share) + " [" + format_percent(s.low) + ", " +
                     format_percent(s.high) + "]",
                 format_percent(t.share) + " [" + format_percent(t.low) + ", " +
                     format_percent(t.high) + "]",
                 common::numfmt::fixed((t.share - s.share) * 100.0, 1) + " points",
                 compare_intervals(s.low, s.high, t.low, t.high)});
        }
        // Each cause's share of the time lost in gaps of 10 µs or more; a
        // traced cause is judged by the gaps it took time in.
        std::vector<std::string> names;
        names.reserve(x.causes.size() + y->causes.size());
        for (const CauseFigure& cause : x.causes) names.push_back(cause.name);
        for (const CauseFigure& cause : y->causes) {
            if (std::ranges::find(names, cause.name) == names.end()) names.push_back(cause.name);
        }
        for (const std::string& name : names) {
            const auto p = std::ranges::find(x.causes, name, &CauseFigure::name);
            const auto q = std::ranges::find(y->causes, name, &CauseFigure::name);
            const double old_share = p == x.causes.end() ? 0.0 : p->share;
            const double new_share = q == y->causes.end() ? 0.0 : q->share;
            const bool traced = (p == x.causes.end() || p->evidence == "traced") &&
                                (q == y->causes.end() || q->evidence == "traced");
            cpu.figures.push_back(
                {"cause " + name, format_percent(old_share), format_percent(new_share),
                 common::numfmt::fixed((new_share - old_share) * 100.0, 1) + " points",
                 traced ? compare_rates(p == x.causes.end() ? 0 : p->count, x.gaps_10us,
                                        q == y->causes.end() ? 0 : q->count, y->gaps_10us)
                        : Change::same});
        }
        for (const auto& [id, old_ok] : x.rules) {
            const auto rule = std::ranges::find(y->rules, id, &std::pair<std::string, bool>::first);
            if (rule == y->rules.end()) continue;
            const bool new_ok = rule->second;
            const auto met = [](bool ok) { return std::string(ok ? "met" : "not met"); };
            Change word = Change::same;
            if (old_ok != new_ok) word = new_ok ? Change::better : Change::worse;
            cpu.figures.push_back({"rule " + id, met(old_ok), met(new_ok),
                                   old_ok == new_ok ? "" : met(old_ok) + " → " + met(new_ok),
                                   word});
        }
        c.cpus.push_back(std::move(cpu));
    }
    for (const CpuFigures& y : b.cpus) {
        if (std::ranges::find(a.cpus, y.cpu, &CpuFigures::cpu) == a.cpus.end())
            c.only_new.push_back(y.cpu);
    }
    return c;
}

}  // namespace tickprobe
