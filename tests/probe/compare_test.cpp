// `tickprobe compare`: the noise tests as tables, the report reader on every
// layout and on broken files, and a mutation fuzzer that must never crash it.
#include "probe/compare/comparison.hpp"
#include "probe/compare/noise.hpp"
#include "probe/compare/report_reader.hpp"
#include "tests/golden.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tickprobe {
namespace {

using nlohmann::json;

TEST(NoiseTests, RatesAreApartOnlyBeyondTheTwoProportionTest) {
    const struct {
        std::uint64_t k1, n1, k2, n2;
        Change expected;
    } cases[] = {
        {100, 1'000'000, 100, 1'000'000, Change::same},   // identical
        {100, 1'000'000, 110, 1'000'000, Change::same},   // within the noise
        {100, 1'000'000, 300, 1'000'000, Change::worse},  // a clear rise
        {300, 1'000'000, 100, 1'000'000, Change::better},
        {0, 1'000, 0, 1'000, Change::same},  // none in either
        {5, 0, 9, 10, Change::same},         // nothing measured
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_rates(c.k1, c.n1, c.k2, c.n2), c.expected)
            << c.k1 << "/" << c.n1 << " vs " << c.k2 << "/" << c.n2;
    }
}

TEST(NoiseTests, SharesAreApartOnlyWhenTheirIntervalsAre) {
    EXPECT_EQ(compare_intervals(0.6, 0.7, 0.6, 0.7), Change::same);
    EXPECT_EQ(compare_intervals(0.6, 0.7, 0.69, 0.8), Change::same);  // overlapping
    EXPECT_EQ(compare_intervals(0.6, 0.7, 0.71, 0.8), Change::better);
    EXPECT_EQ(compare_intervals(0.6, 0.7, 0.4, 0.59), Change::worse);
}

// `count` values spread evenly over buckets 10 ns wide, from `from_ns`.
DistributionFigures even(std::uint64_t count, std::uint64_t from_ns) {
    DistributionFigures d;
    d.count = count;
    for (std::uint64_t i = 0; i < 100; ++i) {
        d.buckets.push_back({from_ns + i * 10, from_ns + i * 10 + 9, count / 100});
    }
    return d;
}

TEST(NoiseTests, QuantilesAreApartOnlyBeyondTheirRankIntervals) {
    const auto [low, high] = quantile_interval(even(100'000, 0).buckets, 100'000, 0.5);
    EXPECT_LE(low, 490U);  // the median of 0 to 999 ns, give or take its rank's noise
    EXPECT_GE(high, 509U);
    EXPECT_EQ(compare_quantiles(even(100'000, 0), even(100'000, 0), 0.5), Change::same);
    EXPECT_EQ(compare_quantiles(even(100'000, 0), even(100'000, 5), 0.5), Change::same);
    EXPECT_EQ(compare_quantiles(even(100'000, 0), even(100'000, 200), 0.5), Change::worse);
    EXPECT_EQ(compare_quantiles(even(100'000, 200), even(100'000, 0), 0.5), Change::better);
    // Few values widen the interval: a shift that many values show is noise for few.
    EXPECT_EQ(compare_quantiles(even(100, 0), even(100, 100), 0.5), Change::same);
    EXPECT_EQ(compare_quantiles(even(100'000, 0), even(100'000, 100), 0.5), Change::worse);
}

TEST(ReportReader, ReadsEveryLayoutTickprobeWrote) {
    const auto five = read_report(golden("report_cpus.json"), "cpus.json");
    ASSERT_TRUE(five.has_value()) << five.error();
    EXPECT_EQ(five->schema_version, 5);
    ASSERT_EQ(five->cpus.size(), 2U);
    EXPECT_EQ(five->cpus[1].cpu, 11);
    const auto keys = [](const RunFigures& run) {
        std::vector<std::string> names;
        for (const CauseFigure& cause : run.cpus[0].causes) names.push_back(cause.name);
        return names;
    };
    // Causes are matched by their keys, which hold from run to run.
    EXPECT_EQ(keys(*five),
              (std::vector<std::string>{"outside", "uncovered", "LOC", "kworker/3:*"}));
    // Version 4 had no keys: its task names are read without their ids.
    json four = json::parse(golden("report.json"));
    four["schema_version"] = 4;
    for (json& cause : four.at("cpus").at(0).at("causes").at("gaps").at(1).at("causes")) {
        cause.erase("key");
        if (cause.at("kind") == "task") cause["name"] = "kworker/3:1 (pid 211)";
    }
    const auto older = read_report(four.dump(), "four.json");
    ASSERT_TRUE(older.has_value()) << older.error();
    EXPECT_EQ(keys(*older).back(), "kworker/3:*");
    const auto& four_cpu = *older;
    // Version 3: one CPU at the top level, as the schema had it.
    json three = four;
    json cpu = three.at("cpus").at(0);
    three.erase("cpus");
    three["schema_version"] = 3;
    for (const char* key : {"cpu", "gaps", "wakeups", "warp", "causes", "verdict"}) {
        three[key] = cpu.at(key);
    }
    const auto old = read_report(three.dump(), "three.json");
    ASSERT_TRUE(old.has_value()) << old.error();
    ASSERT_EQ(old->cpus.size(), 1U);
    EXPECT_EQ(old->cpus[0].gaps.count, four_cpu.cpus[0].gaps.count);
    EXPECT_EQ(keys(*old), keys(*older));  // a version 3 report keeps its causes
    // Version 1 had no stability interval and no causes: read without them.
    three["schema_version"] = 1;
    const auto first = read_report(three.dump(), "one.json");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(first->cpus[0].stability.has_value());
    EXPECT_TRUE(first->cpus[0].causes.empty());
}

TEST(ReportReader, RefusesBadFilesSayingWhatIsWrong) {
    const std::string report = golden("report.json");
    json wrong = json::parse(report);
    wrong["cpus"][0]["gaps"]["p99_ns"] = "41";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "x.json: empty"},
        {"  \n", "x.json: empty"},
        {report.substr(0, report.size() / 2), "x.json: not JSON ("},
        {"[1, 2]", "x.json: not a report of tickprobe (not a JSON object)"},
        {"{\"a\": 1}", "x.json: no schema_version, so not a report of tickprobe"},
        {"{\"schema_version\": 6}",
         "x.json: schema_version 6 is not one that tickprobe has written (1 to 5)"},
        {wrong.dump(), "x.json: cpus[0].gaps.p99_ns is not a whole number"},
        {std::string(100, '[') + std::string(100, ']'),
         "x.json: nested deeper than 32 levels, as no report of tickprobe is"},
        {std::string(kLargestReport + 1, ' '), "x.json: larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        const auto read = read_report(c.text, "x.json");
        ASSERT_FALSE(read.has_value()) << c.error;
        EXPECT_EQ(read.error().rfind(c.error, 0), 0U) << read.error();
    }
}

TEST(Comparison, TheSameRunIsTheSameAndAClearChangeIsWorse) {
    const RunFigures run = read_report(golden("report_cpus.json"), "a").value_or(RunFigures{});
    const Comparison same = compare_runs(run, run);
    EXPECT_FALSE(same.worse());
    EXPECT_TRUE(same.differences.empty());
    ASSERT_EQ(same.cpus.size(), 2U);
    RunFigures louder = run;
    louder.kernel = "6.18.0";
    CpuFigures& cpu = louder.cpus[1];
    cpu.gaps.above_10us = cpu.gaps.count / 100;  // from none to one in a hundred
    for (auto& [id, ok] : cpu.rules) ok = false;
    const Comparison worse = compare_runs(run, louder);
    EXPECT_TRUE(worse.worse());
    ASSERT_FALSE(worse.differences.empty());
    EXPECT_EQ(worse.differences[0], "kernel changed: 6.1.0-28-amd64 → 6.18.0");
    const auto& figures = worse.cpus[1].figures;
    const auto rate = std::ranges::find(figures, "gaps above 10 µs", &ComparedFigure::figure);
    ASSERT_NE(rate, figures.end());
    EXPECT_EQ(rate->word, Change::worse);
    // A CPU in one run only is listed, not compared.
    louder.cpus.pop_back();
    const Comparison fewer = compare_runs(run, louder);
    EXPECT_EQ(fewer.only_old, std::vector<int>{11});
    EXPECT_EQ(fewer.cpus.size(), 1U);
}

TEST(Comparison, MutatedAndTruncatedReportsNeverCrashIt) {
    // Thousands of broken copies of a real report: each is read as a report
    // or refused with a message; a read one compares. Run under the
    // sanitizers in CI, this finds what a crash would hide.
    const std::string report = golden("report_cpus.json");
    const RunFigures good = read_report(report, "good").value_or(RunFigures{});
    std::mt19937 random(20261223);
    const std::string tokens[] = {"{",
                                  "}",
                                  "[",
                                  "]",
                                  ",",
                                  ":",
                                  "\"",
                                  "-1",
                                  "1e400",
                                  "null",
                                  "true",
                                  "\"x\"",
                                  "18446744073709551616",
                                  "\\u0000",
                                  "0.5"};
    std::size_t read_ok = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = report;
        switch (i % 4) {
            case 0:  // truncated
                text.resize(std::uniform_int_distribution<std::size_t>(0, text.size())(random));
                break;
            case 1:  // bytes flipped
                for (int k = 0; k < 8; ++k) {
                    const auto at =
                        std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
                    text[at] =
                        static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
                }
                break;
            case 2: {  // a token put in
                const auto at = std::uniform_int_distribution<std::size_t>(0, text.size())(random);
                text.insert(at, tokens[static_cast<std::size_t>(i) % std::size(tokens)]);
                break;
            }
            default: {  // a span cut out
                const auto at =
                    std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
                text.erase(at, std::uniform_int_distribution<std::size_t>(1, 400)(random));
                break;
            }
        }
        const auto read = read_report(text, "mutated.json");
        if (!read) {
            EXPECT_EQ(read.error().rfind("mutated.json: ", 0), 0U);
            continue;
        }
        ++read_ok;
        static_cast<void>(compare_runs(good, *read).worse());
        static_cast<void>(compare_runs(*read, good).worse());
    }
    EXPECT_GT(read_ok, 0U);
}

}  // namespace
}  // namespace tickprobe
