// Measures tickprobe's gap loop against the floor it must stay at: a bare
// back-to-back CLOCK_MONOTONIC pair, in the same run, with the kernel's
// events traced too where that is permitted. Also counts the heap
// allocations of recording, times the attribution (with and without
// keeping windows), the HTML report of 15 CPUs and its size, and reads the
// peak memory of whole runs. Ends with the ratios of the p50 gaps.
#include "probe/compare/comparison.hpp"
#include "probe/compare/run_figures.hpp"
#include "probe/measure/attribution.hpp"
#include "probe/measure/clock_read.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/distribution.hpp"
#include "probe/measure/gaps.hpp"
#include "probe/measure/histogram.hpp"
#include "probe/measure/tracing.hpp"
#include "probe/record/finished_run.hpp"
#include "probe/record/report_file.hpp"
#include "probe/record/report_reader.hpp"
#include "probe/report/html_report.hpp"
#include "probe/report/json_report.hpp"
#include "tests/probe/sample_results.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tickprobe {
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
        const GapResult result = measure_gaps(std::chrono::milliseconds(100), 0, nullptr, nullptr);
        gap_loop_p50 = result.gaps.histogram.percentile(0.5);
        gaps += result.gaps.histogram.count();
    }
    state.counters["p50_ns"] = static_cast<double>(gap_loop_p50);
    state.counters["gaps"] =
        benchmark::Counter(static_cast<double>(gaps), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GapLoop)->Unit(benchmark::kMillisecond)->Iterations(5);

std::uint64_t traced_loop_p50 = 0;

// The gap phase with its CPU traced and the windows handed to the reader,
// as a run does it; skipped where tracing is not permitted.
void BM_GapLoopTraced(benchmark::State& state) {
    static const TracingAccess access = open_tracing_access();  // before any thread
    const std::vector<int> allowed = allowed_cpus();
    const int cpu = allowed.front();
    if (!pin_current_thread(cpu)) {
        state.SkipWithError("cannot pin");
        return;
    }
    auto session = TraceSession::start(access, {cpu}, {static_cast<int>(::gettid())},
                                       helper_cpus(allowed, {cpu}), 512);
    if (!session) {
        state.SkipWithError(access.dir ? "cannot make a tracing instance"
                                       : access.unavailable.c_str());
        return;
    }
    for (auto _ : state) {
        const GapResult result =
            measure_gaps(std::chrono::milliseconds(100), cpu, nullptr, &(*session)->queue(0));
        traced_loop_p50 = result.gaps.histogram.percentile(0.5);
    }
    TraceFacts facts;
    const Attributed attributed = (*session)->finish(facts).at(0);
    state.counters["p50_ns"] = static_cast<double>(traced_loop_p50);
    state.counters["events"] = static_cast<double>(facts.events);
    state.counters["lost_events"] = static_cast<double>(facts.lost_events);
    state.counters["gaps_1us"] = static_cast<double>(attributed.gaps_1us.gaps);
}
BENCHMARK(BM_GapLoopTraced)->Unit(benchmark::kMillisecond)->Iterations(5);

// Attributing 256 Ki gaps against 1 Mi events: a tick, a softirq and
// another task's stretch around every fourth gap. With an argument of 1
// each gap is larger than the last, so that every one is kept with its
// timeline: the most that keeping windows can cost.
void BM_Attribution(benchmark::State& state) {
    NameTable names;
    const std::uint32_t loc = names.id("LOC");
    const std::uint32_t timer = names.id("softirq TIMER");
    const std::uint32_t other = names.id("kworker/3:1");
    const std::uint32_t us = names.id("tickprobe");
    std::vector<TraceEvent> events;
    std::vector<Window> gaps;
    constexpr std::uint64_t kGaps = std::uint64_t{256} * 1024;
    constexpr std::size_t kEvents = std::size_t{1024} * 1024;
    for (std::uint64_t i = 0; events.size() < kEvents; ++i) {
        const std::uint64_t t = i * 20'000;
        events.push_back({t + 100, 0, EventKind::enter, 0, loc, 0});
        events.push_back({t + 900, 0, EventKind::leave, 0, loc, 0});
        events.push_back({t + 1'000, 0, EventKind::enter, 0, timer, 0});
        events.push_back({t + 1'500, 0, EventKind::leave, 0, timer, 0});
        events.push_back({t + 2'000, 0, EventKind::switch_to, 211, other, 0});
        events.push_back({t + 5'000, 0, EventKind::switch_to, 1, us, 0});
        events.push_back({t + 9'000, 0, EventKind::wakeup, 77, 0, 0});
        events.push_back({t + 9'500, 0, EventKind::migrate, 77, 0, 1});
    }
    for (std::uint64_t i = 0; i < kGaps; ++i) {
        const std::uint64_t t = i * 20'000 * (events.size() / 8) / kGaps;
        gaps.push_back({t, t + 6'000 + (state.range(0) == 1 ? i / 64 : 0), false});
    }
    for (auto _ : state) {
        Attribution attribution({0, 1, {}, 0, nullptr, 0, 0, {}}, names);
        attribution.add(events, gaps);
        benchmark::DoNotOptimize(attribution.result());
    }
    state.counters["gaps"] = static_cast<double>(gaps.size());
    state.counters["events"] = static_cast<double>(events.size());
}
BENCHMARK(BM_Attribution)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Draws the page of the report `json`, parsed and read back each time as
// a run's --html does (render reads no report beyond kLargestReport), once
// an iteration; counts its bytes and the report's.
void draw_pages(benchmark::State& state, const std::string& json) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto saved = read_saved_report(nlohmann::json::parse(json), "run.json");
        if (!saved) {
            state.SkipWithError(saved.error().context.c_str());
            break;
        }
        const std::string page = render_html_page(saved->run);
        bytes = page.size();
        benchmark::DoNotOptimize(page);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["json_bytes"] = static_cast<double>(json.size());
}

// The HTML report of 15 and of 256 traced CPUs at their largest: ten gaps
// and ten wake-ups each, every one with as many spans as are kept, all of
// them with long names. Timed from the JSON text, as a run draws it; the
// page's size is the counter `bytes`, which must stay under 2 MiB for 15
// CPUs, and under 5 MB and 1 s for 256.
void BM_HtmlReportAtItsLargest(benchmark::State& state) {
    std::vector<SampleCpu> results;
    for (int cpu = 0; cpu < state.range(0); ++cpu) {
        SampleCpu r = traced_sample_results();
        r.measured.cpu = cpu;
        if (!r.measured.traced) continue;
        Attributed& a = *r.measured.traced;
        Timeline full;
        full.events = 500;
        for (std::size_t k = 0; k < Timeline::kMostSpans; ++k) {
            full.spans.push_back(
                {k * 600, 500, k % 2 == 0 ? CauseKind::interrupt : CauseKind::task,
                 "kworker/" + std::to_string(cpu) + ":1 (thread 4242 of process 4242 kworker)",
                 static_cast<int>(k % 3)});
        }
        a.largest.assign(kKeptWindows, {1'000'000, 40'000, "LOC", 9'000, 7'000, full});
        a.latest.assign(kKeptWindows, {2'000'000, 40'000, 30'000, 35'000, full});
        results.push_back(std::move(r));
    }
    const std::string json = render_json_report(
        report_document(finish_run(measurement_of(std::move(results)), sample_limits(), 0)));
    draw_pages(state, json);
}
BENCHMARK(BM_HtmlReportAtItsLargest)->Arg(15)->Arg(256)->Unit(benchmark::kMillisecond);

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
}  // namespace tickprobe

// The peak resident memory (VmHWM) of the process `pid` so far, in KiB; 0
// before it runs tickprobe (a forked copy of this process) and once it has ended.
long peak_resident_kib(pid_t pid) {
    std::error_code error;
    const std::string proc = "/proc/" + std::to_string(pid);
    if (std::filesystem::read_symlink(proc + "/exe", error) !=
        std::filesystem::canonical(TICKPROBE, error)) {
        return 0;
    }
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// Runs tickprobe quietly with `args`; its peak resident memory in KiB,
// read from /proc while it runs, since the rusage of a child forked from
// here would count this process too, and its wall time in seconds.
std::pair<long, double> run_tickprobe(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0) {
            ::_exit(126);
        }
        std::vector<char*> argv{const_cast<char*>(TICKPROBE)};  // NOLINT: execv's signature
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));  // NOLINT
        argv.push_back(nullptr);
        ::execv(TICKPROBE, argv.data());
        ::_exit(127);
    }
    long peak_kib = 0;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        peak_kib = std::max(peak_kib, peak_resident_kib(pid));
        ::usleep(1000);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return {peak_kib, took.count()};
}

// Peak resident memory of a whole run of state.range(0) seconds, in KiB: it
// must not grow with the duration.
void BM_PeakResidentMemory(benchmark::State& state) {
    long peak_kib = 0;
    for (auto _ : state) {
        peak_kib = run_tickprobe({"--duration", std::to_string(state.range(0)), "--quiet"}).first;
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak_kib);
}
BENCHMARK(BM_PeakResidentMemory)->Arg(1)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

// The largest --repeat report of one CPU that a run takes (as many runs of
// 0.1 s as fit the readers' bound): the peak memory of the run with it and
// without it, their difference the writing's (`writing_kib`, which must stay
// under twice the report's size, `report_kib`), and the report read back by
// compare and by render.
void BM_LargestRepeatReport(benchmark::State& state) {
    const std::string cpu = std::to_string(tickprobe::allowed_cpus().front());
    // Each run and the pooled figures, as the run counts them.
    const std::size_t runs = tickprobe::kLargestReport / tickprobe::kReportBytesPerCpuRun - 1;
    const std::filesystem::path json_path =
        std::filesystem::temp_directory_path() / ("tickprobe-bench-" + std::to_string(::getpid()));
    const std::vector<std::string> args{"--cpu",        cpu,   "--repeat", std::to_string(runs),
                                        "--duration",   "0.1", "--quiet",  "--no-trace",
                                        "--no-progress"};
    long with_json = 0;
    long without = 0;
    for (auto _ : state) {
        std::vector<std::string> writing = args;
        writing.insert(writing.end(), {"--json", json_path.string()});
        with_json = run_tickprobe(writing).first;
        without = run_tickprobe(args).first;
    }
    const auto text = tickprobe::read_report_file(json_path.string());
    std::filesystem::remove(json_path);
    if (!text) {
        state.SkipWithError(text.error().context.c_str());
        return;
    }
    const auto read = tickprobe::read_report_runs(*text, "largest.json");
    if (!read || read->size() != runs) state.SkipWithError("compare does not read the report");
    const auto drawn = tickprobe::read_report_text(*text, "largest.json");
    if (!drawn) state.SkipWithError("render does not read the report");
    state.counters["runs"] = static_cast<double>(runs);
    state.counters["report_kib"] = static_cast<double>(text->size() >> 10U);
    state.counters["peak_rss_kib"] = static_cast<double>(with_json);
    state.counters["writing_kib"] = static_cast<double>(with_json - without);
}
BENCHMARK(BM_LargestRepeatReport)->Iterations(1)->Unit(benchmark::kSecond);

// A run of one CPU against one of every allowed CPU: the peak memory of
// each and its growth per CPU, and the wall time of each.
void BM_EveryCpu(benchmark::State& state) {
    const std::vector<int> allowed = tickprobe::allowed_cpus();
    std::pair<long, double> one;
    std::pair<long, double> all;
    for (auto _ : state) {
        one =
            run_tickprobe({"--cpu", std::to_string(allowed.front()), "--duration", "1", "--quiet"});
        all = run_tickprobe({"--cpus", "all", "--duration", "1", "--quiet"});
    }
    state.counters["cpus"] = static_cast<double>(allowed.size());
    state.counters["one_cpu_rss_kib"] = static_cast<double>(one.first);
    state.counters["all_cpus_rss_kib"] = static_cast<double>(all.first);
    state.counters["rss_kib_per_cpu"] =
        allowed.size() > 1
            ? static_cast<double>(all.first - one.first) / static_cast<double>(allowed.size() - 1)
            : 0.0;
    state.counters["one_cpu_wall_s"] = one.second;
    state.counters["all_cpus_wall_s"] = all.second;
}
BENCHMARK(BM_EveryCpu)->Iterations(1)->Unit(benchmark::kSecond);

// The HTML report of a real traced run of every allowed CPU, 20 s, timed
// from its JSON text: the page's size (`bytes`) must stay under 2 MiB and
// its drawing under 100 ms, as for the made-up run above.
void BM_HtmlReportOfARealRun(benchmark::State& state) {
    const std::filesystem::path json_path =
        std::filesystem::temp_directory_path() / ("tickprobe-bench-" + std::to_string(::getpid()));
    run_tickprobe({"--cpus", "all", "--duration", "20", "--quiet", "--json", json_path.string()});
    std::ifstream file(json_path);
    const std::string json{std::istreambuf_iterator<char>(file), {}};
    std::filesystem::remove(json_path);
    tickprobe::draw_pages(state, json);
}
BENCHMARK(BM_HtmlReportOfARealRun)->Unit(benchmark::kMillisecond);

// `tickprobe compare` of two sides of 5 reports of 256 CPUs each, made by
// widening a real run's report and written as tickprobe writes them
// (indented, about 24 MB each): reading the ten reports and judging them
// must take under 5 s and 1 GB (`peak_rss_mib`, the process's high-water mark).
void BM_CompareManyCpus(benchmark::State& state) {
    const std::filesystem::path json_path =
        std::filesystem::temp_directory_path() / ("tickprobe-bench-" + std::to_string(::getpid()));
    run_tickprobe({"--duration", "1", "--quiet", "--json", json_path.string()});
    nlohmann::json real = nlohmann::json::parse(std::ifstream(json_path));
    std::filesystem::remove(json_path);
    const nlohmann::json one = real.at("cpus").at(0);
    real["cpus"] = nlohmann::json::array();
    for (int cpu = 0; cpu < 256; ++cpu) {
        nlohmann::json entry = one;
        entry["cpu"] = cpu;
        real["cpus"].push_back(std::move(entry));
    }
    real["detail_cpu"] = 0;
    std::vector<std::string> texts;
    for (int run = 0; run < 10; ++run) {
        real["started_at"] = "2027-01-01T00:00:0" + std::to_string(run) + "Z";
        texts.push_back(real.dump(2));
    }
    double judge_s = 0.0;  // of the time, judging the runs once read
    for (auto _ : state) {
        std::vector<std::vector<tickprobe::RunFigures>> sides(2);
        for (std::size_t i = 0; i < texts.size(); ++i) {
            auto runs = tickprobe::read_report_runs(texts[i], "run" + std::to_string(i) + ".json");
            if (!runs) state.SkipWithError(runs.error().context.c_str());
            if (runs) sides[i / 5].push_back(std::move(runs->front()));
        }
        const auto judging = std::chrono::steady_clock::now();
        auto compared = tickprobe::compare_sides(sides[0], sides[1]);
        benchmark::DoNotOptimize(compared);
        judge_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - judging).count();
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["report_mib"] = static_cast<double>(texts.front().size()) / (1 << 20);
    state.counters["judge_s"] = judge_s;
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_CompareManyCpus)->Iterations(1)->Unit(benchmark::kSecond);

// The wall time of a traced run against one without tracing (--no-trace),
// the median of three of each, taken in turns: on one CPU and on every
// allowed one. The limit is 1.15.
void BM_TracedWallTime(benchmark::State& state) {
    const std::vector<int> allowed = tickprobe::allowed_cpus();
    const auto median_of = [](std::vector<double> times) {
        std::ranges::sort(times);
        return times[times.size() / 2];
    };
    const auto ratio = [&](const std::vector<std::string>& cpus, const char* name) {
        std::vector<double> traced;
        std::vector<double> counted;
        for (int k = 0; k < 3; ++k) {
            std::vector<std::string> args = cpus;
            args.insert(args.end(), {"--duration", "5", "--quiet"});
            traced.push_back(run_tickprobe(args).second);
            args.emplace_back("--no-trace");
            counted.push_back(run_tickprobe(args).second);
        }
        const double t = median_of(traced);
        const double c = median_of(counted);
        state.counters[std::string(name) + "_traced_s"] = t;
        state.counters[std::string(name) + "_counted_s"] = c;
        state.counters[std::string(name) + "_ratio"] = t / c;
    };
    for (auto _ : state) {
        ratio({"--cpu", std::to_string(allowed.back())}, "one_cpu");
        ratio({"--cpus", "all"}, "all_cpus");
    }
}
BENCHMARK(BM_TracedWallTime)->Iterations(1)->Unit(benchmark::kSecond);

// Each of four CPUs' p50 gap measured alone, then on all four at once;
// the counter is the largest ratio, together over alone.
void BM_FourCpusAtOnce(benchmark::State& state) {
    using namespace tickprobe;
    std::vector<int> cpus = allowed_cpus();
    if (cpus.size() < 4) {
        state.SkipWithError("needs four CPUs");
        return;
    }
    cpus.resize(4);
    std::array<std::uint64_t, 4> alone{};
    std::array<std::uint64_t, 4> together{};
    const auto gap_p50 = [](int cpu) {
        return measure_gaps(std::chrono::milliseconds(200), cpu, nullptr, nullptr)
            .gaps.histogram.percentile(0.5);
    };
    for (auto _ : state) {
        for (std::size_t i = 0; i < 4; ++i) {
            PinnedThread one({cpus[i]}, [&, i] { alone[i] = gap_p50(cpus[i]); });
        }
        std::vector<PinnedThread> four;
        four.reserve(4);
        for (std::size_t i = 0; i < 4; ++i) {
            four.emplace_back(std::vector<int>{cpus[i]},
                              [&, i] { together[i] = gap_p50(cpus[i]); });
        }
    }
    double worst = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
        worst = std::max(worst, static_cast<double>(together[i]) / static_cast<double>(alone[i]));
        state.counters["alone_p50_ns_" + std::to_string(i)] = static_cast<double>(alone[i]);
        state.counters["together_p50_ns_" + std::to_string(i)] = static_cast<double>(together[i]);
    }
    state.counters["largest_ratio"] = worst;
}
BENCHMARK(BM_FourCpusAtOnce)->Iterations(1)->Unit(benchmark::kMillisecond);

// Counts every heap allocation of the process. GCC cannot see that the
// deletes below pair with this new, both on malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    tickprobe::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// The analyzer takes the frees of the replaced operators for double frees.
void operator delete(void* p) noexcept {
    std::free(p);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}
void operator delete(void* p, std::size_t /*size*/) noexcept {
    std::free(p);  // NOLINT(clang-analyzer-cplusplus.NewDelete)
}

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (tickprobe::bare_pair_p50 > 0 && tickprobe::gap_loop_p50 > 0) {
        std::printf("gap loop p50 / bare pair p50: %.3f\n",
                    static_cast<double>(tickprobe::gap_loop_p50) /
                        static_cast<double>(tickprobe::bare_pair_p50));
    }
    if (tickprobe::bare_pair_p50 > 0 && tickprobe::traced_loop_p50 > 0) {
        std::printf("traced gap loop p50 / bare pair p50: %.3f\n",
                    static_cast<double>(tickprobe::traced_loop_p50) /
                        static_cast<double>(tickprobe::bare_pair_p50));
    }
    benchmark::Shutdown();
    return 0;
}
