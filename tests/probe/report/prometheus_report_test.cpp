// The metrics' running totals: what an earlier file gives, and what two
// runs into one file hold.
#include "probe/report/prometheus_report.hpp"
#include "probe/record/finished_run.hpp"
#include "probe/settings/checklist.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A day after the sample runs began.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'798'051'311));

std::string metrics(const Measurement& run, const PreviousTotals& previous) {
    return render_prometheus(finish_run(run, sample_limits(), std::nullopt), previous);
}

TEST(MetricsTotals, ASecondRunAddsItsCountsToEveryCounterAndNoSeries) {
    const Measurement runs = measurement_of({traced_sample_results(), quiet_sibling_results()});
    const std::string first = metrics(runs, fresh_totals("there is no earlier file"));
    const PreviousTotals carried = read_previous_totals(first, kNow);
    ASSERT_EQ(carried.afresh, "");
    EXPECT_EQ(carried.started_s, 1'797'964'911.0);
    // Totals only: neither gauges nor the last run's quantiles.
    for (const auto& [key, value] : carried.series) {
        EXPECT_EQ(key.find("percentile="), std::string::npos) << key;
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
        const bool counts = name.ends_with("_total") || name.ends_with("_seconds_bucket") ||
                            name.ends_with("_seconds_sum") || name.ends_with("_seconds_count");
        SCOPED_TRACE(key);
        if (counts) {
            EXPECT_DOUBLE_EQ(twice.at(key), 2 * value);
        } else {
            EXPECT_EQ(twice.at(key), value);  // gauges: the last run's, and the start marker
        }
    }
    EXPECT_EQ(once.at("kestrel_tickprobe_gap_seconds_bucket{le=\"0.00001\"}"),
              200'000 - 12);  // both CPUs' gaps but the 12 above 10 µs, exactly
}

// No counter falls when a CPU, a kind of cause or a whole family is
// missing from a later run: each earlier total is carried as it was.
TEST(MetricsTotals, ATotalALaterRunDidNotWriteIsCarriedAsItWas) {
    const Measurement runs = measurement_of({sample_results()});  // counted
    std::string first = metrics(runs, fresh_totals(""));
    const std::string kind = R"(kestrel_tickprobe_cpu_gap_cause_kind_seconds_total{cpu="9",)"
                             R"(kind="task"})";
    const std::string other_cpu =
        R"(kestrel_tickprobe_above_total{above="0.00001",cpu="9",phase="gaps"})";
    const std::string late = R"(kestrel_tickprobe_missed_periods_total{cpu="9"})";
    first += kind + " 0.25\n" + other_cpu + " 4\n" +
             "# HELP kestrel_tickprobe_missed_periods_total Missed periods.\n"
             "# TYPE kestrel_tickprobe_missed_periods_total counter\n" +
             late + " 7\n";
    const PreviousTotals read = read_previous_totals(first, kNow);
    ASSERT_EQ(read.afresh, "");
    const std::string later = metrics(runs, read);
    const auto samples = samples_of(later);
    EXPECT_EQ(samples.at(kind), 0.25);
    EXPECT_EQ(samples.at(other_cpu), 4);
    EXPECT_EQ(samples.at(late), 7);
    // The family this run did not write comes with its own HELP and TYPE.
    EXPECT_NE(later.find("# TYPE kestrel_tickprobe_missed_periods_total counter\n" + late + " 7\n"),
              std::string::npos);
    // And the file it makes is read back whole.
    EXPECT_EQ(read_previous_totals(later, kNow).series.size(), read.series.size());
}

TEST(MetricsTotals, ATableKeepsItsTenLargestCausesAndTheRestAsOther) {
    SampleCpu traced = traced_sample_results();
    Attributed attributed = traced.measured.traced.value_or(Attributed{});
    GapCauses& table = attributed.gaps_10us;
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
    traced.measured.traced = attributed;
    const auto out = samples_of(metrics(measurement_of({traced}), fresh_totals("")));
    std::size_t series = 0;
    for (const auto& [key, value] : out) {
        if (key.starts_with(R"(kestrel_tickprobe_gap_cause_seconds{above="0.00001")")) {
            ++series;
        }
    }
    EXPECT_EQ(series, 11U);
    // The four of the sample and the six largest added keep their own; the eight smallest are
    // other.
    EXPECT_DOUBLE_EQ(out.at("kestrel_tickprobe_gap_cause_seconds{above=\"0.00001\","
                            "cause=\"other\",kind=\"other\",evidence=\"traced\"}"),
                     (100 + 101 + 102 + 103 + 104 + 105 + 106 + 107) / 1e9);
}

// A cause's key comes from the host (a task's name): quotes, backslashes
// and line ends in it are escaped in the file, every line stays one sample
// or one comment, and the next run reads the file back whole.
TEST(MetricsTotals, AHostTextInALabelIsEscapedAndReadBackAsItWas) {
    SampleCpu traced = traced_sample_results();
    Attributed attributed = traced.measured.traced.value_or(Attributed{});
    attributed.gaps_10us.causes.push_back(
        {"odd", "say \"hi\"\\\nnow", CauseKind::task, 1, 5'000'000, 1, {}, {}});
    traced.measured.traced = attributed;
    const Measurement runs = measurement_of({traced});
    const std::string first = metrics(runs, fresh_totals(""));
    const std::string series = R"(kestrel_tickprobe_gap_cause_seconds{above="0.00001",)"
                               R"(cause="say \"hi\"\\\nnow",kind="task",evidence="traced"})";
    ASSERT_NE(first.find(series + " "), std::string::npos) << first;
    std::size_t at = 0;
    while (at < first.size()) {
        const std::size_t end = first.find('\n', at);
        const std::string line = first.substr(at, end - at);
        EXPECT_TRUE(line.starts_with("# ") || line.starts_with("kestrel_tickprobe_")) << line;
        at = end + 1;
    }
    const PreviousTotals read = read_previous_totals(first, kNow);
    EXPECT_EQ(read.afresh, "");
    const auto once = samples_of(first);
    const auto twice = samples_of(metrics(runs, read));
    EXPECT_EQ(twice.at(series), once.at(series));  // the last run's, not a total
}

// The series by name are the last run's: fifty runs, each beside a cause
// of a new name, end with as many series as two.
TEST(MetricsTotals, SeriesStayAsManyWhateverTheNamesSeen) {
    std::string file;
    std::size_t after_second = 0;
    for (int k = 0; k < 50; ++k) {
        SampleCpu traced = traced_sample_results();
        Attributed attributed = traced.measured.traced.value_or(Attributed{});
        const std::string name = "interferer" + std::to_string(k);
        attributed.gaps_10us.causes.push_back(
            {name + " (process 7)", name, CauseKind::task, 1, 5'000'000, 1, {}, {}});
        traced.measured.traced = attributed;
        file = metrics(measurement_of({traced}),
                       k == 0 ? fresh_totals("") : read_previous_totals(file, kNow));
        if (k == 1) after_second = samples_of(file).size();
    }
    const auto last = samples_of(file);
    EXPECT_EQ(last.size(), after_second);
    EXPECT_EQ(last.count(R"(kestrel_tickprobe_gap_cause_seconds{above="0.00001",)"
                         R"(cause="interferer49",kind="task",evidence="traced"})"),
              1U);
    EXPECT_DOUBLE_EQ(last.at("kestrel_tickprobe_runs_total"), 50);
}

// `cpus` traced CPUs of the sample, numbered from 0.
Measurement many_cpus(int cpus) {
    std::vector<SampleCpu> each;
    for (int cpu = 0; cpu < cpus; ++cpu) {
        SampleCpu one = traced_sample_results();
        one.measured.cpu = cpu;
        each.push_back(std::move(one));
    }
    return measurement_of(std::move(each));
}

// The series of a file: those of each CPU and those of the host.
std::pair<std::map<std::string, std::size_t>, std::size_t> series_by_cpu(const std::string& text) {
    std::map<std::string, std::size_t> cpus;
    std::size_t host = 0;
    for (const auto& [key, value] : samples_of(text)) {
        const std::size_t at = key.find("cpu=\"");
        if (at == std::string::npos) {
            ++host;
        } else {
            ++cpus[key.substr(at + 5, key.find('"', at + 5) - at - 5)];
        }
    }
    return {cpus, host};
}

// By default each CPU has at most 24 series (17 and one for each rule) and
// the host's are as many whatever the CPUs: series = host + CPUs × (17 + rules).
TEST(MetricsSeries, EachCpuHasAtMost24AndTheHostAsManyWhateverTheCpus) {
    std::optional<std::size_t> host_of_one;
    for (const int cpus : {1, 9, 15}) {
        SCOPED_TRACE(cpus);
        const FinishedRun run = finish_run(many_cpus(cpus), sample_limits(), std::nullopt);
        const std::string text = render_prometheus(run, fresh_totals(""));
        const auto [per_cpu, host] = series_by_cpu(text);
        ASSERT_EQ(per_cpu.size(), static_cast<std::size_t>(cpus));
        const std::size_t rules = run.cpus.front().verdict.rules.size();
        EXPECT_EQ(rules, 7U);
        for (const auto& [cpu, series] : per_cpu) EXPECT_EQ(series, 17 + rules) << cpu;
        if (!host_of_one) host_of_one = host;
        EXPECT_EQ(host, *host_of_one);
        EXPECT_LE(host, 400U);
        EXPECT_EQ(samples_of(text).size(), host + static_cast<std::size_t>(cpus) * (17 + rules));
        // In detail each CPU has its histograms, whose counts sum to the host's exactly.
        const auto detail =
            samples_of(render_prometheus(run, fresh_totals(""), MetricsDetail::cpu));
        const auto hosts = samples_of(text);
        double summed = 0;
        for (int cpu = 0; cpu < cpus; ++cpu) {
            std::string key = R"(kestrel_tickprobe_cpu_gap_seconds_bucket{cpu=")";
            key += std::to_string(cpu);
            key += R"(",le="0.00001"})";
            summed += detail.at(key);
        }
        EXPECT_EQ(summed, hosts.at("kestrel_tickprobe_gap_seconds_bucket{le=\"0.00001\"}"));
    }
}

// A run beside a busy task, one without it, and one with it again, into one
// file: no counter vanishes, none falls, and the task's time is the sum of
// the runs'. (The causes by name are the last run's gauges.)
TEST(MetricsSeries, NoCounterVanishesWhenACauseKindIsAbsent) {
    const auto without_tasks = [](SampleCpu cpu) {
        Attributed attributed = cpu.measured.traced.value_or(Attributed{});
        for (GapCauses* table : {&attributed.gaps_1us, &attributed.gaps_10us}) {
            std::erase_if(table->causes, [](const auto& c) { return c.kind == CauseKind::task; });
        }
        cpu.measured.traced = attributed;
        return cpu;
    };
    const std::string task = R"(kestrel_tickprobe_cpu_gap_cause_kind_seconds_total{cpu="3",)"
                             R"(kind="task"})";
    const std::string host_task = R"(kestrel_tickprobe_gap_cause_kind_seconds_total{)"
                                  R"(above="0.00001",kind="task",evidence="traced"})";
    std::string file;
    std::map<std::string, double> before;
    std::vector<double> each_run;
    for (const bool busy : {true, false, true}) {
        const SampleCpu cpu =
            busy ? traced_sample_results() : without_tasks(traced_sample_results());
        const std::string alone = metrics(measurement_of({cpu}), fresh_totals(""));
        each_run.push_back(samples_of(alone).at(task));
        file = metrics(measurement_of({cpu}),
                       file.empty() ? fresh_totals("") : read_previous_totals(file, kNow));
        const auto now = samples_of(file);
        for (const auto& [key, value] : before) {
            const std::string name = key.substr(0, key.find('{'));
            if (!name.ends_with("_total") && !name.ends_with("_bucket")) continue;  // gauges
            SCOPED_TRACE(key);
            ASSERT_TRUE(now.contains(key));
            EXPECT_GE(now.at(key), value);
        }
        EXPECT_TRUE(now.contains(host_task));
        before = now;
    }
    EXPECT_GT(each_run[0], 0.0);
    EXPECT_EQ(each_run[1], 0.0);
    EXPECT_DOUBLE_EQ(before.at(task), each_run[0] + each_run[1] + each_run[2]);
}

}  // namespace
}  // namespace tickprobe
