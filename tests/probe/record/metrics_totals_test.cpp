// The earlier metrics file read back by the format's rules: which lines
// start the totals afresh, and what is kept of the rest.
#include "probe/record/metrics_totals.hpp"
#include "probe/record/finished_run.hpp"
#include "probe/report/prometheus_report.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <unistd.h>

namespace tickprobe {
namespace {

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'798'051'311));

std::string good_file() {
    return render_prometheus(
        finish_run(measurement_of({sample_results()}), sample_limits(), std::nullopt),
        fresh_totals(""));
}

std::string with_marker(std::string text, const std::string& value) {
    const std::string marker = "\nkestrel_tickprobe_totals_start_timestamp_seconds ";
    const std::size_t at = text.find(marker) + marker.size();
    return text.replace(at, text.find('\n', at) - at, value);
}

TEST(MetricsTotals, ALineTheFormatDoesNotAllowStartsTheTotalsAfreshNamingIt) {
    const std::string good = good_file();
    const std::string next_line = std::to_string(std::ranges::count(good, '\n') + 1);
    const struct {
        std::string text;
        std::string afresh;  // how the note ends; empty where the totals carry on
    } cases[] = {
        {good + "kestrel_tickprobe_runs_total{x y} 1\n", "a label is not name=\"value\""},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"2\"}} 1\n",
         "its value is not a number"},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"2} 1\n",
         "a label is not name=\"value\""},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"\\t\"} 1\n",
         "a label is not name=\"value\""},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"\xff\"} 1\n",
         "a label value is not valid UTF-8 text"},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"2\",cpu=\"3\"} 1\n",
         "a label comes twice"},
        {good + "1kestrel_tickprobe_runs_total 1\n", "a metric name is malformed"},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"5\"} -1\n",
         "a total is negative or not finite"},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"5\"} --5\n",
         "its value is not a number"},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"5\"} NaN\n",
         "a total is negative or not finite"},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"5\"} 1 2 3\n",
         "it holds more than one sample"},
        // The same series with its labels in another order and blanks between them.
        {good +
             "kestrel_tickprobe_above_total{ above = \"0.000001\", phase=\"gaps\",cpu=\"3\", } 1\n",
         "its series comes twice"},
        {good + "# TYPE kestrel_tickprobe_x countr\n", "a TYPE line names no type of the format"},
        {good + "# TYPE kestrel_tickprobe_runs_total counter\n",
         "a TYPE line comes twice or after its samples"},
        // Declared for the first time, but after samples of its own.
        {good + "kestrel_tickprobe_late_total 1\n# TYPE kestrel_tickprobe_late_total counter\n",
         "a TYPE line comes twice or after its samples"},
        {good + "# HELP kestrel_tickprobe_x \xc3\n", "a HELP text is not valid UTF-8 text"},
        {with_marker(good, "1e300"),
         "says the totals began at 1e300 s, which is no time between 2000 and 100 years from now"},
        {with_marker(good, "99999999999"),
         "says the totals began at 99999999999 s, which is no time between 2000 and 100 years "
         "from now"},
        {with_marker(good, "NaN"),
         "says the totals began at nan s, which is no time between 2000 and 100 years from now"},
        {with_marker(good, "0"),
         "says the totals began at 0 s, which is no time between 2000 and 100 years from now"},
        // A total of another layout of the series: an earlier tickprobe's.
        {good + "kestrel_tickprobe_gap_seconds_count{cpu=\"3\"} 5\n",
         "(kestrel_tickprobe_gap_seconds_count) has the labels of another layout of the series, "
         "which an earlier tickprobe wrote"},
        // What the format allows is kept, or left as the last run's own.
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"a\\\"b\\\\c\"} 2\n",
         ""},
        {good + "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"9\"} 1e300\n", ""},
        {good + "kestrel_tickprobe_gauge_of_someone NaN 1700000000000\n", ""},
        {good + "\n# a comment\n\t\n", ""},
        {"", "it was written by an older tickprobe, without running totals"},
        {std::string((std::size_t{16} << 20U) + 1, '#'), "it is larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(good.size() < c.text.size() ? good.size() : 0, 80));
        const PreviousTotals read = read_previous_totals(c.text, kNow);
        if (c.afresh.empty()) {
            EXPECT_EQ(read.afresh, "");
            EXPECT_FALSE(read.series.empty());
            continue;
        }
        EXPECT_TRUE(read.series.empty());
        EXPECT_TRUE(read.afresh.ends_with(c.afresh)) << read.afresh;
        if (c.text.starts_with(good) && std::ranges::count(c.text.substr(good.size()), '\n') == 1) {
            EXPECT_TRUE(read.afresh.starts_with("its line " + next_line + " ")) << read.afresh;
        }
    }
}

TEST(MetricsTotals, WhatIsKeptIsEachTotalOfAFamilyThisVersionWrites) {
    const std::string text =
        good_file() +
        "kestrel_tickprobe_above_total{above=\"1\",phase=\"p\",cpu=\"a\\\"b\\\\c\"} 2\n" +
        "# TYPE kestrel_tickprobe_gap_cause_seconds_total counter\n"
        "kestrel_tickprobe_gap_cause_seconds_total{cause=\"bash\"} 5\n"
        "# TYPE kestrel_tickprobe_runs_by_hand counter\n"
        "kestrel_tickprobe_runs_by_hand 5\n";
    const PreviousTotals read = read_previous_totals(text, kNow);
    ASSERT_EQ(read.afresh, "");
    EXPECT_EQ(read.started_s, 1'797'964'911.0);
    EXPECT_EQ(read.series.at(R"(kestrel_tickprobe_above_total{above="1",cpu="a\"b\\c",phase="p"})"),
              2);
    EXPECT_EQ(read.series.at("kestrel_tickprobe_runs_total"), 1);
    for (const auto& [key, value] : read.series) {
        EXPECT_EQ(key.find("quantile="), std::string::npos) << key;  // the last run's
        EXPECT_EQ(key.find("rule_ok"), std::string::npos) << key;
        EXPECT_EQ(key.find("by_hand"), std::string::npos) << key;  // not a family of ours
        EXPECT_EQ(key.find("gap_cause_seconds_total"), std::string::npos) << key;  // retired
    }
    EXPECT_EQ(totals_note("/x/t.prom", read),
              "Metrics: the counters in /x/t.prom carry on from the totals it held, begun "
              "2026-12-22T18:41:51Z.");
    EXPECT_EQ(totals_note("/x/t.prom", read_previous_totals("", kNow)),
              "Metrics: the counters in /x/t.prom start afresh: it was written by an older "
              "tickprobe, without running totals.");
}

// The families carried from an earlier file are exactly those whose
// samples a run writes as totals, in detail.
TEST(MetricsTotals, TheFamiliesCarriedAreTheOnesARunCounts) {
    const std::string text = render_prometheus(
        finish_run(measurement_of({traced_sample_results()}), sample_limits(), std::nullopt),
        fresh_totals(""), MetricsDetail::cpu);
    std::vector<std::string> written;
    for (std::size_t at = text.find("# TYPE "); at != std::string::npos;
         at = text.find("# TYPE ", at + 1)) {
        const std::string line = text.substr(at + 7, text.find('\n', at) - at - 7);
        if (!line.ends_with(" gauge")) written.push_back(line);  // "NAME TYPE"
    }
    std::vector<std::string> listed;
    listed.reserve(kCountingFamilies.size());
    for (const CountingFamily& f : kCountingFamilies) {
        std::string entry(kMetricsPrefix);
        entry += std::string(f.name) + " " + std::string(f.type);
        listed.push_back(std::move(entry));
    }
    std::ranges::sort(written);
    std::ranges::sort(listed);
    EXPECT_EQ(written, listed);
}

TEST(MetricsTotals, SeriesKeysIgnoreTheOrderOfLabelsAndEscapeValues) {
    EXPECT_EQ(series_key("m", {{"b", "1"}, {"a", "x\"y"}}), R"(m{a="x\"y",b="1"})");
    EXPECT_EQ(series_key("m", {}), "m");
    const std::pair<std::string, std::string> labels[] = {
        {"plain", "plain"},
        {R"(back\slash)", R"(back\\slash)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", "two\\nlines"},
        {"<&>'", "<&>'"},
    };
    for (const auto& [raw, escaped] : labels) {
        EXPECT_EQ(escape_label_value(raw), escaped) << raw;
    }
}

}  // namespace
}  // namespace tickprobe
