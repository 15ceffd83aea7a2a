// `tickprobe compare OLD NEW`: two runs set side by side, per CPU present in
// both, each figure with its change and whether that change lies outside
// the noise of both runs. Computed here; printed by report/compare_report.
#pragma once

#include "probe/compare/noise.hpp"
#include "probe/compare/report_reader.hpp"

#include <string>
#include <vector>

namespace tickprobe {

struct ComparedFigure {
    std::string figure;  // "gap p99.99", "above 10 µs", "stability", "cause hypervisor (KVM)"
    std::string old_value;
    std::string new_value;
    std::string change;  // "+12 µs", "×2.1", "met → not met"
    Change word = Change::same;
};

struct ComparedCpu {
    int cpu = 0;
    std::vector<ComparedFigure> figures;
};

struct Comparison {
    // How the runs differ besides their figures, listed first: "kernel
    // changed: 6.1 → 6.18", "the new run was interrupted".
    std::vector<std::string> differences;
    std::vector<ComparedCpu> cpus;  // in both runs, in the old run's order
    std::vector<int> only_old;      // CPUs of one run alone
    std::vector<int> only_new;
    [[nodiscard]] bool worse() const;
};

Comparison compare_runs(const RunFigures& a, const RunFigures& b);  // old, then new

}  // namespace tickprobe
