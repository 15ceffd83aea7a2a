#include "probe/report/histfile.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace tickprobe {

namespace {

// `value` in decimal, with leading zeros to `width` digits at least.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
    std::array<char, 24> digits{};
    char* const end = std::to_chars(digits.begin(), digits.end(), value).ptr;
    const auto length = static_cast<std::size_t>(end - digits.begin());
    out.append(width > length ? width - length : 0, '0');
    out.append(digits.begin(), end);
}

// "# Name: 00003 00004": one figure for each CPU.
template <typename Figure>
void summary_line(std::string& out, std::string_view name, const std::vector<CpuRun>& runs,
                  std::size_t width, Figure figure) {
    out.append("# ").append(name).append(":");
    for (const CpuRun& run : runs) {
        out += ' ';
        append_padded(out, figure(run.measured), width);
    }
    out += '\n';
}

// "000012 000001\t000034": a bucket's first column, then count(i) for each
// CPU i of the run.
template <typename Count>
void bucket_line(std::string& out, std::uint64_t first, std::size_t cpus, Count count) {
    append_padded(out, first, 6);
    out += ' ';
    for (std::size_t i = 0; i < cpus; ++i) {
        if (i > 0) out += '\t';
        append_padded(out, count(i), 6);
    }
    out += '\n';
}

void cpus_line(std::string& out, const std::vector<CpuRun>& runs) {
    out += "# CPUs:";
    for (const CpuRun& run : runs) out.append(" ").append(std::to_string(run.measured.cpu));
    out += '\n';
}

// The exact mean of a histogram's values, rounded down; 0 when empty.
std::uint64_t mean_of(const Histogram& h) { return h.count() == 0 ? 0 : h.sum() / h.count(); }

}  // namespace

std::string render_histfile(const std::vector<CpuRun>& runs) {
    std::size_t buckets = 0;
    for (const CpuRun& run : runs) {
        buckets = std::max(buckets, run.measured.wakeups.per_us.counts.size());
    }
    std::string out = "# Histogram\n";
    for (std::size_t us = 0; us < buckets; ++us) {
        bucket_line(out, us, runs.size(), [&](std::size_t i) {
            const std::vector<std::uint64_t>& counts = runs[i].measured.wakeups.per_us.counts;
            return us < counts.size() ? counts[us] : 0;
        });
    }
    const auto latencies = [](const CpuMeasurement& r) -> const Histogram& {
        return r.wakeups.latencies.histogram;
    };
    summary_line(out, "Total", runs, 9, [](const CpuMeasurement& r) {
        std::uint64_t sum = 0;
        for (const std::uint64_t count : r.wakeups.per_us.counts) sum += count;
        return sum;
    });
    summary_line(out, "Min Latencies", runs, 5,
                 [&](const CpuMeasurement& r) { return latencies(r).min() / 1000; });
    summary_line(out, "Avg Latencies", runs, 5,
                 [&](const CpuMeasurement& r) { return mean_of(latencies(r)) / 1000; });
    summary_line(out, "Max Latencies", runs, 5,
                 [&](const CpuMeasurement& r) { return latencies(r).max() / 1000; });
    summary_line(out, "Histogram Overflows", runs, 5,
                 [](const CpuMeasurement& r) { return r.wakeups.per_us.overflows; });
    cpus_line(out, runs);
    return out;
}

std::string render_gap_histfile(const std::vector<CpuRun>& runs) {
    const auto gaps = [](const CpuMeasurement& r) -> const Histogram& {
        return r.gaps.gaps.histogram;
    };
    std::size_t first = SIZE_MAX;
    std::size_t last = 0;
    for (const CpuRun& run : runs) {
        const Histogram& h = gaps(run.measured);
        if (h.count() == 0) continue;
        first = std::min(first, Histogram::index_of(h.min()));
        last = std::max(last, Histogram::index_of(std::min(h.max(), Histogram::kHighest)));
    }
    // The counts of each CPU by bucket, read once.
    std::vector<std::vector<Histogram::Bucket>> held;
    held.reserve(runs.size());
    for (const CpuRun& run : runs) held.push_back(gaps(run.measured).buckets());
    std::vector<std::size_t> next(runs.size(), 0);
    std::string out = "# Histogram\n";
    for (std::size_t index = first; index <= last && first != SIZE_MAX; ++index) {
        const Histogram::Bucket bucket = Histogram::bounds_of(index);
        bucket_line(out, bucket.lower_ns, runs.size(), [&](std::size_t i) {
            const std::vector<Histogram::Bucket>& own = held[i];
            std::size_t& at = next[i];
            if (at < own.size() && own[at].lower_ns == bucket.lower_ns) return own[at++].count;
            return std::uint64_t{0};
        });
    }
    summary_line(out, "Total", runs, 9, [&](const CpuMeasurement& r) { return gaps(r).count(); });
    summary_line(out, "Min Gaps", runs, 5, [&](const CpuMeasurement& r) { return gaps(r).min(); });
    summary_line(out, "Avg Gaps", runs, 5,
                 [&](const CpuMeasurement& r) { return mean_of(gaps(r)); });
    summary_line(out, "Max Gaps", runs, 5, [&](const CpuMeasurement& r) { return gaps(r).max(); });
    cpus_line(out, runs);
    return out;
}

}  // namespace tickprobe
