// The metrics' running totals: what an earlier file gives, and what two
// runs into one file hold.
#include "probe/report/prometheus_report.hpp"
#include "probe/finished_run.hpp"
#include "probe/settings.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tickprobe {
namespace {

// Each sample line of a metrics file: its series and value.
std::map<std::string, double> samples_of(const std::string& text) {
    // The map sorts by series, which lets a test compare the series of two files in order,
    // whatever order the files list them in.
    std::map<std::string, double> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty() || line.starts_with('#')) continue;
        // Splits at the last space because a cause taken from a task's name can hold spaces, as
        // the one in the last test does.
        const std::size_t space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

std::string metrics(const std::vector<CpuRun>& runs, const PreviousTotals& previous) {
    // Finishes the runs it is given without changing them, so two texts made from the same runs
    // differ just by the totals passed in.
    return render_prometheus(finish_run(runs, std::nullopt), previous);
}

TEST(Escaping, PrometheusLabelValuesEscapeBackslashesQuotesAndLineEnds) {
    // Backslash, quote and line end are escaped. The last row shows that markup characters, which
    // matter in XML, pass through unchanged.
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

TEST(MetricsTotals, ASecondRunAddsItsCountsToEveryCounterAndNoSeries) {
    // The same finished runs are rendered twice below, so the second file should hold exactly
    // twice the counts of the first.
    const std::vector<CpuRun> runs =
        finish_runs({traced_sample_results(), quiet_sibling_results()}, sample_limits());
    const std::string first = metrics(runs, fresh_totals("there is no earlier file"));
    const PreviousTotals carried = read_previous_totals(first);
    // An empty reason means the file was accepted. With a reason given, no series would be carried
    // and the loop below would check nothing.
    ASSERT_EQ(carried.afresh, "");
    EXPECT_EQ(carried.started_s, 1'797'964'911.0);
    // Totals only: neither gauges nor the last run's quantiles.
    for (const auto& [key, value] : carried.series) {
        EXPECT_EQ(key.find("quantile="), std::string::npos) << key;
        EXPECT_EQ(key.find("rule_ok"), std::string::npos) << key;
    }
    const auto once = samples_of(first);
    const auto twice = samples_of(metrics(runs, carried));
    std::vector<std::string> keys_once;
    std::vector<std::string> keys_twice;
    keys_once.reserve(once.size());
    keys_twice.reserve(twice.size());
    for (const auto& [key, value] : once) keys_once.push_back(key);
    for (const auto& [key, value] : twice) keys_twice.push_back(key);
    EXPECT_EQ(keys_twice, keys_once);  // no series added, none dropped
    for (const auto& [key, value] : once) {
        const std::string name = key.substr(0, key.find('{'));
        // The end of the name tells running totals from gauges. Buckets, sums and counts of the
        // histograms are totals too, while the quantiles, which end in plain _seconds, are not.
        const bool counts = name.ends_with("_total") || name.ends_with("_seconds_bucket") ||
                            name.ends_with("_seconds_sum") || name.ends_with("_seconds_count");
        SCOPED_TRACE(key);
        if (counts) {
            // Compares with a small tolerance, since sums of seconds pass through text and an
            // addition and may differ in the last digits.
            EXPECT_DOUBLE_EQ(twice.at(key), 2 * value);
        } else {
            EXPECT_EQ(twice.at(key), value);  // gauges: the last run's, and the start marker
        }
    }
    EXPECT_EQ(once.at("kestrel_tickprobe_gap_seconds_bucket{cpu=\"3\",le=\"0.00001\"}"),
              100'000 - 12);  // all but the 12 gaps above 10 µs, exactly
}

TEST(MetricsTotals, ACauseMissingFromALaterRunKeepsItsTotal) {
    const std::vector<CpuRun> runs = finish_runs({traced_sample_results()}, sample_limits());
    std::string first = metrics(runs, fresh_totals(""));
    const std::string gone =
        "kestrel_tickprobe_gap_cause_seconds_total{cpu=\"3\",above=\"0.00001\",cause=\"cc1plus\","
        "kind=\"task\",evidence=\"traced\"}";
    const std::string other_cpu = "kestrel_tickprobe_runs_total{cpu=\"99\"}";
    // Adds two totals by hand: a cause that the new run does not see on CPU 3, which it does
    // measure, and a run count for CPU 99, which it does not. The first has nothing added to it
    // and so must stay at 0.25.
    first += gone + " 0.25\n" + other_cpu + " 4\n";
    const auto later = samples_of(metrics(runs, read_previous_totals(first)));
    EXPECT_EQ(later.at(gone), 0.25);
    EXPECT_EQ(later.count(other_cpu), 0U);  // a CPU this run did not measure is left out
}

TEST(MetricsTotals, AnythingButAFileWithTotalsStartsAfreshSayingWhy) {
    const std::vector<CpuRun> runs = finish_runs({sample_results()}, sample_limits());
    const std::string good = metrics(runs, fresh_totals(""));
    std::string older = good;  // without the start marker
    // Cuts one metric out with its comments, from its HELP line up to the next one. The second
    // search starts one character later so that it does not find the same line, and it needs
    // another metric to follow.
    const std::size_t marker =
        older.find("# HELP kestrel_tickprobe_totals_start_timestamp_seconds");
    older.erase(marker, older.find("# HELP", marker + 1) - marker);
    // An empty afresh here means that the reason names a line number and just its ending is
    // compared. The first bad line is appended to the good text, so its number is the count of
    // line ends plus one. The last text is one byte over the 16 MiB limit.
    const struct {
        std::string text;
        std::string afresh;
    } cases[] = {
        {"", "it was written by an older tickprobe, without running totals"},
        {older, "it was written by an older tickprobe, without running totals"},
        {good + "kestrel_tickprobe_runs_total NaN\n",
         "its line " + std::to_string(std::ranges::count(good, '\n') + 1) +
             " is not a sample as tickprobe writes them"},
        {good + "kestrel_tickprobe_runs_total{cpu=\"3} 1\n", ""},
        {good + "kestrel_tickprobe_runs_total -1\n", ""},
        {std::string((std::size_t{16} << 20U) + 1, '#'), "it is larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        const PreviousTotals read = read_previous_totals(c.text);
        // One bad line discards the totals of the whole file, even though the rest of it is good.
        EXPECT_TRUE(read.series.empty());
        if (!c.afresh.empty()) {
            EXPECT_EQ(read.afresh, c.afresh);
        } else {
            EXPECT_TRUE(read.afresh.ends_with(" is not a sample as tickprobe writes them"))
                << read.afresh;
        }
    }
    // Afresh, the totals begin with this run.
    const auto fresh = samples_of(metrics(runs, read_previous_totals(older)));
    EXPECT_EQ(fresh.at("kestrel_tickprobe_totals_start_timestamp_seconds"), 1'797'964'911.0);
    // The older text already holds a count of one run. Carrying it on would give 2, so 1 shows
    // that it was dropped.
    EXPECT_EQ(fresh.at("kestrel_tickprobe_runs_total"), 1.0);
    EXPECT_EQ(totals_note("/x/t.prom", read_previous_totals(older)),
              "Metrics: the counters in /x/t.prom start afresh: it was written by an older "
              "tickprobe, without running totals.");
    // The time in this note is the start marker 1,797,964,911 s written as a calendar date in UTC.
    EXPECT_EQ(totals_note("/x/t.prom", read_previous_totals(good)),
              "Metrics: the counters in /x/t.prom carry on from the totals it held, begun "
              "2026-12-22T18:41:51Z.");
}

TEST(MetricsTotals, ATableKeepsItsTenLargestCausesAndTheRestAsOther) {
    ProbeResults traced = traced_sample_results();
    Attributed attributed = traced.traced.value_or(Attributed{});
    GapCauses& table = attributed.gaps_10us;
    // Adds causes of 100 to 113 ns, all with keys of their own, to the four in the sample, which
    // makes 18 in a table that keeps ten.
    for (int k = 0; k < 14; ++k) {
        table.causes.push_back({"proc" + std::to_string(k) + " (process " + std::to_string(k) + ")",
                                "proc" + std::to_string(k),
                                CauseKind::task,
                                1,
                                static_cast<std::uint64_t>(100 + k),
                                1,
                                {},
                                {}});
    }
    traced.traced = attributed;
    const auto out = samples_of(metrics(finish_runs({traced}, sample_limits()), fresh_totals("")));
    std::size_t series = 0;
    for (const auto& [key, value] : out) {
        // The CPU and the threshold are part of the prefix because the table for gaps above 1 µs
        // has series of the same metric name.
        if (key.starts_with(
                R"(kestrel_tickprobe_gap_cause_seconds_total{cpu="3",above="0.00001")")) {
            ++series;
        }
    }
    // Ten causes under their own names and one more for the rest.
    EXPECT_EQ(series, 11U);
    // The four of the sample and the six largest added keep their own; the eight smallest are
    // other.
    EXPECT_DOUBLE_EQ(out.at("kestrel_tickprobe_gap_cause_seconds_total{cpu=\"3\",above=\"0.00001\","
                            "cause=\"other\",kind=\"other\",evidence=\"traced\"}"),
                     (100 + 101 + 102 + 103 + 104 + 105 + 106 + 107) / 1e9);
}

// A cause's key comes from the host (a task's name): quotes, backslashes
// and line ends in it are escaped in the file, every line stays one sample
// or one comment, and the next run reads the series back to add to it.
TEST(MetricsTotals, AHostTextInALabelIsEscapedAndReadBackAsItWas) {
    ProbeResults traced = traced_sample_results();
    Attributed attributed = traced.traced.value_or(Attributed{});
    // The key puts a backslash right before a line end, the case where an escape applied in the
    // wrong order or read back one character off would show.
    attributed.gaps_10us.causes.push_back(
        {"odd", "say \"hi\"\\\nnow", CauseKind::task, 1, 5'000'000, 1, {}, {}});
    traced.traced = attributed;
    const std::vector<CpuRun> runs = finish_runs({traced}, sample_limits());
    const std::string first = metrics(runs, fresh_totals(""));
    // Three backslashes stand before the n: two for the backslash itself and one that belongs to
    // the escaped line end.
    const std::string series =
        R"(kestrel_tickprobe_gap_cause_seconds_total{cpu="3",above="0.00001",)"
        R"(cause="say \"hi\"\\\nnow",kind="task",evidence="traced"})";
    ASSERT_NE(first.find(series + " "), std::string::npos) << first;
    std::size_t at = 0;
    while (at < first.size()) {
        const std::size_t end = first.find('\n', at);
        const std::string line = first.substr(at, end - at);
        // A line end left as it is would make the rest of the key a line of its own, beginning
        // with now, which matches neither start.
        EXPECT_TRUE(line.starts_with("# ") || line.starts_with("kestrel_tickprobe_")) << line;
        at = end + 1;
    }
    const auto once = samples_of(first);
    const auto twice = samples_of(metrics(runs, read_previous_totals(first)));
    // The total doubles only if the key read back equals the one the new run brings. Otherwise the
    // new time would not be added to the old under this series.
    EXPECT_DOUBLE_EQ(twice.at(series), 2 * once.at(series));
}

}  // namespace
}  // namespace tickprobe
