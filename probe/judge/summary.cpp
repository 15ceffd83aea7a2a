#include "probe/judge/summary.hpp"

#include "probe/judge/cause_hints.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>
#include <utility>

namespace tickprobe {

namespace {

std::optional<double> per_million(std::uint64_t n, std::uint64_t count) {
    if (count == 0) {
        return std::nullopt;
    }
    return static_cast<double>(n) * 1e6 / static_cast<double>(count);
}

}  // namespace

Percentiles percentiles_of(const Histogram& histogram) {
    return {histogram.min(),
            histogram.percentile(0.5),
            histogram.percentile(0.9),
            histogram.percentile(0.99),
            histogram.percentile(0.999),
            histogram.percentile(0.9999),
            histogram.max()};
}

DistributionSummary summarize_distribution(const Distribution& values, std::uint64_t duration_ns) {
    const Histogram& h = values.histogram;
    const std::uint64_t count = h.count();
    DistributionSummary summary{count,
                                duration_ns,
                                percentiles_of(h),
                                per_million(values.above_1us, count),
                                per_million(values.above_10us, count),
                                per_million(values.above_100us, count),
                                per_million(values.above_1ms, count),
                                values.largest(),
                                {},
                                {},
                                h.sum(),
                                {}};
    for (std::size_t i = 0; i < kPowerBounds; ++i) {
        summary.at_or_below[i] = h.count_at_or_below_power(kLowestPowerBound + static_cast<int>(i));
    }
    summary.at_or_below[kPowerBounds] = count;
    summary.at_or_below_decimal = {count - values.above_1us, count - values.above_10us,
                                   count - values.above_100us, count - values.above_1ms};
    return summary;
}

std::vector<ThinPercentile> thin_percentiles(std::uint64_t count, double requested_s) {
    constexpr std::array<std::pair<std::string_view, std::uint64_t>, 5> kNeeded{
        {{"p50", 20}, {"p90", 100}, {"p99", 1'000}, {"p99.9", 10'000}, {"p99.99", 100'000}}};
    std::vector<ThinPercentile> thin;
    if (count == 0) return thin;
    for (const auto& [name, needed] : kNeeded) {
        if (count < needed) {
            thin.push_back({name, needed,
                            std::ceil(requested_s * static_cast<double>(needed) /
                                      static_cast<double>(count))});
        }
    }
    return thin;
}

ClockSummary summarize_clocks(const ClockCosts& clocks) {
    ClockSummary summary;
    if (clocks.syscall_p50_ns != 0) {
        summary.vdso_ratio = static_cast<double>(clocks.monotonic_p50_ns) /
                             static_cast<double>(clocks.syscall_p50_ns);
    }
    summary.through_vdso = classify_via(clocks.monotonic_p50_ns, clocks.syscall_p50_ns) == "vdso";
    return summary;
}

std::optional<double> sub_microsecond_share(std::uint64_t below_1us, std::uint64_t gaps) {
    if (gaps == 0) {
        return std::nullopt;
    }
    return static_cast<double>(below_1us) / static_cast<double>(gaps);
}

Summary summarize(const RunFacts& facts, const CpuMeasurement& measured) {
    const StabilityWindows& windows = measured.gaps.windows;
    return summarize_with(
        facts, measured,
        estimate_stability(windows, windows.windows == 0
                                        ? 0.0
                                        : static_cast<double>(measured.gaps.duration_ns) / 1e9 /
                                              static_cast<double>(windows.windows)),
        summarize_causes(facts, measured));
}

Summary summarize_with(const RunFacts& facts, const CpuMeasurement& measured,
                       std::optional<StabilityEstimate> stability, Causes causes) {
    const Distribution& gaps = measured.gaps.gaps;
    const WakeupResult& wakeups = measured.wakeups;
    Summary summary;
    summary.clocks = summarize_clocks(facts.clocks);
    summary.gaps = summarize_distribution(gaps, measured.gaps.duration_ns);
    summary.sub_microsecond_share = sub_microsecond_share(gaps.below_1us, gaps.histogram.count());
    summary.stability = stability;
    summary.wakeups = summarize_distribution(wakeups.latencies, wakeups.duration_ns);
    summary.gaps.thin = thin_percentiles(summary.gaps.count, facts.requested_s);
    summary.wakeups.thin = thin_percentiles(summary.wakeups.count, facts.requested_s);
    summary.causes = std::move(causes);
    summary.main_gap_cause = main_gap_cause(summary.causes, facts.host);
    summary.main_gap_name = main_gap_name(summary.causes);
    summary.main_wakeup_cause = main_wakeup_cause(summary.causes);
    if (const auto& total = measured.gap_interference.interrupts.total;
        total && measured.gaps.duration_ns > 0) {
        summary.gap_interrupts_per_second =
            static_cast<double>(*total) * 1e9 / static_cast<double>(measured.gaps.duration_ns);
    }
    summary.sleeps_1ms_out_of_range = wakeups.sleeps_1ms - wakeups.sleeps_1ms_in_range;
    if (wakeups.sleeps_1ms > 0) {
        summary.sleeps_1ms_in_range_share = static_cast<double>(wakeups.sleeps_1ms_in_range) /
                                            static_cast<double>(wakeups.sleeps_1ms);
    }
    summary.measured_ns =
        measured.gaps.duration_ns + wakeups.duration_ns + measured.warp.duration_ns;
    return summary;
}

}  // namespace tickprobe
