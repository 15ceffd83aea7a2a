// Ranking the CPUs of a run: the quietest, the worst, the rows and the
// details shown.
#include "probe/judge/cpu_ranking.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace tickprobe {
namespace {

std::vector<CpuStanding> four() {
    return {{4, 900, 20.0, 90'000, false, {4, 12}},
            {5, 100, 1.0, 40'000, true, {5, 13}},
            {6, 100, 0.5, 40'000, true, {6, 14}},
            {7, 300, 2.0, 50'000, true, {7, 15}}};
}

TEST(CpuRanking, NamesTheQuietestAndTheWorst) {
    const std::vector<CpuStanding> cpus = four();
    EXPECT_EQ(ranked(cpus), (std::vector<std::size_t>{2, 1, 3, 0}));  // p99.99, then the rate
    EXPECT_EQ(quietest_text(cpus),
              "quietest: 6, 5, 7, 4; pin the scheduler's threads there (taskset -c 4-7)");
    EXPECT_EQ(worst(cpus), 0U);
    std::vector<CpuStanding> passing = cpus;
    passing[0].ok = true;
    EXPECT_EQ(worst(passing), 0U);  // the loudest of all when none fails
    passing[3].ok = false;
    EXPECT_EQ(worst(passing), 3U);  // a failing CPU before a louder passing one
    EXPECT_EQ(quietest_text({cpus[0]}), "");
    // One 24 ms gap makes the quietest percentiles loud.
    std::vector<CpuStanding> spiked = cpus;
    spiked[2].max_ns = 24'000'000;
    EXPECT_EQ(ranked(spiked), (std::vector<std::size_t>{1, 3, 0, 2}));
    EXPECT_EQ(loudness(spiked[2]), 24.0);
    EXPECT_EQ(loudness(cpus[0]), 0.2);  // its rate, 20 per million of 100
}

TEST(CpuRanking, NamesAFailingCpuWhoseSiblingPasses) {
    std::vector<CpuStanding> cpus = four();
    cpus.push_back({12, 100, 0.0, 0, true, {4, 12}});
    cpus.push_back({13, 100, 0.0, 0, false, {5, 13}});
    EXPECT_EQ(failing_beside_passing_sibling(cpus),
              (std::vector<std::pair<int, int>>{{4, 12}, {13, 5}}));
}

TEST(CpuRanking, ALongTableShowsTheFailingTheBestAndTheWorst) {
    std::vector<CpuStanding> cpus;
    cpus.reserve(20);
    for (int cpu = 0; cpu < 20; ++cpu) {
        cpus.push_back({cpu, static_cast<std::uint64_t>(1000 + cpu), 0.0, 0, cpu != 10, {cpu}});
    }
    EXPECT_EQ(shown_rows(cpus, false), (std::vector<std::size_t>{0, 1, 2, 10, 17, 18, 19}));
    EXPECT_EQ(shown_rows(cpus, true).size(), 20U);
    cpus.resize(16);
    EXPECT_EQ(shown_rows(cpus, false).size(), 16U);
}

// A page draws every CPU of a small host in detail; of a big one those it
// names and the three best and worst, each once, in the CPUs' order.
TEST(CpuRanking, APageDrawsTheNamedTheBestAndTheWorstOfABigHost) {
    std::vector<CpuStanding> cpus;
    cpus.reserve(20);
    for (int cpu = 0; cpu < 20; ++cpu) {
        cpus.push_back({cpu, static_cast<std::uint64_t>(1000 + cpu), 0.0, 0, true, {cpu}});
    }
    EXPECT_EQ(detailed_cpus(cpus, {10, 10, 99}),
              (std::vector<std::size_t>{0, 1, 2, 10, 17, 18, 19}));
    cpus.resize(16);
    EXPECT_EQ(detailed_cpus(cpus, {}).size(), 16U);
}

}  // namespace
}  // namespace tickprobe
