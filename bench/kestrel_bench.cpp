// Measures the suite's own overhead against the physical floor: two direct
// CLOCK_MONOTONIC readings around the same unit of work. Ends with the ratio
// of measure_execution_time to that floor.
#include "common/numfmt.hpp"
#include "suite/console_report.hpp"
#include "suite/report_file.hpp"
#include "suite/runner.hpp"
#include "suite/test_utils.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>

namespace kestrel {
namespace {

int unit_of_work() {
    const int x = TestUtils::opaque(42);
    return TestUtils::opaque(x * x + 17);
}

struct Readings {
    timespec start;
    timespec end;
};

// Two direct CLOCK_MONOTONIC readings around the unit of work.
[[gnu::always_inline]] inline Readings read_around_unit_of_work() {
    Readings r{};
    clock_gettime(CLOCK_MONOTONIC, &r.start);
    benchmark::DoNotOptimize(unit_of_work());
    clock_gettime(CLOCK_MONOTONIC, &r.end);
    return r;
}

// The floor: what any tick measurement costs at least.
void BM_Floor_TwoClockGettime(benchmark::State& state) {
    for (auto _ : state) {
        Readings r = read_around_unit_of_work();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Floor_TwoClockGettime);

// The same readings; the counter gap_ns is the mean time between them, the
// least that a tick sample of the unit of work can show.
void BM_Floor_ReadingGap(benchmark::State& state) {
    double gap_ns = 0.0;
    for (auto _ : state) {
        const Readings r = read_around_unit_of_work();
        gap_ns += static_cast<double>((r.end.tv_sec - r.start.tv_sec) * 1000000000 +
                                      (r.end.tv_nsec - r.start.tv_nsec));
    }
    state.counters["gap_ns"] = benchmark::Counter(gap_ns, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Floor_ReadingGap);

void BM_MeasureExecutionTime_Empty(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TestUtils::measure_execution_time([] {}));
    }
}
BENCHMARK(BM_MeasureExecutionTime_Empty);

void BM_MeasureExecutionTime_UnitOfWork(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(TestUtils::measure_execution_time(unit_of_work));
    }
}
BENCHMARK(BM_MeasureExecutionTime_UnitOfWork);

void BM_CollectSamplesAndMetrics(benchmark::State& state) {
    const TestSuiteRunner runner(TestConfig{});
    for (auto _ : state) {
        const auto samples = collect_performance_samples(runner);
        benchmark::DoNotOptimize(PerformanceMetrics::from_samples(samples));
    }
}
BENCHMARK(BM_CollectSamplesAndMetrics)->Unit(benchmark::kMicrosecond);

// The report of a real run of all eight categories.
TestReport full_report() {
    std::ostringstream progress;
    return run_all_tests(TestSuiteRunner(TestConfig{}), progress);
}

void BM_ConsoleReport(benchmark::State& state) {
    const TestReport report = full_report();
    for (auto _ : state) {
        std::ostringstream out;
        write_console_report(report, std::chrono::milliseconds(103), out);
        benchmark::DoNotOptimize(out.str());
    }
}
BENCHMARK(BM_ConsoleReport);

void BM_ReportFileRendering(benchmark::State& state) {
    const TestReport report = full_report();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            render_report_json(report, std::chrono::milliseconds(103), 1766412345));
    }
}
BENCHMARK(BM_ReportFileRendering);

void BM_Plain(benchmark::State& state) {
    double v = 0.8999983333341667;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(common::numfmt::plain(v));
    }
}
BENCHMARK(BM_Plain);

void BM_Fixed2(benchmark::State& state) {
    double v = 28.1234;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(common::numfmt::fixed(v, 2));
    }
}
BENCHMARK(BM_Fixed2);

void BM_Sci2(benchmark::State& state) {
    double v = 6.62607015e-34;
    for (auto _ : state) {
        benchmark::DoNotOptimize(v);
        benchmark::DoNotOptimize(common::numfmt::sci(v, 2));
    }
}
BENCHMARK(BM_Sci2);

// Prints as usual and keeps each benchmark's time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> times;
};

}  // namespace
}  // namespace kestrel

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    kestrel::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto floor = reporter.times.find("BM_Floor_TwoClockGettime");
    const auto measured = reporter.times.find("BM_MeasureExecutionTime_UnitOfWork");
    if (floor != reporter.times.end() && measured != reporter.times.end()) {
        std::printf("measure_execution_time / floor: %.3f\n", measured->second / floor->second);
    }
    benchmark::Shutdown();
    return 0;
}
