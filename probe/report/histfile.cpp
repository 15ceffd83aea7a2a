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
        append_padded(out, figure(run.results.wakeups), width);
    }
    out += '\n';
}

}  // namespace

std::string render_histfile(const std::vector<CpuRun>& runs) {
    std::size_t buckets = 0;
    for (const CpuRun& run : runs) {
        buckets = std::max(buckets, run.results.wakeups.per_us.counts.size());
    }
    std::string out = "# Histogram\n";
    for (std::size_t us = 0; us < buckets; ++us) {
        append_padded(out, us, 6);
        out += ' ';
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const std::vector<std::uint64_t>& counts = runs[i].results.wakeups.per_us.counts;
            if (i > 0) out += '\t';
            append_padded(out, us < counts.size() ? counts[us] : 0, 6);
        }
        out += '\n';
    }
    const auto total = [](const WakeupResult& w) {
        std::uint64_t sum = 0;
        for (const std::uint64_t count : w.per_us.counts) sum += count;
        return sum;
    };
    const auto us = [](std::uint64_t ns) { return ns / 1000; };
    summary_line(out, "Total", runs, 9, total);
    summary_line(out, "Min Latencies", runs, 5,
                 [&](const WakeupResult& w) { return us(w.latencies.histogram.min()); });
    summary_line(out, "Avg Latencies", runs, 5, [&](const WakeupResult& w) {
        const std::uint64_t count = w.latencies.histogram.count();
        return count == 0 ? 0 : us(w.latencies.histogram.sum() / count);
    });
    summary_line(out, "Max Latencies", runs, 5,
                 [&](const WakeupResult& w) { return us(w.latencies.histogram.max()); });
    summary_line(out, "Histogram Overflows", runs, 5,
                 [](const WakeupResult& w) { return w.per_us.overflows; });
    out += "# CPUs:";
    for (const CpuRun& run : runs) out.append(" ").append(std::to_string(run.results.cpu));
    out += '\n';
    return out;
}

}  // namespace tickprobe
