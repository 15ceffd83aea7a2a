#include "probe/report/console_report.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/rules.hpp"
#include "probe/report/host_text.hpp"
#include "probe/report/rule_text.hpp"
#include "probe/report/text_table.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <ostream>
#include <vector>

namespace tickprobe {

namespace {

// Holds the choice of colour, so the printing code need not test for it: with colour off, paint
// returns the text unchanged. Each painted piece ends with a full reset, so painting text that
// already holds painted text would end the outer colour early.
struct Painter {
    bool colour;
    [[nodiscard]] std::string paint(std::string_view code, std::string_view text) const {
        return colour ? "\033[" + std::string(code) + "m" + std::string(text) + "\033[0m"
                      : std::string(text);
    }
    [[nodiscard]] std::string bold(std::string_view text) const { return paint("1", text); }
    [[nodiscard]] std::string green(std::string_view text) const { return paint("32", text); }
    [[nodiscard]] std::string red(std::string_view text) const { return paint("31", text); }
};

std::string seconds(std::uint64_t ns) { return format_seconds(static_cast<double>(ns) / 1e9); }

// The host's facts with the CPU's; a fact that each of `all` CPUs has of
// its own, as they all share it or CPU by CPU.
void print_host_of(std::ostream& out, const RunFacts& f, const CpuMeasurement& r,
                   const std::vector<CpuRun>& all) {
    const HostFacts& h = f.host;
    const auto each = [&](std::string (*text)(const CpuFacts&)) {
        return all.empty() ? text(r.facts) : cpu_fact_text(all, text);
    };
    const CpuFacts& c = r.facts;
    std::string clocksource = or_unknown(h.clocksource);
    if (h.available_clocksources) {
        clocksource += " (available: " + common::join(*h.available_clocksources, " ") + ")";
    }
    const BootParameters& b = h.boot;
    print_table(
        out,
        {{"Host name", or_unknown(h.hostname)},
         {"Kernel", or_unknown(h.kernel)},
         {"CPU model", each([](const CpuFacts& cpu) { return or_unknown(cpu.model); })},
         {"Hypervisor",
          or_unknown(h.hypervisor) +
              (h.sys_hypervisor ? " (/sys/hypervisor: " + *h.sys_hypervisor + ")" : "")},
         {"Logical CPUs", h.logical_cpus ? std::to_string(*h.logical_cpus) : "unknown"},
         {"Measured CPU",
          std::to_string(r.cpu) + (r.cpu_isolated ? " (isolated)" : " (not isolated)")},
         {"Clocksource", clocksource},
         {"TSC flags", each([](const CpuFacts& cpu) { return tsc_text(cpu.tsc); })},
         {"SMT", smt_text(h.smt_active)},
         {"Governor", each([](const CpuFacts& cpu) { return or_unknown(cpu.governor); })},
         {"Frequency",
          c.frequency_khz
              ? common::numfmt::fixed(static_cast<double>(*c.frequency_khz) / 1e6, 2) + " GHz"
              : "unknown"},
         {"Isolated CPUs", cpus_text(h.isolated_cpus)},
         {"nohz_full CPUs", cpus_text(h.nohz_full_cpus)},
         {"Kernel built with", kernel_config_text(h.kernel_config)},
         {"Preemption",
          h.preemption ? h.preemption->model + " (" + h.preemption->source + ")" : "unknown"},
         {"SMT siblings", cpus_text(c.smt_siblings)},
         {"Idle states", idle_text(c.cpuidle)},
         {"Load average",
          h.load_average ? load_text(*h.load_average) + " at the start" : "unknown"},
         {"Runnable on CPU " + std::to_string(r.cpu),
          r.runnable_tasks ? std::to_string(*r.runnable_tasks) + " other tasks after the gaps"
                           : "unknown"},
         {"Cgroup", or_unknown(h.cgroup) + (h.cpuset ? ", cpuset " + cpus_text(h.cpuset) : "")},
         {"Boot parameters", parameter_text("isolcpus", b.isolcpus) + ", " +
                                 parameter_text("nohz_full", b.nohz_full) + ", " +
                                 parameter_text("rcu_nocbs", b.rcu_nocbs)},
         {"", parameter_text("processor.max_cstate", b.max_cstate) + ", " +
                  parameter_text("idle", b.idle) + ", " +
                  parameter_text("mitigations", b.mitigations)},
         {"Timer slack", h.timer_slack_ns ? format_duration(*h.timer_slack_ns) : "unknown"},
         {"Transparent huge pages", or_unknown(h.transparent_hugepages)}},
        false);
}

void print_host(std::ostream& out, const RunFacts& f, const CpuMeasurement& r,
                const Summary& /*s*/) {
    print_host_of(out, f, r, {});
}

void print_clocks(std::ostream& out, const RunFacts& f, const CpuMeasurement& /*r*/,
                  const Summary& s) {
    std::vector<Row> rows{{"Clock", "Via", "p50", "p99", "In a batch", "Step seen", "Resolution"}};
    for (const ClockCost& clock : f.clocks.clocks) {
        rows.push_back({clock.name, clock.via, format_duration(clock.p50_ns),
                        format_duration(clock.p99_ns), format_duration(clock.amortised_ns),
                        clock.seen_resolution_ns ? format_duration(*clock.seen_resolution_ns) : "-",
                        clock.resolution_ns ? format_duration(*clock.resolution_ns) : "-"});
    }
    print_table(out, rows, true);
    out << "  clock_gettime " << (s.clocks.through_vdso ? "goes" : "does not go")
        << " through the vDSO: " << format_duration(f.clocks.monotonic_p50_ns) << " a read against "
        << format_duration(f.clocks.syscall_p50_ns) << " for the system call";
    if (f.clocks.tsc_ghz) {
        out << "; the TSC runs at " << common::numfmt::fixed(*f.clocks.tsc_ghz, 3) << " GHz";
    }
    out << ".\n";
}

std::string per_million_text(std::optional<double> per_million) {
    // A missing rate prints as a bare "0", without the decimal that a rate present in the summary
    // carries.
    return per_million ? common::numfmt::fixed(*per_million, 1) : "0";
}

// The rows of the values above each threshold: {"Above 1 µs", "93", "(24.3 per million)"}.
struct Above {
    // Points at text the row does not own, so it has to outlive the call to print_above; the
    // callers pass string literals.
    const char* name;
    std::uint64_t count;
    std::optional<double> per_million;
};
// Takes the rows as a braced list, so each caller picks its own thresholds: the gaps show two and
// the wake-ups three. The count and its rate are separate cells, which lets the table align both.
void print_above(std::ostream& out, std::initializer_list<Above> rows) {
    std::vector<Row> table;
    for (const Above& row : rows) {
        table.push_back({row.name, std::to_string(row.count),
                         "(" + per_million_text(row.per_million) + " per million)"});
    }
    print_table(out, table, true);
}

void print_distribution(std::ostream& out, const DistributionSummary& s, std::string_view what) {
    const Percentiles& p = s.percentiles;
    // A percentile without the values to support it is marked, and the footnote says why.
    const auto cell = [&](std::string_view name, std::uint64_t ns) {
        // The lookup goes by text, so the names given to cell below must match ThinPercentile's
        // spelling exactly, "p99.9" and not "p99_9"; a name that differs would lose its asterisk
        // without any error. The minimum and the maximum bypass cell, as they are single values
        // and need no support from others.
        const bool thin = std::ranges::find(s.thin, name, &ThinPercentile::name) != s.thin.end();
        return format_duration(ns) + (thin ? "*" : "");
    };
    print_table(out,
                {{"", "min", "p50", "p90", "p99", "p99.9", "p99.99", "max"},
                 {std::string(what), format_duration(p.min_ns), cell("p50", p.p50_ns),
                  cell("p90", p.p90_ns), cell("p99", p.p99_ns), cell("p99.9", p.p99_9_ns),
                  cell("p99.99", p.p99_99_ns), format_duration(p.max_ns)}},
                true);
    // The footnote appears only when some percentile was marked. By the formula it prints, p99
    // needs 10 / 0.01 = 1000 values and p99.99 needs 100000; beside each number stands the run
    // length that goes with it, in the form of the option to pass.
    if (!s.thin.empty()) {
        std::vector<std::string> needs;
        needs.reserve(s.thin.size());
        for (const ThinPercentile& t : s.thin) {
            needs.push_back(std::string(t.name) + " needs " + std::to_string(t.needed) +
                            " (--duration " + common::numfmt::fixed(t.duration_s, 0) + ")");
        }
        out << "  * too few values to tell it from the maximum, fewer than 10 / (1 - q): "
            << common::join(needs, ", ") << "\n";
    }
}

void print_largest(std::ostream& out, const std::vector<LargeValue>& largest,
                   std::string_view what) {
    // Returns before the heading, so an empty list does not leave a title that announces 0 values.
    if (largest.empty()) return;
    out << "  The " << largest.size() << " largest " << what << ", with when they happened:\n";
    std::vector<Row> rows;
    rows.reserve(largest.size());
    for (const LargeValue& v : largest) {
        rows.push_back({"", format_duration(v.value_ns), "at " + seconds(v.offset_ns)});
    }
    print_table(out, rows, true);
}

// "69.2% [63.1%, 74.0%] of 240 (correlation 0.35 between neighbours)".
std::string stability_text(const std::optional<StabilityEstimate>& e) {
    // The estimate is missing when not even one window could be filled; the row then says why
    // instead of showing a share of 0%, which would read as the worst result.
    if (!e) return "unknown (fewer than 10000 gaps)";
    // The correlation is mentioned only when it is positive, so a zero or negative one leaves the
    // text at the share, its interval and the number of windows.
    return format_share_interval(e->share, e->low, e->high) + " of " + std::to_string(e->windows) +
           (e->correlation > 0.0 ? " (correlation " + common::numfmt::fixed(e->correlation, 2) +
                                       " between neighbours)"
                                 : "");
}

void print_gaps(std::ostream& out, const RunFacts& /*f*/, const CpuMeasurement& r,
                const Summary& s) {
    out << "  " << s.gaps.count << " gaps between back-to-back CLOCK_MONOTONIC reads in "
        << seconds(s.gaps.duration_ns) << " on CPU " << r.cpu << "\n";
    print_distribution(out, s.gaps, "gap");
    // The gap rules judge at 1 µs and 10 µs.
    const Distribution& d = r.gaps.gaps;
    print_above(out, {{"Above 1 µs", d.above_1us, s.gaps.above_1us_per_million},
                      {"Above 10 µs", d.above_10us, s.gaps.above_10us_per_million}});
    const auto& share = s.sub_microsecond_share;
    print_table(out,
                {{"Reads under 1000 ns", share ? format_percent(*share) : "unknown"},
                 {"Windows of 10000 gaps that stayed within 10 µs", stability_text(s.stability)}},
                false);
    print_largest(out, s.gaps.largest, "gaps");
}

void print_wakeups(std::ostream& out, const RunFacts& f, const CpuMeasurement& r,
                   const Summary& s) {
    const WakeupSetup& setup = f.wakeups;
    const WakeupResult& w = r.wakeups;
    out << "  " << s.wakeups.count << " wake-ups every " << format_duration(setup.interval_ns)
        << " (clock_nanosleep, TIMER_ABSTIME) in " << seconds(s.wakeups.duration_ns)
        << (setup.rt ? ", under " + policy_text(setup.policy) : "")
        << (f.pm_qos_us ? ", /dev/cpu_dma_latency " + pm_qos_hold_text(f.pm_qos_us) : "") << "\n";
    print_distribution(out, s.wakeups, "latency");
    // Every wake-up is later than 1 µs: the rows that tell are those from
    // 10 µs, where late wake-ups are attributed, to 1 ms, beyond which a
    // 1 ms sleep measures out of range.
    const Distribution& d = w.latencies;
    print_above(out, {{"Above 10 µs", d.above_10us, s.wakeups.above_10us_per_million},
                      {"Above 100 µs", d.above_100us, s.wakeups.above_100us_per_million},
                      {"Above 1 ms", d.above_1ms, s.wakeups.above_1ms_per_million}});
    out << "  Periods missed: " << w.missed_periods
        << (w.missed_periods == 0 ? "" : " (a wake-up came after the next deadline)") << "\n";
    out << "  1 ms sleeps: " << w.sleeps_1ms_in_range << " of " << w.sleeps_1ms
        << " within 0.5 to 2 ms";
    if (w.sleeps_1ms > 0) {
        out << " (" << format_duration(w.sleep_1ms_min_ns) << " to "
            << format_duration(w.sleep_1ms_max_ns) << ")";
    }
    out << "\n";
    print_largest(out, s.wakeups.largest, "latencies");
}

void print_warp(std::ostream& out, const RunFacts& /*f*/, const CpuMeasurement& r,
                const Summary& /*s*/) {
    const WarpResult& w = r.warp;
    if (w.skipped) {
        out << "  Skipped: " << *w.skipped << ".\n";
        return;
    }
    print_table(
        out,
        {{"CPUs", std::to_string(w.cpus.first) + " and " + std::to_string(w.cpus.second)},
         {"Comparisons", std::to_string(w.comparisons)},
         {"Warps", std::to_string(w.warps)},
         {"Largest warp", format_duration(w.max_warp_ns)},
         {"Floor", format_duration(w.floor_ns) +
                       " (the smallest step between the CPUs: no smaller warp can be seen)"}},
        false);
}

std::string optional_duration(const std::optional<std::uint64_t>& ns) {
    // Unknown is kept apart from 0: no steal time is a finding, while a counter that could not be
    // read is none.
    return ns ? format_duration(*ns) : "unknown";
}

std::string total_text(const IrqDelta& delta) {
    return delta.total ? std::to_string(*delta.total) : "unknown";
}

std::string sources_text(const IrqDelta& delta) {
    std::vector<std::string> sources;
    sources.reserve(delta.largest.size());
    for (const IrqSource& s : delta.largest) {
        sources.push_back(s.name + " " + std::to_string(s.count));
    }
    // A dash keeps the cell from being blank when no source is listed, whether nothing fired or
    // nothing was known.
    return sources.empty() ? "-" : common::join(sources, ", ");
}

void print_interference(std::ostream& out, const RunFacts& /*f*/, const CpuMeasurement& r,
                        const Summary& /*s*/) {
    const Interference& g = r.gap_interference;
    const Interference& w = r.wakeup_interference;
    // Steal time is read in ticks: a reading may be a tick over or under,
    // a tick a run where runs are pooled.
    const std::uint64_t tick_ns = std::max(g.tick_ns, w.tick_ns);
    const std::string steal =
        tick_ns == 0 ? "Steal" : "Steal (read in ticks: ±" + format_duration(tick_ns) + ")";
    print_table(out,
                {{"On CPU " + std::to_string(r.cpu), "gaps", "wake-ups"},
                 {"Interrupts", total_text(g.interrupts), total_text(w.interrupts)},
                 {"Softirqs", total_text(g.softirqs), total_text(w.softirqs)},
                 {"Voluntary context switches", std::to_string(g.voluntary_switches),
                  std::to_string(w.voluntary_switches)},
                 {"Involuntary context switches", std::to_string(g.involuntary_switches),
                  std::to_string(w.involuntary_switches)},
                 {"Migrations", std::to_string(g.migrations), std::to_string(w.migrations)},
                 {"Run-queue wait", optional_duration(g.run_queue_wait_ns),
                  optional_duration(w.run_queue_wait_ns)},
                 {steal, optional_duration(g.steal_ns), optional_duration(w.steal_ns)}},
                true);
    print_table(out,
                {{"Largest interrupt sources, gaps:", sources_text(g.interrupts)},
                 {"Largest interrupt sources, wake-ups:", sources_text(w.interrupts)},
                 {"Largest softirqs, gaps:", sources_text(g.softirqs)},
                 {"Largest softirqs, wake-ups:", sources_text(w.softirqs)}},
                false);
}

// A share with the precision its evidence holds; "-" where the time is unknown.
std::string share_text(const CauseLine& c) {
    // Only traced evidence gets the exact percentage; a share from any other evidence is formatted
    // roughly, so that it does not look more precise than it is.
    if (!c.share) return "-";
    return c.evidence == Evidence::traced ? format_percent(*c.share)
                                          : format_rough_percent(*c.share);
}

void print_cause_table(std::ostream& out, const CauseTable& table) {
    constexpr std::size_t kShown = 8;
    out << "  Gaps ≥ " << (table.threshold_ns == 1'000 ? "1 µs" : "10 µs") << ": " << table.gaps
        << ", " << format_duration(table.lost_ns) << " lost\n";
    if (table.causes.empty()) return;
    std::vector<Row> rows{{"", "count", "share", "time", "largest", "evidence"}};
    for (std::size_t i = 0; i < table.causes.size() && i < kShown; ++i) {
        const CauseLine& c = table.causes[i];
        rows.push_back({c.name, c.count ? std::to_string(*c.count) : "-", share_text(c),
                        row_time(c), c.largest_ns ? format_duration(*c.largest_ns) : "-",
                        std::string(evidence_name(c.evidence))});
    }
    print_table(out, rows, true);
    for (std::size_t i = 0; i < table.causes.size() && i < kShown; ++i) {
        const CauseLine& c = table.causes[i];
        if (const std::string detail = row_detail(c, table); !detail.empty()) {
            out << "    " << c.name << ": " << detail << "\n";
        }
    }
    if (table.causes.size() > kShown) {
        out << "    and " << table.causes.size() - kShown << " more\n";
    }
    if (table.outside_low && table.outside_high) {
        out << "    Outside the kernel: " << format_percent(*table.outside_low)
            << " in gaps with no event, up to " << format_percent(*table.outside_high)
            << " with the uncovered time\n";
    }
}

void print_causes(std::ostream& out, const RunFacts& f, const CpuMeasurement& r, const Summary& s) {
    const Causes& c = s.causes;
    if (c.method == Evidence::traced) {
        const TraceFacts& t = f.trace;
        out << "  Traced: the kernel's events on CPU " << r.cpu << " (instance " << t.instance
            << ", " << t.buffer_kib << " KiB per CPU on " << t.buffer_cpus << " CPUs, " << t.events
            << " events, " << (t.lost_events == 0 ? "none" : std::to_string(t.lost_events))
            << " lost" << (t.private_mount ? ", tracefs mounted privately" : "") << ")\n";
        out << "  Its tracepoints were switched on once before the first phase and off after the "
               "last\n";
        if (!t.other_instances.empty() || t.top_level_events) {
            std::vector<std::string> others = t.other_instances;
            if (t.top_level_events) others.emplace_back("the top-level buffer");
            out << "  Other tracing on this host: " << common::join(others, ", ")
                << "; each switch of its tracepoints patches kernel code, which sends a "
                   "function-call IPI (CAL) to every CPU, this one included\n";
        }
        if (c.lost_share) {
            out << "  Attribution is partial: the kernel lost " << t.lost_events << " events ("
                << format_percent(*c.lost_share) << " of them)\n";
        }
        if (t.dropped_windows > 0) {
            out << "  " << t.dropped_windows << " windows came faster than the reader took them\n";
        }
        if (t.removed_leftovers > 0) {
            out << "  Removed " << t.removed_leftovers
                << (t.removed_leftovers == 1 ? " instance" : " instances")
                << " left by runs that ended without removing theirs\n";
        }
        for (const std::string& name : t.foreign_instances) {
            out << "  Left alone, of another pid namespace: " << name
                << " (remove it with: rmdir /sys/kernel/tracing/instances/" << name << ")\n";
        }
    } else {
        out << "  Counted, not traced (" << c.not_traced
            << "): the kernel's counters over each phase\n";
    }
    for (const CauseTable& table : c.gaps) print_cause_table(out, table);
    if (!c.largest.empty()) {
        out << "  The " << c.largest.size()
            << " largest gaps, with their main cause and the time no event covered:\n";
        std::vector<Row> rows;
        rows.reserve(c.largest.size());
        for (const AttributedGap& g : c.largest) {
            rows.push_back(
                {"", format_duration(g.gap_ns), g.cause,
                 format_duration(g.cause_ns) +
                     (g.uncovered_ns > 0 ? ", " + format_duration(g.uncovered_ns) + " uncovered"
                                         : "")});
        }
        print_table(out, rows, true);
    }
    if (c.tick) {
        out << "  The tick (" << c.tick->name << ") in " << c.tick->gaps
            << " gaps of 1 µs or more: its handler spans " << format_duration(c.tick->min_ns)
            << " to " << format_duration(c.tick->max_ns) << ", p50 "
            << format_duration(c.tick->p50_ns) << "; " << format_duration(c.tick->uncovered_ns)
            << " uncovered in those gaps\n";
    }
    if (c.method == Evidence::traced) {
        out << "  Wake-ups later than 10 µs: " << c.late_wakeups << ", "
            << format_duration(c.late_lost_ns) << " of latency\n";
        std::vector<Row> rows;
        for (const WakeupPart& part : c.wakeup_parts) {
            if (part.ns > 0)
                rows.push_back({part.name, format_duration(part.ns), format_percent(part.share)});
        }
        if (!rows.empty()) print_table(out, rows, true);
        for (const WakeupPart& part : c.wakeup_parts) {
            if (part.ns > 0 && !part.detail.empty()) {
                out << "    " << part.name << ": " << part.detail << "\n";
            }
        }
    } else {
        const std::uint64_t interrupts = r.wakeup_interference.interrupts.total.value_or(0);
        const std::uint64_t own = std::min(interrupts, c.own_timer_expiries);
        out << "  Wake-ups: " << c.own_timer_expiries
            << " expiries of tickprobe's own wake-up timer; " << interrupts - own
            << " interrupts besides them\n";
    }
}

void print_verdict(std::ostream& out, const Verdict& verdict, const Painter& paint) {
    std::size_t unmet = 0;
    // Counted from the rules for the text alone; whether the headline is green follows verdict.ok,
    // so the two have to agree.
    for (const Rule& rule : verdict.rules) unmet += rule.ok ? 0 : 1;
    out << paint.bold("Verdict") << (verdict.partial ? " of what was measured" : "") << ": "
        << (verdict.ok ? paint.green("every rule met")
                       : paint.red(std::to_string(unmet) + " of " +
                                   std::to_string(verdict.rules.size()) + " rules not met"))
        << '\n';
    // The widest id has to be known before the first rule is printed, hence a pass of its own. The
    // padding goes on the bare id, so the colour codes of the mark beside it do not enter the
    // width.
    std::size_t id_width = 0;
    for (const Rule& rule : verdict.rules) id_width = std::max(id_width, rule.id.size());
    for (const Rule& rule : verdict.rules) {
        out << "  " << (rule.ok ? paint.green("✓") : paint.red("✗")) << ' '
            << padded(rule.id, id_width, false) << "  " << describe_rule_value(rule) << '\n';
        // Only a rule that failed gets its reason and a hint on what to do; the ones that were met
        // stay on one line.
        if (!rule.ok) {
            out << "      " << rule.reason << '\n' << "      → " << rule.hint << '\n';
        }
    }
}

using Section = void (*)(std::ostream&, const RunFacts&, const CpuMeasurement&, const Summary&);

void print_interrupted(std::ostream& out, const FinishedRun& run, const Painter& paint) {
    if (const auto& event = run.facts.stopped_at) {
        out << paint.red("Stopped at a " + format_duration(event->value_ns) +
                         (event->wakeup ? " wake-up latency" : " gap") + " on CPU " +
                         std::to_string(event->cpu) + " after " +
                         common::numfmt::fixed(static_cast<double>(run.stopped_after_ns) / 1e9, 1) +
                         " s") +
                   ", beyond --break-on: each phase holds what it measured until then, and "
                   "the verdict judges only that.\n\n";
        return;
    }
    if (run.facts.stop_signal == 0) return;
    out << paint.red("Interrupted after " +
                     common::numfmt::fixed(static_cast<double>(run.measured_ns) / 1e9, 1) +
                     " s of " + common::numfmt::plain(run.facts.requested_s) + " s") +
               " by " + signal_name(run.facts.stop_signal) +
               ": each phase holds what it measured until then, and the verdict judges "
               "only that.\n\n";
}

void print_paused(std::ostream& out, const FinishedRun& run, const Painter& paint) {
    const unsigned paused = run.facts.paused;
    if (paused == 0) return;
    out << paint.red("Paused " + std::to_string(paused) + (paused == 1 ? " time" : " times")) +
               " (stopped, then continued by SIGCONT): the figures hold the pauses, which are "
               "no cause on the host.\n\n";
}

std::string short_stability(const std::optional<StabilityEstimate>& e) {
    // The short form for a table cell: the share and its interval, without the number of windows
    // or the correlation that stability_text adds.
    if (!e) return "unknown";
    return format_share_interval(e->share, e->low, e->high);
}

// The runs of --repeat, each on its own, on the CPU shown in detail: the
// figures below pool them.
void print_runs(std::ostream& out, const FinishedRun& run, const Painter& paint) {
    if (run.runs.empty()) return;
    const std::size_t i = run.detail;
    out << paint.bold("Runs") << '\n'
        << "  " << run.runs.size() << " of " << run.repeat << " runs of "
        << common::numfmt::plain(run.runs.front().facts.requested_s)
        << " s made back to back; the figures below pool them (histograms and counts "
           "merged), and the verdict judges the pool\n";
    std::vector<Row> rows{{"run", "gap p50", "p99", "p99.99", "max", ">10 µs/M", "wake p99",
                           "wake max", "stability", "met"}};
    for (std::size_t r = 0; r < run.runs.size(); ++r) {
        const RepeatedRun& one = run.runs[r];
        const CpuRun& cpu = one.cpus.at(i);
        const Summary& s = cpu.summary;
        const Percentiles& g = s.gaps.percentiles;
        rows.push_back({std::to_string(r + 1) + (one.facts.stop_signal != 0 ? " (cut short)" : ""),
                        format_duration(g.p50_ns), format_duration(g.p99_ns),
                        format_duration(g.p99_99_ns), format_duration(g.max_ns),
                        per_million_text(s.gaps.above_10us_per_million),
                        format_duration(s.wakeups.percentiles.p99_ns),
                        format_duration(s.wakeups.percentiles.max_ns), short_stability(s.stability),
                        cpu.verdict.ok ? paint.green("✓") : paint.red("✗")});
    }
    if (run.cpus.size() > 1) {
        out << "  On CPU " << run.cpus.at(i).measured.cpu
            << "; the CPU table gives each CPU's least and most\n";
    }
    print_table(out, rows, true);
    out << '\n';
}

void print_sections(std::ostream& out, const RunFacts& facts, const CpuRun& cpu,
                    const Painter& paint, bool with_host) {
    const std::pair<const char*, Section> sections[] = {
        {"Host", print_host},      {"Clock reads", print_clocks},
        {"Gaps", print_gaps},      {"Wake-ups", print_wakeups},
        {"Cross-CPU", print_warp}, {"Interference", print_interference},
        {"Causes", print_causes},
    };
    for (const auto& [title, print] : sections) {
        if (!with_host && print == print_host) continue;
        out << paint.bold(title) << '\n';
        print(out, facts, cpu.measured, cpu.summary);
        out << '\n';
    }
}

std::string interrupts_per_second(const Summary& s) {
    return s.gap_interrupts_per_second ? common::numfmt::fixed(*s.gap_interrupts_per_second, 0)
                                       : "-";
}

// A headline figure of a CPU's summary, as the tables show it.
struct Headline {
    std::uint64_t (*ns)(const Summary&);  // a time, or null
    double (*value)(const Summary&);      // else a rate
};

constexpr std::array<Headline, 5> kHeadlines{{
    {[](const Summary& s) { return s.gaps.percentiles.p99_99_ns; }, nullptr},
    {[](const Summary& s) { return s.gaps.percentiles.max_ns; }, nullptr},
    {nullptr, [](const Summary& s) { return s.gaps.above_10us_per_million.value_or(0.0); }},
    {[](const Summary& s) { return s.wakeups.percentiles.p99_ns; }, nullptr},
    {[](const Summary& s) { return s.wakeups.percentiles.max_ns; }, nullptr},
}};

// The least and most of a headline figure over the runs of CPU `i`: "12 µs–31 µs",
// or the one value of them all.
std::string spread_text(const std::vector<RepeatedRun>& runs, std::size_t i, const Headline& h) {
    double least = 0.0;
    double most = 0.0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const Summary& s = runs[r].cpus.at(i).summary;
        const double v = h.ns != nullptr ? static_cast<double>(h.ns(s)) : h.value(s);
        least = r == 0 ? v : std::min(least, v);
        most = r == 0 ? v : std::max(most, v);
    }
    const auto shown = [&](double v) {
        return h.ns != nullptr ? format_duration(static_cast<std::uint64_t>(v))
                               : common::numfmt::fixed(v, 1);
    };
    return least == most ? shown(least) : shown(least) + "–" + shown(most);
}

// Beneath a CPU's row, the spread of its headline figures over the runs.
Row spread_row(const std::vector<RepeatedRun>& runs, std::size_t i) {
    Row row{"", "", "", "runs:"};
    for (const Headline& h : kHeadlines) row.push_back(spread_text(runs, i, h));
    return row;
}

// A row for each CPU shown, the quietest, and the CPUs that fail beside a
// passing sibling; beneath each, with repeated runs, the least and most of
// the runs.
void print_cpu_table(std::ostream& out, const FinishedRun& run, bool all_rows,
                     const Painter& paint) {
    const std::vector<CpuRun>& runs = run.cpus;
    const std::vector<RepeatedRun>& repeated = run.runs;
    const std::vector<CpuStanding>& standing = run.standings.cpus;
    std::vector<Row> rows{{"CPU", "SMT", "gap p50", "p99", "p99.99", "max", ">10 µs/M", "wake p99",
                           "wake max", "irq/s", "main cause", "stability", "met"}};
    const std::vector<std::size_t> shown = shown_rows(standing, all_rows);
    for (const std::size_t i : shown) {
        const CpuMeasurement& r = runs[i].measured;
        const Summary& s = runs[i].summary;
        std::vector<int> siblings = r.facts.smt_siblings.value_or(std::vector<int>{});
        std::erase(siblings, r.cpu);
        const Percentiles& g = s.gaps.percentiles;
        rows.push_back(
            {std::to_string(r.cpu), siblings.empty() ? "-" : common::cpu_list_text(siblings),
             format_duration(g.p50_ns), format_duration(g.p99_ns), format_duration(g.p99_99_ns),
             format_duration(g.max_ns), per_million_text(s.gaps.above_10us_per_million),
             format_duration(s.wakeups.percentiles.p99_ns),
             format_duration(s.wakeups.percentiles.max_ns), interrupts_per_second(s),
             s.main_gap_name, short_stability(s.stability),
             runs[i].verdict.ok ? paint.green("✓") : paint.red("✗")});
        if (!repeated.empty()) rows.push_back(spread_row(repeated, i));
    }
    print_table(out, rows, true);
    if (shown.size() < runs.size()) {
        out << "  " << runs.size() - shown.size()
            << " rows hidden: the failing and the 3 best and 3 worst are shown; --all-rows shows "
               "every one\n";
    }
    if (!run.standings.quietest.empty()) out << "  " << run.standings.quietest << '\n';
    for (const auto& [cpu, sibling] : run.standings.failing_beside_sibling) {
        out << "  CPU " << cpu << " fails while its SMT sibling " << sibling << " passes\n";
    }
}

// A file to write, its text indented beneath.
void print_file(std::ostream& out, std::string_view what, const std::string& file,
                const std::string& text) {
    out << "  " << what << ", write " << file << ":\n";
    std::string_view rest = text;
    // Ends when nothing is left, so a final newline adds no empty line, while blank lines inside
    // the text are kept. A last line without a newline makes find return npos; substr then takes
    // the rest, and the view is emptied to stop the loop.
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        out << "      " << rest.substr(0, end) << '\n';
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

void print_settings(std::ostream& out, const Settings& settings, const Painter& paint) {
    out << paint.bold("Settings") << '\n';
    std::vector<Row> rows{{"", "current", "recommended", "met"}};
    for (const Setting& s : settings.rows) {
        std::string met = "?";
        if (s.met) met = *s.met ? paint.green("✓") : paint.red("✗");
        if (s.met != true && !s.cannot.empty()) met = "cannot work here";
        rows.push_back({setting_name(s), s.current, s.recommended, met});
    }
    print_table(out, rows, false);
    for (const Setting& s : settings.rows) {
        if (s.met == true || s.change.empty()) continue;
        out << "  → " << setting_name(s) << ": " << s.change << " (" << kind_name(s.kind)
            << (s.kind == SettingKind::parameter ? ", at the next boot" : "") << "); " << s.why
            << '\n';
        if (!s.cannot.empty()) out << "      cannot work here: " << s.cannot << '\n';
    }
    const Housekeeping& keep = settings.housekeeping;
    out << "  Housekeeping: CPU " << (keep.cpus.empty() ? "-" : common::cpu_list_text(keep.cpus))
        << " left for the kernel's own work\n";
    if (!keep.why.empty()) out << "  " << keep.why << '\n';
    for (const std::string& line : keep.notes) out << "  " << line << '\n';
    for (const std::string& line : settings.merges) out << "  Merged: " << line << '\n';
    for (const std::string& line : settings.left_off) {
        out << "  Left off, as it cannot work here: " << line << '\n';
    }
    const BootChange& boot = settings.boot;
    out << "  Kernel command line now:              " << settings.current_cmdline << '\n'
        << "  Kernel command line after the change: " << boot.cmdline_after << '\n';
    if (boot.parameters.empty()) {
        out << "  No kernel parameter to add or change.\n";
    } else {
        out << "  To add or change: " << common::join(boot.parameters, " ") << '\n';
        if (!boot.before.empty()) out << "  First: " << common::join(boot.before, "; ") << '\n';
        if (!boot.file.empty()) print_file(out, "To make it last", boot.file, boot.text);
        for (const std::string& line : boot.notes) out << "  Also: " << line << '\n';
        if (!boot.steps.empty()) out << "  Then: " << common::join(boot.steps, "; ") << '\n';
    }
    if (!settings.sysctls.file.empty()) {
        print_file(out, "For the sysctls to last", settings.sysctls.file, settings.sysctls.text);
        out << "  Then: " << settings.sysctls.step << '\n';
    }
    for (const FileChange& file : settings.files) {
        if (!file.before.empty()) out << "  First: " << common::join(file.before, "; ") << '\n';
        print_file(out, "To make it last", file.file, file.text);
        if (!file.after.empty()) out << "  Then: " << common::join(file.after, "; ") << '\n';
    }
    if (!settings.lasting.empty()) {
        out << "  In files, as root (kept across boots):\n";
        for (const std::string& command : settings.lasting) out << "    " << command << '\n';
    }
    if (!settings.at_runtime.empty()) {
        out << "  At run time, as root (until the next boot):\n";
        for (const std::string& command : settings.at_runtime) out << "    " << command << '\n';
    }
    out << "  tickprobe changed none of these.\n\n";
}

}  // namespace

void print_settings_report(std::ostream& out, const Settings& settings, const ConsoleStyle& style) {
    print_settings(out, settings, Painter{style.colour});
}

void print_run_report(std::ostream& out, const FinishedRun& run, const ConsoleStyle& style,
                      bool all_rows) {
    const Painter paint{style.colour};
    const std::vector<CpuRun>& runs = run.cpus;
    print_interrupted(out, run, paint);
    print_paused(out, run, paint);
    if (!style.quiet) print_runs(out, run, paint);
    if (runs.size() == 1) {
        if (!style.quiet) {
            print_sections(out, run.facts, runs[0], paint, true);
            print_settings(out, run.settings, paint);
        }
        print_verdict(out, runs[0].verdict, paint);
        return;
    }
    const CpuRun& shown = runs.at(run.detail);
    if (!style.quiet) {
        out << paint.bold("Host") << '\n';
        print_host_of(out, run.facts, shown.measured, runs);
        out << '\n' << paint.bold("CPUs") << '\n';
        print_cpu_table(out, run, all_rows, paint);
        out << '\n'
            << paint.bold("In detail: CPU " + std::to_string(shown.measured.cpu))
            << " (--detail N shows another)\n\n";
        print_sections(out, run.facts, shown, paint, false);
        print_settings(out, run.settings, paint);
    }
    const std::vector<int>& failed = run.failed_cpus;
    out << paint.bold("Verdict") << (shown.verdict.partial ? " of what was measured" : "") << ": "
        << (failed.empty()
                ? paint.green("every rule met on each of " + std::to_string(runs.size()) + " CPUs")
                : paint.red("CPUs " + common::cpu_list_text(failed) + " fail a rule (" +
                            std::to_string(failed.size()) + " of " + std::to_string(runs.size()) +
                            ")"))
        << '\n';
    out << "On CPU " << shown.measured.cpu << ": ";
    print_verdict(out, shown.verdict, paint);
}

}  // namespace tickprobe
