#include "probe/measure/gaps.hpp"

#include "probe/measure/clock_read.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"

#include <algorithm>

namespace tickprobe {

GapResult measure_gaps(std::chrono::nanoseconds duration, int cpu,
                       std::atomic<std::uint64_t>* progress, WindowQueue* windows,
                       std::uint64_t break_ns) {
    GapResult result;
    result.heat = TimeBins::over(static_cast<std::uint64_t>(duration.count()));
    result.stretches = Stretches::over(static_cast<std::uint64_t>(duration.count()));
    const std::uint64_t start = monotonic_ns();
    result.start_ns = start;
    std::uint64_t next_stretch = start + result.stretches.width_ns;
    std::uint64_t stretch_max = 0;
    const std::uint64_t deadline = start + static_cast<std::uint64_t>(duration.count());
    std::uint64_t previous = start;
    std::uint64_t window_left = StabilityWindows::kGaps;
    std::uint64_t above_before_window = 0;
    int last_on = cpu;
    unsigned continues = continued_count();  // as of the last long gap
    // The gaps that take the rare branch: those of 1 µs or more, and those
    // above a break below 1 µs.
    const std::uint64_t rare_ns =
        break_ns != 0 ? std::min<std::uint64_t>(1000, break_ns + 1) : 1000;
    for (std::uint64_t n = 1;; ++n) {
        const std::uint64_t now = monotonic_ns();
        result.gaps.record(previous - start, now - previous);
        if (now - previous >= rare_ns) [[unlikely]] {
            if (now - previous >= 1000) {
                result.heat.record(previous - start, now - previous);
                stretch_max = std::max(stretch_max, now - previous);
                if (windows != nullptr) windows->push({previous, now});
            }
            const unsigned before = continues;
            // A gap that held the run's pause (stopped and continued) is no break.
            if (break_ns != 0 && now - previous > break_ns && !continued_since(before)) {
                request_break({cpu, false, now - previous, now});
                previous = now;
                break;
            }
            continues = continued_count();
        }
        previous = now;
        // A window failed when a gap above 10 µs came since it began.
        if (--window_left == 0) {
            result.windows.close(result.gaps.above_10us != above_before_window);
            above_before_window = result.gaps.above_10us;
            window_left = StabilityWindows::kGaps;
        }
        if (now >= deadline) {
            break;
        }
        if (now >= next_stretch) [[unlikely]] {
            result.stretches.close(result.gaps, result.windows, stretch_max);
            stretch_max = 0;
            next_stretch += result.stretches.width_ns;
            previous = monotonic_ns();  // the closing is no gap of the thread's
        }
        // Rarely, so that the loop stays as cheap as the reads.
        if ((n & 4095U) == 0) {
            if (stop_requested()) {
                break;
            }
            // A migration is a change of CPU between two samples.
            const int now_on = current_cpu();
            result.migrations += now_on != last_on ? 1 : 0;
            last_on = now_on;
            if (progress != nullptr) {
                progress->store(n, std::memory_order_relaxed);
            }
            if (windows != nullptr) {
                windows->publish(now);
            }
        }
    }
    if (windows != nullptr) {
        windows->publish(previous);
    }
    result.stretches.close(result.gaps, result.windows, stretch_max);
    result.duration_ns = previous - start;
    result.heat.cover(result.duration_ns);  // gaps under 1 µs are not recorded, but were there
    return result;
}

PauseGaps pause_gaps(const std::vector<LargeValue>& largest, std::uint64_t start_ns,
                     const std::vector<std::uint64_t>& continued_at) {
    PauseGaps found;
    for (const LargeValue& gap : largest) {
        const std::uint64_t begin = start_ns + gap.offset_ns;
        const bool held = std::ranges::any_of(continued_at, [&](std::uint64_t at) {
            return at >= begin && at <= begin + gap.value_ns;
        });
        found.ns += held ? gap.value_ns : 0;
        found.gaps += held ? 1 : 0;
    }
    return found;
}

}  // namespace tickprobe
