/*
 * Times each clock in two ways: back-to-back pairs, whose gaps fill a histogram, and batches of
 * reads in a row, whose cheapest gives the cost of one read. The direct system call is timed first
 * because its median is the yardstick for classify_via. The TSC is timed last, in ticks. Its rate
 * comes from reading the TSC and CLOCK_MONOTONIC at both ends of the whole run, so its rows can be
 * converted to nanoseconds only once all the timing is done.
 */
#include "probe/measure/clock_costs.hpp"

#include "probe/measure/clock_read.hpp"
#include "probe/measure/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace tickprobe {

namespace {

struct Gaps {
    std::uint64_t p50 = 0;
    std::uint64_t p99 = 0;
    std::optional<std::uint64_t> smallest_step;  // the smallest non-zero gap
    double amortised = 0.0;                      // one read within a batch
};

constexpr int kBatch = 1000;  // reads in a row
constexpr int kBatches = 20;  // the cheapest batch counts, free of interruptions

// The gaps between two back-to-back reads of `read`, and the cost of one
// read in a batch, in the clock's own units.
template <typename Read>
Gaps time_pairs(Read read, int reads) {
    Histogram histogram;
    Gaps gaps;
    for (int i = 0; i < reads; ++i) {
        const std::uint64_t first = read();
        const std::uint64_t second = read();
        // A second read at or before the first counts as a gap of 0; the unsigned subtraction
        // would wrap to a huge value.
        const std::uint64_t gap = second > first ? second - first : 0;
        histogram.record(gap);
        if (gap > 0 && (!gaps.smallest_step || gap < *gaps.smallest_step)) {
            gaps.smallest_step = gap;
        }
    }
    gaps.p50 = histogram.percentile(0.5);
    gaps.p99 = histogram.percentile(0.99);
    std::uint64_t cheapest = UINT64_MAX;
    for (int b = 0; b < kBatches; ++b) {
        const std::uint64_t first = read();
        std::uint64_t last = first;
        // `first` is read before the loop, so last - first spans exactly kBatch reads: 25000 ns
        // over a batch is 25.0 ns a read.
        for (int k = 0; k < kBatch; ++k) last = read();
        cheapest = std::min(cheapest, last - first);
    }
    gaps.amortised = static_cast<double>(cheapest) / kBatch;
    return gaps;
}

std::optional<std::uint64_t> resolution_of(clockid_t clock) {
    timespec res{};
    if (::clock_getres(clock, &res) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(res.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(res.tv_nsec);
}

}  // namespace

std::uint64_t ticks_to_ns(std::uint64_t ticks, double ghz) {
    return static_cast<std::uint64_t>(std::llround(static_cast<double>(ticks) / ghz));
}

std::string classify_via(std::uint64_t clock_p50_ns, std::uint64_t syscall_p50_ns) {
    // Doubling one side avoids the rounding of halving the other: against a system call of 101 ns,
    // a clock at 50 gives 100 and is "vdso", one at 51 gives 102 and is "syscall".
    return clock_p50_ns * 2 < syscall_p50_ns ? "vdso" : "syscall";
}

ClockCosts measure_clock_costs(int reads) {
    ClockCosts costs;
    // Both start readings come before the timing, so that the rate is taken over the whole run and
    // the few ns between the two reads hardly count.
    const std::uint64_t tsc_start = read_tsc();
    const std::uint64_t ns_start = monotonic_ns();

    const Gaps syscall = time_pairs(monotonic_syscall_ns, reads);
    costs.syscall_p50_ns = syscall.p50;
    const struct {
        const char* name;
        clockid_t id;
    } clocks[] = {{"CLOCK_MONOTONIC", CLOCK_MONOTONIC},
                  {"CLOCK_MONOTONIC_RAW", CLOCK_MONOTONIC_RAW},
                  {"CLOCK_REALTIME", CLOCK_REALTIME},
                  {"CLOCK_BOOTTIME", CLOCK_BOOTTIME}};
    for (const auto& clock : clocks) {
        const Gaps gaps = time_pairs([id = clock.id] { return read_ns(id); }, reads);
        costs.clocks.push_back({clock.name, classify_via(gaps.p50, syscall.p50), gaps.p50, gaps.p99,
                                resolution_of(clock.id), gaps.amortised, gaps.smallest_step});
    }
    // CLOCK_MONOTONIC heads the table above, so front() is its row; a new order there would
    // silently change this figure.
    costs.monotonic_p50_ns = costs.clocks.front().p50_ns;
    costs.clocks.push_back({"CLOCK_MONOTONIC (syscall)", "syscall", syscall.p50, syscall.p99,
                            resolution_of(CLOCK_MONOTONIC), syscall.amortised,
                            syscall.smallest_step});

    const Gaps tsc = time_pairs(read_tsc, reads);
    const Gaps tscp = time_pairs(read_tscp, reads);
    const std::uint64_t tsc_ticks = read_tsc() - tsc_start;
    const std::uint64_t elapsed_ns = monotonic_ns() - ns_start;
    // Without progress on both clocks there is no rate: tsc_ghz stays empty and both TSC rows are
    // left out. 9,000,000 ticks in 3,000,000 ns give 3.0.
    if (elapsed_ns > 0 && tsc_ticks > 0) {
        const double ghz = static_cast<double>(tsc_ticks) / static_cast<double>(elapsed_ns);
        costs.tsc_ghz = ghz;
        // A TSC step is a tick: its resolution seen is the tick, rounded.
        const auto step_ns = [&](const Gaps& g) -> std::optional<std::uint64_t> {
            if (!g.smallest_step) return std::nullopt;
            // At 3.0 ticks per ns a step of one tick is 0.33 ns and rounds to 0; the lower limit
            // of 1 keeps the resolution from reading as zero.
            return std::max<std::uint64_t>(1, ticks_to_ns(*g.smallest_step, ghz));
        };
        costs.clocks.push_back({"TSC (rdtsc)", "instruction", ticks_to_ns(tsc.p50, ghz),
                                ticks_to_ns(tsc.p99, ghz), std::nullopt, tsc.amortised / ghz,
                                step_ns(tsc)});
        costs.clocks.push_back({"TSC (rdtscp)", "instruction", ticks_to_ns(tscp.p50, ghz),
                                ticks_to_ns(tscp.p99, ghz), std::nullopt, tscp.amortised / ghz,
                                step_ns(tscp)});
    }
    return costs;
}

}  // namespace tickprobe
