// The clock reads that the phases time, inlined so that a measuring loop
// costs no more than the reads themselves.
#pragma once

#include <cstdint>
#include <ctime>

#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

namespace tickprobe {

inline std::uint64_t read_ns(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

inline std::uint64_t monotonic_ns() { return read_ns(CLOCK_MONOTONIC); }

// CLOCK_MONOTONIC through the system call, never through the vDSO.
inline std::uint64_t monotonic_syscall_ns() {
    timespec ts{};
    ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

inline std::uint64_t read_tsc() { return __rdtsc(); }

inline std::uint64_t read_tscp() {
    unsigned int aux = 0;
    return __rdtscp(&aux);
}

}  // namespace tickprobe
