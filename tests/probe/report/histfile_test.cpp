// The histogram file, byte for byte as cyclictest's plotting scripts read it.
#include "probe/report/histfile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickprobe {
namespace {

CpuRun counted(int cpu, const std::vector<std::uint64_t>& latencies_ns, std::size_t buckets) {
    CpuRun run;
    run.measured.cpu = cpu;
    WakeupResult& w = run.measured.wakeups;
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

// The gaps' file has a line for every bucket from the first gap's to the
// last one's, empty ones too, headed by the bucket's lower bound in ns.
TEST(Histfile, TheGapsFileHasEveryBucketBetweenTheSmallestAndTheLargestGap) {
    CpuRun one;
    one.measured.cpu = 1;
    CpuRun other;
    other.measured.cpu = 4;
    for (const std::uint64_t ns : {20, 20, 127}) one.measured.gaps.gaps.record(0, ns);
    for (const std::uint64_t ns : {300, 301}) other.measured.gaps.gaps.record(0, ns);
    const std::string text = render_gap_histfile({one, other});
    // 20 to 127 ns a bucket each, 128 to 255 too, then [256, 258) ... [300, 302).
    std::size_t rows = 0;
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++rows;
    EXPECT_EQ(rows, 1 + (128 - 20) + 128 + (300 - 256) / 2 + 1 + 5);
    EXPECT_TRUE(text.starts_with("# Histogram\n000020 000002\t000000\n000021 000000\t000000\n"))
        << text;
    EXPECT_NE(text.find("\n000127 000001\t000000\n000128 000000\t000000\n"), std::string::npos);
    EXPECT_TRUE(
        text.ends_with("\n000298 000000\t000000\n"
                       "000300 000000\t000002\n"
                       "# Total: 000000003 000000002\n"
                       "# Min Gaps: 00020 00300\n"
                       "# Avg Gaps: 00055 00300\n"
                       "# Max Gaps: 00127 00301\n"
                       "# CPUs: 1 4\n"))
        << text;
    EXPECT_EQ(render_gap_histfile({}),
              "# Histogram\n# Total:\n# Min Gaps:\n# Avg Gaps:\n"
              "# Max Gaps:\n# CPUs:\n");
}

}  // namespace
}  // namespace tickprobe
