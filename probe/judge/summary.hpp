// The summary of a run: every figure derived from the raw phase records, in
// one step, so that the verdict and every output read the same numbers.
// Recorded values (counters, clock costs, buckets, warp tallies, the 1 ms
// sleeps) stay in the results and are not repeated here.
#pragma once

#include "probe/judge/causes.hpp"
#include "probe/judge/stability.hpp"
#include "probe/measure/clock_costs.hpp"
#include "probe/measure/distribution.hpp"
#include "probe/measure/stability_windows.hpp"
#include "probe/run/run.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tickprobe {

// Nearest-rank percentiles of a histogram, with its exact min and max.
struct Percentiles {
    std::uint64_t min_ns = 0;
    std::uint64_t p50_ns = 0;
    std::uint64_t p90_ns = 0;
    std::uint64_t p99_ns = 0;
    std::uint64_t p99_9_ns = 0;
    std::uint64_t p99_99_ns = 0;
    std::uint64_t max_ns = 0;
};

// The power-of-two bounds of the fleet histograms: 2^4 to 2^27 ns.
inline constexpr int kLowestPowerBound = 4;
inline constexpr std::size_t kPowerBounds = 24;
// Beside them, the thresholds that the rules and the README use.
inline constexpr std::array<std::uint64_t, 4> kDecimalBounds{1'000, 10'000, 100'000, 1'000'000};

// A percentile that the run measured too few values to support: fewer
// than 10 / (1 - q), so that it is near the maximum. With the --duration
// that would measure enough at this rate.
struct ThinPercentile {
    std::string_view name;  // "p99.99"
    std::uint64_t needed = 0;
    double duration_s = 0.0;
};

struct DistributionSummary {
    std::uint64_t count = 0;
    std::uint64_t duration_ns = 0;  // the phase's measured time
    Percentiles percentiles;
    // Values above 1 µs, 10 µs, 100 µs and 1 ms per million values;
    // unknown without values.
    std::optional<double> above_1us_per_million;
    std::optional<double> above_10us_per_million;
    std::optional<double> above_100us_per_million;
    std::optional<double> above_1ms_per_million;
    std::vector<LargeValue> largest;  // largest first, ties in the order they happened
    // Values at or below each power-of-two bound from 2^4 to 2^27 ns, and
    // all of them last (+Inf): the cumulative "le" counts of a Prometheus
    // histogram, exact.
    std::array<std::uint64_t, kPowerBounds + 1> at_or_below{};
    // Values at or below each of kDecimalBounds: exact, from the counts above them.
    std::array<std::uint64_t, kDecimalBounds.size()> at_or_below_decimal{};
    std::uint64_t sum_ns = 0;
    std::vector<ThinPercentile> thin;  // in the order of the percentiles
};

// The percentiles of `count` values too thin to support, for a run of
// `requested_s` that measured them.
std::vector<ThinPercentile> thin_percentiles(std::uint64_t count, double requested_s);

struct ClockSummary {
    // clock_gettime's p50 over the system call's; 1 without a system call figure.
    double vdso_ratio = 1.0;
    bool through_vdso = false;  // the same decision as the Via column
};

struct Summary {
    ClockSummary clocks;
    DistributionSummary gaps;
    std::optional<double> sub_microsecond_share;  // of single reads under 1000 ns
    std::optional<StabilityEstimate> stability;   // unknown without a whole window
    DistributionSummary wakeups;
    std::uint64_t sleeps_1ms_out_of_range = 0;
    double sleeps_1ms_in_range_share = 0.0;  // 0 without sleeps
    // The measured time of the gap, wake-up and cross-CPU phases together.
    std::uint64_t measured_ns = 0;
    // Interrupts delivered to the CPU a second during the gap phase; unknown
    // without the count or the phase.
    std::optional<double> gap_interrupts_per_second;
    Causes causes;
    // The main cause of the long gaps and of the late wake-ups, in the
    // words the verdict's reasons and the settings give them; empty where
    // none stands out.
    std::string main_gap_cause;
    std::string main_wakeup_cause;
    // That main cause of the long gaps as the CPU tables name it, with its
    // evidence: "hypervisor (KVM) (traced)"; "-" where none took time.
    std::string main_gap_name;
};

// Every derived figure of what a run measured on one CPU.
Summary summarize(const RunFacts& facts, const CpuMeasurement& measured);

// The same, given the two figures that need records a saved report does
// not keep (the stability windows' tallies, the kernel's events): for a
// run read back from its report.
Summary summarize_with(const RunFacts& facts, const CpuMeasurement& measured,
                       std::optional<StabilityEstimate> stability, Causes causes);

Percentiles percentiles_of(const Histogram& histogram);
DistributionSummary summarize_distribution(const Distribution& values, std::uint64_t duration_ns);
ClockSummary summarize_clocks(const ClockCosts& clocks);

// The 95% Wilson score interval of a share measured on `n` trials.
// The share of single reads that took under 1000 ns. Unknown without gaps.
std::optional<double> sub_microsecond_share(std::uint64_t below_1us, std::uint64_t gaps);

}  // namespace tickprobe
