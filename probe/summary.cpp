#include "probe/summary.hpp"

#include <cmath>

namespace tickprobe {

namespace {

// The product is formed in floating point, so a large `n` cannot overflow: 3 of 2,000,000 gives
// 1.5.
std::optional<double> per_million(std::uint64_t n, std::uint64_t count) {
    if (count == 0) {
        return std::nullopt;
    }
    return static_cast<double>(n) * 1e6 / static_cast<double>(count);
}

}  // namespace

// The values fill `Percentiles` by position, so their order must follow its fields.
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
                                values.largest(),
                                {},
                                h.sum()};
    for (std::size_t i = 0; i < kPowerBounds; ++i) {
        summary.at_or_below[i] = h.count_at_or_below_power(kLowestPowerBound + static_cast<int>(i));
    }
    summary.at_or_below[kPowerBounds] = count;
    return summary;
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

std::optional<double> stability_pass_chance(std::uint64_t above_10us, std::uint64_t gaps,
                                            int calls) {
    if (gaps == 0) {
        return std::nullopt;
    }
    const double rate = static_cast<double>(above_10us) / static_cast<double>(gaps);
    return std::pow(1.0 - rate, static_cast<double>(calls));
}

std::optional<double> sub_microsecond_share(std::uint64_t below_1us, std::uint64_t gaps) {
    if (gaps == 0) {
        return std::nullopt;
    }
    return static_cast<double>(below_1us) / static_cast<double>(gaps);
}

Summary summarize(const ProbeResults& results) {
    const Distribution& gaps = results.gaps.gaps;
    const WakeupResult& wakeups = results.wakeups;
    Summary summary;
    summary.clocks = summarize_clocks(results.clocks);
    summary.gaps = summarize_distribution(gaps, results.gaps.duration_ns);
    summary.sub_microsecond_share = sub_microsecond_share(gaps.below_1us, gaps.histogram.count());
    summary.stability_pass_chance = stability_pass_chance(gaps.above_10us, gaps.histogram.count());
    summary.wakeups = summarize_distribution(wakeups.latencies, wakeups.duration_ns);
    summary.sleeps_1ms_out_of_range = wakeups.sleeps_1ms - wakeups.sleeps_1ms_in_range;
    if (wakeups.sleeps_1ms > 0) {
        summary.sleeps_1ms_in_range_share = static_cast<double>(wakeups.sleeps_1ms_in_range) /
                                            static_cast<double>(wakeups.sleeps_1ms);
    }
    summary.measured_ns = results.gaps.duration_ns + wakeups.duration_ns + results.warp.duration_ns;
    return summary;
}

}  // namespace tickprobe
