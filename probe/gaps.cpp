/*
 * Measures how long a thread is kept from reading the clock, and derives two rates from the
 * counts. measure_gaps reads the clock in a tight loop and records the time between neighbouring
 * reads; the two functions after it turn counts of gaps into a chance and a share, and give
 * nothing when there are no gaps to divide by.
 */
#include "gaps.hpp"

#include "clock_read.hpp"
#include "cpu.hpp"

#include <cmath>

GapResult measure_gaps(std::chrono::nanoseconds duration, int cpu,
                       std::atomic<std::uint64_t>* progress) {
    GapResult result;
    const std::uint64_t start = monotonic_ns();
    const std::uint64_t deadline = start + static_cast<std::uint64_t>(duration.count());
    std::uint64_t previous = start;
    for (std::uint64_t n = 1;; ++n) {
        const std::uint64_t now = monotonic_ns();
        // Each read ends one gap and begins the next, so the gaps add up to the whole duration.
        // The gap that crosses the deadline is recorded too, and the measured time can therefore
        // exceed the one asked for.
        result.gaps.record(previous - start, now - previous);
        previous = now;
        if (now >= deadline) {
            break;
        }
        // Rarely, so that the loop stays as cheap as the reads.
        if ((n & 4095U) == 0) {
            // This runs once in 4096 reads. It counts the checks that found the thread elsewhere,
            // so a short stay on another CPU between two checks goes unseen.
            result.migrations += current_cpu() != cpu ? 1 : 0;
            if (progress != nullptr) {
                // Relaxed order is enough, since the counter stands alone and no other data is
                // published with it.
                progress->store(n, std::memory_order_relaxed);
            }
        }
    }
    result.duration_ns = previous - start;
    return result;
}

std::optional<double> stability_pass_chance(std::uint64_t above_10us, std::uint64_t gaps,
                                            int calls) {
    if (gaps == 0) {
        return std::nullopt;
    }
    const double rate = static_cast<double>(above_10us) / static_cast<double>(gaps);
    // Treats the calls as independent. With 10 gaps above 10 µs in 1000000 the rate is 0.00001,
    // and 0.99999 to the power of 10000 is about 0.905.
    return std::pow(1.0 - rate, static_cast<double>(calls));
}

std::optional<double> sub_microsecond_share(std::uint64_t below_1us, std::uint64_t gaps) {
    if (gaps == 0) {
        return std::nullopt;
    }
    return static_cast<double>(below_1us) / static_cast<double>(gaps);
}
