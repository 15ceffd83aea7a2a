// Every output of tickprobe rendered from the hand-made run and compared
// with its golden file. After an intended change, rewrite them with
//   KESTREL_UPDATE_GOLDENS=1 build/tests/probe/probe_test --gtest_filter='Golden*'
#include "probe/judge/summary.hpp"
#include "probe/judge/verdict.hpp"
#include "probe/record/finished_run.hpp"
#include "probe/record/report_reader.hpp"
#include "probe/report/console_report.hpp"
#include "probe/report/heatmap_svg.hpp"
#include "probe/report/html_report.hpp"
#include "probe/report/json_report.hpp"
#include "probe/report/prometheus_report.hpp"
#include "probe/report/svg_report.hpp"
#include "tests/golden.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace tickprobe {
namespace {

FinishedRun runs_of(std::vector<SampleCpu> results) {
    return finish_run(measurement_of(std::move(results)), sample_limits(), std::nullopt);
}

std::string json_of(std::vector<SampleCpu> results) {
    return render_json_report(report_document(runs_of(std::move(results))));
}

std::string metrics_of(std::vector<SampleCpu> results) {
    return render_prometheus(runs_of(std::move(results)), fresh_totals("there is no earlier file"));
}

TEST(GoldenOutputs, Console) {
    const FinishedRun counted = runs_of({sample_results()});
    std::ostringstream plain;
    print_run_report(plain, counted, {false, false}, false);
    EXPECT_TRUE(matches_golden("console.txt", plain.str()));
    std::ostringstream quiet;
    print_run_report(quiet, counted, {true, true}, false);
    EXPECT_TRUE(matches_golden("console_quiet_colour.txt", quiet.str()));
    std::ostringstream quiet_plain;  // the README's sample
    print_run_report(quiet_plain, counted, {false, true}, false);
    EXPECT_TRUE(matches_golden("console_quiet.txt", quiet_plain.str()));
    std::ostringstream causes;
    print_run_report(causes, runs_of({traced_sample_results()}), {false, false}, false);
    EXPECT_TRUE(matches_golden("console_traced.txt", causes.str()));
    std::ostringstream cpus;
    print_run_report(cpus, runs_of({traced_sample_results(), quiet_sibling_results()}),
                     {false, false}, false);
    EXPECT_TRUE(matches_golden("console_cpus.txt", cpus.str()));
}

TEST(GoldenOutputs, ConsoleOfRepeatedRuns) {
    std::ostringstream one;
    print_run_report(one, repeated_sample({traced_sample_results()}), {false, false}, false);
    EXPECT_TRUE(matches_golden("console_repeat.txt", one.str()));
    std::ostringstream cpus;
    print_run_report(cpus, repeated_sample({traced_sample_results(), quiet_sibling_results()}),
                     {false, false}, false);
    EXPECT_TRUE(matches_golden("console_repeat_cpus.txt", cpus.str()));
}

TEST(GoldenOutputs, Json) {
    EXPECT_TRUE(matches_golden("report.json", json_of({traced_sample_results()})));
    EXPECT_TRUE(matches_golden("report_counted.json", json_of({sample_results()})));
    EXPECT_TRUE(matches_golden("report_cpus.json",
                               json_of({traced_sample_results(), quiet_sibling_results()})));
}

// The page of a run; its saved report, read back, gives the same bytes.
TEST(GoldenOutputs, Html) {
    const FinishedRun two = runs_of({traced_sample_results(), quiet_sibling_results()});
    const std::string page = render_html_page(two);
    EXPECT_TRUE(matches_golden("report.html", page));
    const auto saved = read_report_text(render_json_report(report_document(two)), "two.json");
    ASSERT_TRUE(saved.has_value()) << saved.error().context;
    EXPECT_EQ(render_html_page(saved->run), page);
    EXPECT_TRUE(
        matches_golden("report_counted.html", render_html_page(runs_of({sample_results()}))));
}

// The detail CPU draws every kept window; a folded one its three largest
// gaps and latest wake-ups, and says where the rest are.
// Time without an event is the guest's outside under any hypervisor, one of
// an unknown kind too, as the console has it; on bare metal the kernel's.
// The page's Host section holds every host-wide fact of the console's, in
// the console's words; the run's shared trace is given once, not per CPU.
TEST(HtmlReport, HostAndRunFactsAreTheConsolesAndSharedTotalsOnce) {
    SampleCpu first = traced_sample_results();
    first.facts.host.isolated_cpus = std::vector<int>{3, 11};
    const FinishedRun run = runs_of({first, quiet_sibling_results()});
    std::ostringstream console;
    print_run_report(console, run, {false, false}, false);
    std::string page = render_html_page(run);
    // The page's text, as a browser shows it: its line-break hints dropped.
    for (std::size_t at = 0; (at = page.find("<wbr>", at)) != std::string::npos;) {
        page.erase(at, 5);
    }
    const std::string text = console.str();
    // The console's label, and the page's.
    const std::pair<const char*, const char*> facts[] = {
        {"Host name", "host name"},
        {"Kernel", "kernel"},
        {"CPU model", "CPU model"},
        {"Hypervisor", "hypervisor"},
        {"Logical CPUs", "logical CPUs"},
        {"Clocksource", "clock source"},
        {"TSC flags", "TSC flags"},
        {"SMT", "SMT"},
        {"Governor", "governor"},
        {"Frequency", "frequency"},
        {"Isolated CPUs", "isolated CPUs"},
        {"nohz_full CPUs", "nohz_full CPUs"},
        {"Kernel built with", "kernel built with"},
        {"Preemption", "preemption"},
        {"Idle states", "idle states"},
        {"Load average", "load average"},
        {"Cgroup", "cgroup"},
        {"Timer slack", "timer slack"},
        {"Transparent huge pages", "transparent huge pages"},
    };
    for (const auto& [label, name] : facts) {
        const std::size_t at = text.find("\n  " + std::string(label) + " ");
        ASSERT_NE(at, std::string::npos) << label;
        const std::size_t from = text.find_first_not_of(' ', at + 3 + std::strlen(label));
        const std::string value = text.substr(from, text.find('\n', from) - from);
        EXPECT_NE(page.find("<tr><th>" + std::string(name) + "</th><td>" + escape_xml(value) +
                            "</td></tr>"),
                  std::string::npos)
            << label << ": " << value;
    }
    std::size_t events = 0;
    for (std::size_t at = 0; (at = page.find("<th>kernel events</th>", at)) != std::string::npos;
         ++at) {
        ++events;
    }
    EXPECT_EQ(events, 1U);
}

// A page of --repeat lists each run's figures on each CPU, beside the pool.
TEST(HtmlReport, RepeatedRunsAreListedEachOnItsOwn) {
    const std::string page =
        render_html_page(repeated_sample({traced_sample_results(), quiet_sibling_results()}));
    const std::size_t runs = page.find(
        "<section id=\"runs\">\n<h2>Runs</h2>\n<p>2 of 2 runs of "
        "10 s made back to back; the figures on this page pool");
    ASSERT_NE(runs, std::string::npos);
    const std::string section = page.substr(runs, page.find("</section>", runs) - runs);
    for (const char* row : {"<tr><td>1</td><td>3</td>", "<tr><td>1</td><td>11</td>",
                            "<tr><td>2</td><td>3</td>", "<tr><td>2</td><td>11</td>"}) {
        EXPECT_NE(section.find(row), std::string::npos) << row;
    }
    // The second run's 900 µs gaps are its own.
    const auto row = [&](const std::string& start) {
        const std::size_t at = section.find(start);
        return section.substr(at, section.find("</tr>", at) - at);
    };
    EXPECT_EQ(row("<tr><td>1</td><td>3</td>").find(">900 µs<"), std::string::npos);
    EXPECT_NE(row("<tr><td>2</td><td>3</td>").find(">900 µs<"), std::string::npos);
}

TEST(HtmlReport, TimeOutsideIsNamedAsTheConsoleNamesIt) {
    const std::pair<const char*, bool> cases[] = {
        {"unknown", true}, {"KVM", true}, {"none", false}};
    for (const auto& [hypervisor, guest] : cases) {
        SampleCpu r = traced_sample_results();
        r.facts.host.hypervisor = hypervisor;
        const std::string page = render_html_page(runs_of({r}));
        // The timelines' spans without an event.
        EXPECT_EQ(page.find(">outside the guest kernel: ") != std::string::npos, guest)
            << hypervisor;
        EXPECT_EQ(page.find(">outside the kernel: ") != std::string::npos, !guest) << hypervisor;
    }
}

TEST(HtmlReport, AFoldedCpuDrawsThreeOfEachKeptWindowAndTheDetailCpuAll) {
    std::vector<SampleCpu> results{traced_sample_results(), traced_sample_results()};
    results[1].measured.cpu = 11;
    for (SampleCpu& r : results) {
        Attributed kept = r.measured.traced.value_or(Attributed{});
        kept.largest.resize(kKeptWindows, kept.largest.front());
        kept.latest.resize(kKeptWindows, kept.latest.front());
        // A window of many spans is listed by cause, each once.
        kept.largest.front().timeline.spans.clear();
        for (std::uint64_t k = 0; k < 20; ++k) {
            kept.largest.front().timeline.spans.push_back(
                {k * 2'000, 1'000, CauseKind::interrupt, "LOC", 0});
        }
        r.measured.traced = kept;
    }
    const std::string page = render_html_page(runs_of(results));
    const auto timelines = [&](std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (auto at = page.find("<figure class=\"timeline\"", from); at < to;
             at = page.find("<figure class=\"timeline\"", at + 1)) {
            ++n;
        }
        return n;
    };
    const std::size_t detail = page.find("<section class=\"cpu\"");
    const std::size_t folded = page.find("<details class=\"cpu\"");
    ASSERT_NE(detail, std::string::npos);
    ASSERT_NE(folded, std::string::npos);
    EXPECT_EQ(timelines(detail, folded), 2 * kKeptWindows);
    EXPECT_EQ(timelines(folded, page.find("<section id=\"settings\"")), 6U);
    EXPECT_NE(page.find("The other 7 gaps kept are in the JSON report, and in this page with "
                        "--detail 3."),
              std::string::npos);
    EXPECT_NE(page.find("<li>LOC: 20 spans, 20 µs in all, the first from +0 ns</li>"),
              std::string::npos);
    EXPECT_EQ(page.find("<li>LOC, interrupt: 1.0 µs from +2.0 µs</li>"), std::string::npos);
}

// With more than four CPUs the verdict has a row for each rule, naming the
// CPUs that failed it and the worst of them, so the CPU table follows.
TEST(HtmlReport, ManyCpusGroupTheVerdictByRule) {
    std::vector<SampleCpu> results;
    for (int cpu = 3; cpu < 9; ++cpu) {
        SampleCpu r = traced_sample_results();
        r.measured.cpu = cpu;
        results.push_back(r);
    }
    FinishedRun run = runs_of(results);
    // CPU 7 fails each failed rule worst: its value farthest from the limit.
    for (Rule& r : run.cpus.at(4).verdict.rules) {
        if (r.ok) continue;
        r.value = r.limit + (r.value - r.limit) * 3;
        r.reason = "the worst reason";
    }
    run.standings = stand(run.cpus);  // as the run judged would have them
    const std::string page = render_html_page(run);
    const std::size_t from = page.find("<section id=\"verdict\">");
    const std::string verdict = page.substr(from, page.find("</section>", from) - from);
    std::size_t failed_rules = 0;
    for (const Rule& r : run.cpus.at(0).verdict.rules) {
        if (r.ok) continue;
        ++failed_rules;
        const std::string row = "<tr><td>3-8 (6 of 6)</td><td><code>" + r.id + "</code>";
        const std::size_t at = verdict.find(row);
        ASSERT_NE(at, std::string::npos) << verdict;
        const std::string line = verdict.substr(at, verdict.find("</tr>", at) - at);
        EXPECT_NE(line.find("CPU 7</a>, the worst</td><td>the worst reason</td>"),
                  std::string::npos)
            << line;
    }
    ASSERT_GT(failed_rules, 0U);
    std::size_t rows = 0;
    for (auto at = verdict.find("<tr><td>"); at != std::string::npos;
         at = verdict.find("<tr><td>", at + 1)) {
        ++rows;
    }
    EXPECT_EQ(rows, failed_rules);
}

// The page of a big host: every CPU a row of the table and of each heatmap,
// each drawn at most once, and in detail only the CPU shown, the worst of
// each failed rule and the three best and worst; a small host's, all.
TEST(HtmlReport, ABigHostDrawsEveryCpuOnceAndOnlyTheNamedInDetail) {
    for (const int cpus : {15, 256}) {
        SCOPED_TRACE(cpus);
        std::vector<SampleCpu> results;
        for (int cpu = 0; cpu < cpus; ++cpu) {
            SampleCpu r = traced_sample_results();
            r.measured.cpu = cpu;
            results.push_back(r);
        }
        FinishedRun run = runs_of(results);
        const std::size_t worst = cpus / 2;  // fails each failed rule worst
        for (Rule& r : run.cpus.at(worst).verdict.rules) {
            if (!r.ok) r.value = r.limit + (r.value - r.limit) * 3;
        }
        run.standings = stand(run.cpus);
        const std::string page = render_html_page(run);
        EXPECT_LT(page.size(), cpus > 16 ? 5'000'000U : 1'000'000U);
        std::size_t drawn = 0;
        for (int cpu = 0; cpu < cpus; ++cpu) {
            const std::string n = std::to_string(cpu);
            const auto count = [&](const std::string& what) {
                std::size_t k = 0;
                for (auto at = page.find(what); at != std::string::npos;
                     at = page.find(what, at + 1)) {
                    ++k;
                }
                return k;
            };
            std::string row = R"(<tr><td><a href="#cpu-)";
            row += n;
            row += "\">";
            row += n;
            row += "</a></td>";
            EXPECT_EQ(count(row), 1U) << n;
            EXPECT_GE(count("<title>CPU " + n + ", "), 2U) << n;  // a row of each heatmap
            const std::size_t sections = count("id=\"cpu-" + n + "\"");
            EXPECT_LE(sections, 1U) << n;
            drawn += sections;
        }
        EXPECT_NE(page.find("id=\"cpu-" + std::to_string(worst) + "\""), std::string::npos);
        if (cpus > 16) {
            EXPECT_LE(drawn, 1 + 1 + 3 + 3U);
            EXPECT_NE(
                page.find(" of 256) are left out, so that the page of a big host stays small"),
                std::string::npos);
        } else {
            EXPECT_EQ(drawn, static_cast<std::size_t>(cpus));
            EXPECT_EQ(page.find("are left out"), std::string::npos);
        }
    }
}

// The report made one run at a time is the whole document's dump, byte for
// byte, with runs of --repeat and without, a host text holding a line feed
// and the placeholder's own bytes among them.
TEST(JsonReport, MadeOneRunAtATimeItIsTheDocumentsDump) {
    FinishedRun repeated = repeated_sample({traced_sample_results(), quiet_sibling_results()});
    repeated.facts.host.hostname = "a\n  \"runs\": \"\u0001runs\"";
    for (const FinishedRun& run : {repeated, runs_of({sample_results()})}) {
        const std::string streamed = render_json_report(run);
        EXPECT_EQ(streamed, render_json_report(report_document(run)));
        EXPECT_EQ(nlohmann::json::parse(streamed).contains("runs"), !run.runs.empty());
    }
}

// A fact each CPU has of its own (model, governor, TSC flags) is shown once
// as the host's where every CPU shares it, and CPU by CPU where they
// differ, by one rule in the console, the page and the report, whichever
// CPU is shown in detail.
TEST(HostFacts, TheCpusFactsAreTheHostsWhereTheyAgreeAndEachCpusWhereTheyDiffer) {
    const std::string xeon = "Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz";
    SampleCpu other = quiet_sibling_results();
    other.measured.facts.model = "Other CPU model";
    other.measured.facts.governor = "powersave";
    for (const std::size_t detail : {0U, 1U}) {
        SCOPED_TRACE(detail);
        FinishedRun run = runs_of({traced_sample_results(), other});
        run.detail = detail;
        std::ostringstream console;
        print_run_report(console, run, {false, false}, false);
        const std::string page = render_html_page(run);
        const nlohmann::json doc = report_document(run);
        const std::string models = "CPU 3: " + xeon + "; CPU 11: Other CPU model";
        EXPECT_TRUE(doc.at("host").at("cpu_model").is_null());
        EXPECT_TRUE(doc.at("host").at("governor").is_null());
        EXPECT_EQ(doc.at("cpus").at(1).at("cpu_model"), "Other CPU model");
        EXPECT_FALSE(doc.at("host").at("tsc").is_null());  // shared, so the host's
        EXPECT_NE(page.find("<th>CPU model</th><td>" + models + "</td>"), std::string::npos);
        EXPECT_NE(page.find("<th>governor</th><td>CPU 3: performance; CPU 11: powersave</td>"),
                  std::string::npos);
        EXPECT_NE(console.str().find("  CPU model              " + models + "\n"),
                  std::string::npos)
            << console.str().substr(0, 400);
        EXPECT_NE(console.str().find("  Governor               CPU 3: performance; CPU 11: "
                                     "powersave\n"),
                  std::string::npos);
    }
    // Where they agree: once, as the host's.
    const FinishedRun same = runs_of({traced_sample_results(), quiet_sibling_results()});
    const nlohmann::json doc = report_document(same);
    EXPECT_EQ(doc.at("host").at("cpu_model"), xeon);
    EXPECT_NE(render_html_page(same).find("<th>CPU model</th><td>" + xeon + "</td>"),
              std::string::npos);
}

TEST(GoldenOutputs, Svg) {
    const FinishedRun sample = runs_of({sample_results()});
    const CpuRun& run = sample.cpus.front();
    for (const SvgFile& file :
         render_svg_files(sample.facts, run.measured, run.summary, sample.limits)) {
        EXPECT_TRUE(matches_golden(file.name, file.content));
    }
    const FinishedRun two = runs_of({traced_sample_results(), quiet_sibling_results()});
    for (const SvgFile& file : render_heatmap_files(two.facts, two.cpus)) {
        EXPECT_TRUE(matches_golden(file.name, file.content));
    }
}

TEST(GoldenOutputs, Prometheus) {
    EXPECT_TRUE(matches_golden("metrics.prom", metrics_of({traced_sample_results()})));
    EXPECT_TRUE(matches_golden("metrics_cpus.prom",
                               metrics_of({traced_sample_results(), quiet_sibling_results()})));
}

// Two tasks of one command name are one series: the label is the key, and
// their times add up, so that a run mints no series of its own.
TEST(Metrics, CausesOfOneKeyAreOneSeries) {
    SampleCpu run = traced_sample_results();
    Attributed traced = run.measured.traced.value_or(Attributed{});
    for (GapCauses* table : {&traced.gaps_1us, &traced.gaps_10us}) {
        table->causes.push_back(
            {"cc1plus (process 4922)", "cc1plus", CauseKind::task, 1, 1'000, 1'000, {}, {}});
        table->causes.push_back(
            {"cc1plus (process 4930)", "cc1plus", CauseKind::task, 1, 2'000, 2'000, {}, {}});
    }
    run.measured.traced = traced;
    const std::string metrics = metrics_of({run});
    std::size_t series = 0;
    for (std::size_t at = 0; (at = metrics.find("cause=\"cc1plus\"", at)) != std::string::npos;
         ++at) {
        ++series;
    }
    EXPECT_EQ(series, 2U);  // one for each threshold
    EXPECT_NE(metrics.find("{above=\"0.00001\",cause=\"cc1plus\",kind=\"task\","
                           "evidence=\"traced\"} 0.000003\n"),
              std::string::npos)
        << metrics;
}

}  // namespace
}  // namespace tickprobe

namespace tickprobe {
namespace {

std::vector<std::string> split(const std::string& text, std::string_view separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;
         start = at + separator.size()) {
        parts.push_back(text.substr(start, at - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The page's settings section holds every line of the console's plan below
// its table: housekeeping, merges, what is left off, the command lines, the
// files' texts and every command, ready to paste.
TEST(GoldenOutputs, ThePagesSettingsHoldTheConsolesLines) {
    SampleCpu r = sample_results();
    r.facts.host.boot_config.setup = BootSetup::grub;
    r.facts.host.cmdline = "root=/dev/vda ro isolcpus=nohz,2";
    r.facts.host.boot = parse_cmdline(*r.facts.host.cmdline);
    r.facts.host.tuning.irqbalance = true;
    r.facts.host.tuning.irqbalance_banned_mask = "4";
    r.facts.host.init_cpus = std::vector<int>{0, 1, 2, 3};
    r.facts.host.init_is_systemd = true;
    r.facts.host.tuning.workqueue_cpumask = "f";
    const FinishedRun run = runs_of({r});
    std::ostringstream console;
    print_run_report(console, run, {false, false}, false);
    const std::string page = render_html_page(run);
    const std::string section = page.substr(page.find("<section id=\"settings\""));
    const std::string text = console.str();
    std::istringstream lines(text.substr(text.find("  Housekeeping:")));
    std::size_t held = 0;
    for (std::string line;
         std::getline(lines, line) && line != "  tickprobe changed none of these.";) {
        std::string content = line.substr(line.find_first_not_of(' '));
        for (const char* label :
             {"Kernel command line now:", "Kernel command line after the change:",
              "To add or change: ", "First: ", "Then: ", "Also: "}) {
            if (content.starts_with(label)) content = content.substr(std::string(label).size());
        }
        content = content.substr(content.find_first_not_of(' '));
        if (content.ends_with(":")) continue;  // a caption: "To make it last, write FILE:"
        for (const std::string& part : split(content, "; ")) {
            EXPECT_NE(section.find(escape_xml(part)), std::string::npos) << part;
            ++held;
        }
    }
    EXPECT_GE(held, 10U);
}

}  // namespace
}  // namespace tickprobe
