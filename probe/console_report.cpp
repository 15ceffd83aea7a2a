/*
 * Prints the results of a run as text for a terminal. Unless the style is quiet,
 * print_console_report goes through a fixed list of sections, then prints the verdict in either
 * case. Most section printers turn their part of ProbeResults into rows of finished strings and
 * leave the alignment to print_table, which measures the cells before it writes any. Missing facts
 * become words such as "unknown" instead of dropping the row. Colour is confined to headings and
 * the verdict, outside the measured cells, because escape codes would count towards a cell's
 * width.
 */
#include "console_report.hpp"

#include "numfmt.hpp"
#include "units.hpp"

#include <ctime>
#include <ostream>
#include <vector>

namespace {

using Row = std::vector<std::string>;

// The columns a text takes on a terminal: one per code point.
std::size_t display_width(std::string_view text) {
    // Counts the bytes that are not UTF-8 continuation bytes, which have 10 as their top two bits.
    // "µs" is three bytes but two columns: 0xC2 counts, 0xB5 does not, "s" does.
    std::size_t width = 0;
    for (const char c : text) {
        width += (static_cast<unsigned char>(c) & 0xC0U) == 0x80U ? 0 : 1;
    }
    return width;
}

// The rule's measured value and limit as a reader wants them: "42.1% (limit ≥ 99%)".
std::string describe_rule_value(const Rule& rule) {
    // The rule's id picks the unit and the direction of the limit. An id not named here falls
    // through to the last line and is shown as a duration with an upper limit, so a new rule with
    // another unit needs its own case.
    if (rule.id == "vdso") {
        return numfmt::fixed(rule.value, 2) + " of a system call (limit < " +
               numfmt::fixed(rule.limit, 1) + ")";
    }
    if (rule.id == "warp") {
        // The limit is part of the wording here, as it is for "sleep_1ms", so rule.limit is not
        // read and a changed limit would need a changed text.
        return numfmt::fixed(rule.value, 0) + " warps (limit 0)";
    }
    if (rule.id == "sub_microsecond" || rule.id == "stability") {
        // The limit is held as a fraction, so 0.99 is multiplied by 100 to be shown as 99.
        return format_percent(rule.value) + " (limit ≥ " + numfmt::plain(rule.limit * 100.0) + "%)";
    }
    if (rule.id == "sleep_1ms") {
        return format_percent(rule.value) + " in range (limit 100%)";
    }
    return format_duration(rule.value) + " (limit ≤ " + format_duration(rule.limit) + ")";
}

struct Painter {
    bool colour;
    [[nodiscard]] std::string paint(std::string_view code, std::string_view text) const {
        // Wraps the text in an ANSI sequence and ends it with a full reset, so painted pieces
        // should be placed side by side: text that follows a nested piece would lose the outer
        // style. Without colour the text comes back unchanged, fit for a file or a pipe.
        return colour ? "\033[" + std::string(code) + "m" + std::string(text) + "\033[0m"
                      : std::string(text);
    }
    [[nodiscard]] std::string bold(std::string_view text) const { return paint("1", text); }
    [[nodiscard]] std::string green(std::string_view text) const { return paint("32", text); }
    [[nodiscard]] std::string red(std::string_view text) const { return paint("31", text); }
};

std::string padded(const std::string& text, std::size_t width, bool right) {
    const std::size_t w = display_width(text);
    // The comparison guards the unsigned subtraction, which would wrap to a huge count for a text
    // wider than the column. Such a text is returned whole, not cut. With width 4, "µs" gets two
    // spaces.
    const std::string fill(width > w ? width - w : 0, ' ');
    return right ? fill + text : text + fill;
}

// Prints rows with every column as wide as its widest cell, indented by two;
// the first column is left-aligned, the others right-aligned when `numeric`.
void print_table(std::ostream& out, const std::vector<Row>& rows, bool numeric) {
    std::vector<std::size_t> widths;
    for (const Row& row : rows) {
        // Rows may differ in length. The list of widths grows to the longest row so far, and new
        // columns start at 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], display_width(row[c]));
        }
    }
    for (const Row& row : rows) {
        // One space here and one before each cell give the indent of two, while neighbouring
        // columns are one space apart.
        std::string line = " ";
        for (std::size_t c = 0; c < row.size(); ++c) {
            const bool last = c + 1 == row.size();
            const bool right = numeric && c > 0;
            // A left-aligned last cell is not padded, so lines do not end in a run of spaces. A
            // right-aligned one still needs its fill, which goes in front.
            line += " " + (last && !right ? row[c] : padded(row[c], widths[c], right));
        }
        out << line << '\n';
    }
}

std::string or_unknown(const std::optional<std::string>& text) { return text.value_or("unknown"); }

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string smt_text(std::optional<bool> active) {
    if (!active) return "unknown";
    return *active ? "active" : "inactive";
}

// Keeps two cases apart: "unknown" when the list could not be had, "none" when it is there but
// empty. CPUs 2 and 3 give "2,3".
std::string cpus_text(const std::optional<std::vector<int>>& cpus) {
    if (!cpus) return "unknown";
    if (cpus->empty()) return "none";
    std::string out;
    for (const int cpu : *cpus) out += (out.empty() ? "" : ",") + std::to_string(cpu);
    return out;
}

// Three outcomes: "idle unset" when there is no value, plain "idle" when the value is empty, and
// "idle=poll" when it is "poll".
std::string parameter(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return std::string(name) + " unset";
    return value->empty() ? std::string(name) : std::string(name) + "=" + *value;
}

std::string seconds(std::uint64_t ns) {
    // 1500000000 ns becomes 1.5 and is shown as "1.50 s".
    return numfmt::fixed(static_cast<double>(ns) / 1e9, 2) + " s";
}

void print_host(std::ostream& out, const ProbeResults& r) {
    const HostFacts& h = r.host;
    std::string clocksource = or_unknown(h.clocksource);
    // The list of alternatives is optional on its own, so the current clocksource is shown with or
    // without it.
    if (h.available_clocksources) {
        std::string available;
        for (const std::string& name : *h.available_clocksources) {
            available += (available.empty() ? "" : " ") + name;
        }
        clocksource += " (available: " + available + ")";
    }
    std::string tsc = "unknown";
    if (h.tsc) {
        tsc = "constant_tsc " + yes_no(h.tsc->constant_tsc) + ", nonstop_tsc " +
              yes_no(h.tsc->nonstop_tsc) + ", tsc_known_freq " + yes_no(h.tsc->tsc_known_freq) +
              ", rdtscp " + yes_no(h.tsc->rdtscp);
    }
    const BootParameters& b = h.boot;
    // The boot parameters take two rows, and the empty first cell of the second makes it read as a
    // continuation. The frequency is in kHz, so dividing by 1e6 gives GHz: 3600000 becomes 3.60.
    print_table(
        out,
        {{"Host name", or_unknown(h.hostname)},
         {"Kernel", or_unknown(h.kernel)},
         {"CPU model", or_unknown(h.cpu_model)},
         {"Logical CPUs", h.logical_cpus ? std::to_string(*h.logical_cpus) : "unknown"},
         {"Measured CPU",
          std::to_string(r.cpu) + (r.cpu_isolated ? " (isolated)" : " (not isolated)")},
         {"Clocksource", clocksource},
         {"TSC flags", tsc},
         {"SMT", smt_text(h.smt_active)},
         {"Governor", or_unknown(h.governor)},
         {"Frequency", h.frequency_khz
                           ? numfmt::fixed(static_cast<double>(*h.frequency_khz) / 1e6, 2) + " GHz"
                           : "unknown"},
         {"Isolated CPUs", cpus_text(h.isolated_cpus)},
         {"nohz_full CPUs", cpus_text(h.nohz_full_cpus)},
         {"Boot parameters", parameter("isolcpus", b.isolcpus) + ", " +
                                 parameter("nohz_full", b.nohz_full) + ", " +
                                 parameter("rcu_nocbs", b.rcu_nocbs)},
         {"", parameter("processor.max_cstate", b.max_cstate) + ", " + parameter("idle", b.idle) +
                  ", " + parameter("mitigations", b.mitigations)},
         {"Timer slack", h.timer_slack_ns ? format_duration(*h.timer_slack_ns) : "unknown"},
         {"Transparent huge pages", or_unknown(h.transparent_hugepages)}},
        false);
}

void print_clocks(std::ostream& out, const ProbeResults& r) {
    // The headings are an ordinary first row, so they count towards the column widths and are
    // aligned like the figures below them.
    std::vector<Row> rows{{"Clock", "Via", "p50", "p99", "Resolution"}};
    for (const ClockCost& clock : r.clocks.clocks) {
        rows.push_back({clock.name, clock.via, format_duration(clock.p50_ns),
                        format_duration(clock.p99_ns),
                        clock.resolution_ns ? format_duration(*clock.resolution_ns) : "-"});
    }
    print_table(out, rows, true);
    // Decided from the two medians that the sentence below quotes, not from the "Via" column.
    const bool vdso = classify_via(r.clocks.monotonic_p50_ns, r.clocks.syscall_p50_ns) == "vdso";
    out << "  clock_gettime " << (vdso ? "goes" : "does not go")
        << " through the vDSO: " << format_duration(r.clocks.monotonic_p50_ns) << " a read against "
        << format_duration(r.clocks.syscall_p50_ns) << " for the system call";
    // The TSC clause extends the sentence begun above when its rate is known; the full stop is
    // written afterwards in both cases.
    if (r.clocks.tsc_ghz) {
        out << "; the TSC runs at " << numfmt::fixed(*r.clocks.tsc_ghz, 3) << " GHz";
    }
    out << ".\n";
}

// Shared by the gap and wake-up sections; `what` labels the row of percentiles. The two tables are
// aligned separately, so the counts in the second do not line up with the columns of the first.
void print_distribution(std::ostream& out, const Distribution& d, std::string_view what) {
    const Histogram& h = d.histogram;
    print_table(out,
                {{"", "min", "p50", "p90", "p99", "p99.9", "p99.99", "max"},
                 {std::string(what), format_duration(h.min()), format_duration(h.percentile(0.5)),
                  format_duration(h.percentile(0.9)), format_duration(h.percentile(0.99)),
                  format_duration(h.percentile(0.999)), format_duration(h.percentile(0.9999)),
                  format_duration(h.max())}},
                true);
    const auto per_million = [&](std::uint64_t n) {
        // With no values the rate is given as "0", which avoids a division by zero. Otherwise 3 of
        // 2000000 values come out as 1.5 per million.
        return h.count() == 0
                   ? std::string("0")
                   : numfmt::fixed(static_cast<double>(n) * 1e6 / static_cast<double>(h.count()),
                                   1);
    };
    print_table(out,
                {{"Above 1 µs", std::to_string(d.above_1us),
                  "(" + per_million(d.above_1us) + " per million)"},
                 {"Above 10 µs", std::to_string(d.above_10us),
                  "(" + per_million(d.above_10us) + " per million)"}},
                true);
}

void print_largest(std::ostream& out, const Distribution& d, std::string_view what) {
    const std::vector<LargeValue> largest = d.largest();
    // With nothing to list, the heading is left out too.
    if (largest.empty()) return;
    out << "  The " << largest.size() << " largest " << what << ", with when they happened:\n";
    std::vector<Row> rows;
    rows.reserve(largest.size());
    for (const LargeValue& v : largest) {
        // A numeric table left-aligns its first column, so an empty cell takes that place and both
        // the values and their times are right-aligned.
        rows.push_back({"", format_duration(v.value_ns), "at " + seconds(v.offset_ns)});
    }
    print_table(out, rows, true);
}

void print_gaps(std::ostream& out, const ProbeResults& r) {
    const Distribution& d = r.gaps.gaps;
    out << "  " << d.histogram.count() << " gaps between back-to-back CLOCK_MONOTONIC reads in "
        << seconds(r.gaps.duration_ns) << " on CPU " << r.cpu << "\n";
    print_distribution(out, d, "gap");
    // Both figures are optional and become "unknown" when they have no value. The share is worked
    // out from the values below 1 µs and the chance from those above 10 µs, each against the count
    // of all gaps.
    const auto share = sub_microsecond_share(d.below_1us, d.histogram.count());
    const auto chance = stability_pass_chance(d.above_10us, d.histogram.count());
    // Printed as text, not numbers, so the values start at a common column after the long labels.
    print_table(out,
                {{"Reads under 1000 ns", share ? format_percent(*share) : "unknown"},
                 {"Chance that 10000 timed calls all stay within 10 µs",
                  chance ? format_percent(*chance) : "unknown"}},
                false);
    print_largest(out, d, "gaps");
}

void print_wakeups(std::ostream& out, const ProbeResults& r) {
    const WakeupResult& w = r.wakeups;
    out << "  " << w.latencies.histogram.count() << " wake-ups every "
        << format_duration(w.interval_ns) << " (clock_nanosleep, TIMER_ABSTIME) in "
        << seconds(w.duration_ns) << (w.rt ? ", under SCHED_FIFO priority 90" : "") << "\n";
    print_distribution(out, w.latencies, "latency");
    out << "  1 ms sleeps: " << w.sleeps_1ms_in_range << " of " << w.sleeps_1ms
        << " within 0.5 to 2 ms";
    // The shortest and longest sleep are shown when at least one 1 ms sleep was made; otherwise
    // the line ends after "0 of 0".
    if (w.sleeps_1ms > 0) {
        out << " (" << format_duration(w.sleep_1ms_min_ns) << " to "
            << format_duration(w.sleep_1ms_max_ns) << ")";
    }
    out << "\n";
    print_largest(out, w.latencies, "latencies");
}

void print_warp(std::ostream& out, const ProbeResults& r) {
    const WarpResult& w = r.warp;
    // `skipped` holds the reason as text. When it is set, the function returns before reading the
    // comparison figures.
    if (w.skipped) {
        out << "  Skipped: " << *w.skipped << ".\n";
        return;
    }
    print_table(out,
                {{"CPUs", std::to_string(w.cpus.first) + " and " + std::to_string(w.cpus.second)},
                 {"Comparisons", std::to_string(w.comparisons)},
                 {"Warps", std::to_string(w.warps)},
                 {"Largest warp", format_duration(w.max_warp_ns)}},
                false);
}

std::string total_text(const IrqDelta& delta) {
    return delta.total ? std::to_string(*delta.total) : "unknown";
}

// Joins the sources in the order given, as in "a 3, b 1". An empty list gives "-", so the cell
// does not look forgotten.
std::string sources_text(const IrqDelta& delta) {
    std::string out;
    for (const IrqSource& s : delta.largest) {
        out += (out.empty() ? "" : ", ") + s.name + " " + std::to_string(s.count);
    }
    return out.empty() ? "-" : out;
}

void print_interference(std::ostream& out, const ProbeResults& r) {
    const Interference& g = r.gap_interference;
    const Interference& w = r.wakeup_interference;
    // Counts and source lists go into separate tables because their alignment differs: numbers to
    // the right, text to the left. It also keeps long lists of sources from widening the number
    // columns.
    print_table(out,
                {{"On CPU " + std::to_string(r.cpu), "gaps", "wake-ups"},
                 {"Interrupts", total_text(g.interrupts), total_text(w.interrupts)},
                 {"Softirqs", total_text(g.softirqs), total_text(w.softirqs)},
                 {"Voluntary context switches", std::to_string(g.voluntary_switches),
                  std::to_string(w.voluntary_switches)},
                 {"Involuntary context switches", std::to_string(g.involuntary_switches),
                  std::to_string(w.involuntary_switches)},
                 {"Migrations", std::to_string(g.migrations), std::to_string(w.migrations)}},
                true);
    print_table(out,
                {{"Largest interrupt sources, gaps:", sources_text(g.interrupts)},
                 {"Largest interrupt sources, wake-ups:", sources_text(w.interrupts)},
                 {"Largest softirqs, gaps:", sources_text(g.softirqs)},
                 {"Largest softirqs, wake-ups:", sources_text(w.softirqs)}},
                false);
}

void print_verdict(std::ostream& out, const Verdict& verdict, const Painter& paint) {
    std::size_t unmet = 0;
    // verdict.ok chooses the headline, and this count is shown when it is false. The two come from
    // different members, so whoever fills in a Verdict has to keep them in agreement.
    for (const Rule& rule : verdict.rules) unmet += rule.ok ? 0 : 1;
    out << paint.bold("Verdict") << ": "
        << (verdict.ok ? paint.green("every rule met")
                       : paint.red(std::to_string(unmet) + " of " +
                                   std::to_string(verdict.rules.size()) + " rules not met"))
        << '\n';
    std::size_t id_width = 0;
    // Measured in bytes while padded counts code points; the two agree as long as ids are plain
    // ASCII.
    for (const Rule& rule : verdict.rules) id_width = std::max(id_width, rule.id.size());
    for (const Rule& rule : verdict.rules) {
        // The painted mark stays outside the padded text, so the ids line up with and without
        // colour.
        out << "  " << (rule.ok ? paint.green("✓") : paint.red("✗")) << ' '
            << padded(rule.id, id_width, false) << "  " << describe_rule_value(rule) << '\n';
        // The reason and the hint are printed for unmet rules, which keeps a passing rule to one
        // line.
        if (!rule.ok) {
            out << "      " << rule.reason << '\n' << "      → " << rule.hint << '\n';
        }
    }
}

}  // namespace

void print_console_report(std::ostream& out, const ProbeResults& results, const Verdict& verdict,
                          const ConsoleStyle& style) {
    const Painter paint{style.colour};
    if (!style.quiet) {
        // The order of this array is the order on screen. A new section needs a function of this
        // signature and an entry here; the loop adds its title and the blank line after it.
        const std::pair<const char*, void (*)(std::ostream&, const ProbeResults&)> sections[] = {
            {"Host", print_host},      {"Clock reads", print_clocks},
            {"Gaps", print_gaps},      {"Wake-ups", print_wakeups},
            {"Cross-CPU", print_warp}, {"Interference", print_interference},
        };
        for (const auto& [title, print] : sections) {
            out << paint.bold(title) << '\n';
            print(out, results);
            out << '\n';
        }
    }
    // Outside the quiet test, so a quiet run still prints the headline and one line per rule, with
    // reasons for those not met.
    print_verdict(out, verdict, paint);
}
