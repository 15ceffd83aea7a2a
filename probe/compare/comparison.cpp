#include "probe/compare/comparison.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tickprobe {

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

int Comparison::status() const {
    if (!unjudged.empty()) return 3;
    return worse() ? 1 : 0;
}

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

}  // namespace tickprobe
