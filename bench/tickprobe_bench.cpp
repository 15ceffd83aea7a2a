// Measures tickprobe's gap loop against the floor it must stay at: a bare
// back-to-back CLOCK_MONOTONIC pair, in the same run. Also counts the heap
// allocations of recording. Ends with the ratio of the two p50 gaps.
#include "clock_read.hpp"
#include "distribution.hpp"
#include "gaps.hpp"
#include "histogram.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> allocations{0};

std::uint64_t bare_pair_p50 = 0;
std::uint64_t gap_loop_p50 = 0;

// The floor: p50 of the gap between two bare back-to-back reads.
void BM_BareClockPair(benchmark::State& state) {
    Histogram histogram;
    for (auto _ : state) {
        const std::uint64_t first = monotonic_ns();
        const std::uint64_t second = monotonic_ns();
        histogram.record(second - first);
    }
    bare_pair_p50 = histogram.percentile(0.5);
    state.counters["p50_ns"] = static_cast<double>(bare_pair_p50);
}
BENCHMARK(BM_BareClockPair);

// The gap phase itself, 100 ms a run: its p50 gap holds the loop's own cost.
void BM_GapLoop(benchmark::State& state) {
    std::uint64_t gaps = 0;
    for (auto _ : state) {
        const GapResult result = measure_gaps(std::chrono::milliseconds(100), 0, nullptr);
        gap_loop_p50 = result.gaps.histogram.percentile(0.5);
        gaps += result.gaps.histogram.count();
    }
    state.counters["p50_ns"] = static_cast<double>(gap_loop_p50);
    state.counters["gaps"] =
        benchmark::Counter(static_cast<double>(gaps), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GapLoop)->Unit(benchmark::kMillisecond)->Iterations(5);

// Recording into a distribution; the counter allocations must stay 0.
void BM_RecordGap(benchmark::State& state) {
    static Distribution distribution;  // too large for the stack of every run
    std::uint64_t value = 17;
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        value = value * 6364136223846793005U + 1442695040888963407U;
        distribution.record(0, value >> 40U);
    }
    state.counters["allocations"] = static_cast<double>(allocations.load() - before);
}
BENCHMARK(BM_RecordGap);

}  // namespace

// Counts every heap allocation of the process. GCC cannot see that the
// deletes below pair with this new, both on malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (bare_pair_p50 > 0 && gap_loop_p50 > 0) {
        std::printf("gap loop p50 / bare pair p50: %.3f\n",
                    static_cast<double>(gap_loop_p50) / static_cast<double>(bare_pair_p50));
    }
    benchmark::Shutdown();
    return 0;
}
