// Phase 2: what one clock read costs, for each way a program can read the
// time, and whether clock_gettime goes through the vDSO.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tickprobe {

struct ClockCost {
    std::string name;          // "CLOCK_MONOTONIC", "CLOCK_MONOTONIC (syscall)", "TSC (rdtsc)", ...
    std::string via;           // "vdso", "syscall" or "instruction"
    std::uint64_t p50_ns = 0;  // of back-to-back reading gaps
    std::uint64_t p99_ns = 0;
    std::optional<std::uint64_t> resolution_ns;  // clock_getres; none for the TSC
    // What one read costs within a batch of reads in a row: the gap of a
    // pair can be no smaller than one step of the clock, a batch can.
    double amortised_ns = 0.0;
    // The smallest difference seen between two reads that differ: the
    // resolution in fact, beside the one clock_getres claims.
    std::optional<std::uint64_t> seen_resolution_ns;
};

struct ClockCosts {
    std::vector<ClockCost> clocks;       // the four clocks, the system call, rdtsc, rdtscp
    std::uint64_t monotonic_p50_ns = 0;  // CLOCK_MONOTONIC through clock_gettime
    std::uint64_t syscall_p50_ns = 0;    // the same through the system call
    std::optional<double> tsc_ghz;       // TSC ticks per ns, measured against CLOCK_MONOTONIC
};

// How clock_gettime reaches a clock whose reads cost `clock_p50_ns`, when the
// system call costs `syscall_p50_ns`: through the vDSO when it costs less
// than half the system call.
std::string classify_via(std::uint64_t clock_p50_ns, std::uint64_t syscall_p50_ns);

// TSC ticks at `ghz` ticks per ns, as whole nanoseconds, rounded.
std::uint64_t ticks_to_ns(std::uint64_t ticks, double ghz);

// Times `reads` back-to-back pairs of each clock, on the calling thread.
ClockCosts measure_clock_costs(int reads = 20000);

}  // namespace tickprobe
