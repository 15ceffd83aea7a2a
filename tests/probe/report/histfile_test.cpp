// The histogram file, byte for byte as cyclictest's plotting scripts read it.
#include "probe/report/histfile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickprobe {
namespace {

CpuRun counted(int cpu, const std::vector<std::uint64_t>& latencies_ns, std::size_t buckets) {
    CpuRun run;
    run.results.cpu = cpu;
    WakeupResult& w = run.results.wakeups;
    w.per_us = UnitCounts::of(buckets, 1000);
    for (const std::uint64_t ns : latencies_ns) {
        w.latencies.record(0, ns);
        w.per_us.record(ns);
    }
    return run;
}

TEST(Histfile, ALineForEachMicrosecondAColumnForEachCpuThenTheSummary) {
    std::vector<std::uint64_t> many(1'234'567, 1'500);  // wider than six digits
    many.push_back(999);
    const std::vector<CpuRun> runs{counted(2, {999, 1'000, 2'999, 3'000, 7'400'000}, 3),
                                   counted(5, many, 3), counted(9, {}, 3)};
    EXPECT_EQ(render_histfile(runs),
              "# Histogram\n"
              "000000 000001\t000001\t000000\n"
              "000001 000001\t1234567\t000000\n"
              "000002 000001\t000000\t000000\n"
              "# Total: 000000003 001234568 000000000\n"
              "# Min Latencies: 00000 00000 00000\n"
              "# Avg Latencies: 01481 00001 00000\n"
              "# Max Latencies: 07400 00001 00000\n"
              "# Histogram Overflows: 00002 00000 00000\n"
              "# CPUs: 2 5 9\n");
}

}  // namespace
}  // namespace tickprobe
