#include "probe/report/compare_report.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/base/units.hpp"
#include "probe/report/text_table.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>

namespace tickprobe {

namespace {

// A figure's value as people read it, in its unit.
std::string value_text(Unit unit, double value) {
    // No default label: each unit has its own case, and a value outside the enumeration falls
    // through to the empty text below.
    switch (unit) {
        case Unit::ns: return format_duration(value);
        case Unit::per_million: return common::numfmt::fixed(value, 1) + " per million";
        case Unit::share: return format_percent(value);
        case Unit::ns_per_s: return format_duration(value) + "/s";
        case Unit::met: return value != 0.0 ? "met" : "not met";
    }
    return "";
}

std::string change_text(const ComparedFigure& f) {
    // The sign is written apart from the absolute difference, so the formatters get no negative
    // value; no change shows as "+". A share is a fraction, and its change is given in percentage
    // points: 0.050 to 0.062 becomes "+1.2 points". A rule that was met or not has no difference,
    // so its change is the transition, or nothing when both runs agree.
    const double d = f.new_value - f.old_value;
    const std::string sign = d < 0.0 ? "-" : "+";
    switch (f.unit) {
        case Unit::ns: return sign + format_duration(std::abs(d));
        case Unit::per_million: return sign + common::numfmt::fixed(std::abs(d), 1);
        case Unit::share: return sign + common::numfmt::fixed(std::abs(d) * 100.0, 1) + " points";
        case Unit::ns_per_s: return sign + format_duration(std::abs(d)) + "/s";
        case Unit::met:
            return f.old_value == f.new_value ? ""
                                              : value_text(Unit::met, f.old_value) + " → " +
                                                    value_text(Unit::met, f.new_value);
    }
    return "";
}

std::string better_text(const ComparedFigure& f) {
    // A rule's met or not met has no direction to prefer, so the cell stays empty; the JSON form
    // writes null there instead.
    if (f.unit == Unit::met) return "";
    return f.lower_is_better ? "lower" : "higher";
}

std::string word_text(const ComparedFigure& f) {
    std::string word(change_name(f.word));
    if (f.basis == Basis::sampling) word += " (judged on sampling noise only)";
    return word;
}

// "3 runs", "1 run"
std::string runs_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); }

Row figure_row(std::string name, const ComparedFigure& f) {
    return {std::move(name),
            value_text(f.unit, f.old_value),
            value_text(f.unit, f.new_value),
            change_text(f),
            better_text(f),
            word_text(f)};
}

void print_cpu_tables(std::ostream& out, const Comparison& c) {
    for (const ComparedCpu& cpu : c.cpus) {
        out << "\nCPU " << cpu.cpu << '\n';
        std::vector<Row> rows{{"", "old", "new", "change", "better", ""}};
        for (const ComparedFigure& f : cpu.figures) {
            rows.push_back(figure_row(common::printable(f.figure), f));
        }
        print_table(out, rows, true);
    }
}

// The most rows of changed CPU figures shown without --all.
constexpr std::size_t kMostChangedRows = 40;

// The CPU figures that changed, worse before better, each by the size of
// its change (the log of its factor) from the largest.
void print_changed(std::ostream& out, const Comparison& c) {
    if (c.changed.empty()) {
        out << "\nNo CPU's figure changed beyond the runs' noise and the factor.\n";
        return;
    }
    out << "\nChanged on single CPUs, worse first\n";
    std::vector<Row> rows{{"", "old", "new", "change", "better", ""}};
    for (std::size_t i = 0; i < c.changed.size() && i < kMostChangedRows; ++i) {
        const ComparedCpu& cpu = c.cpus[c.changed[i].first];
        const ComparedFigure& f = cpu.figures[c.changed[i].second];
        rows.push_back(
            figure_row("CPU " + std::to_string(cpu.cpu) + " " + common::printable(f.figure), f));
    }
    print_table(out, rows, true);
    if (c.changed.size() > kMostChangedRows) {
        out << "  and " << c.changed.size() - kMostChangedRows
            << " more that changed (--all shows every row)\n";
    }
}

// The line that says how the figures were judged and what a "same" rules out.
void print_judged(std::ostream& out, const Comparison& c) {
    if (c.test != Basis::runs || c.host.empty()) {
        out << '\n'
            << c.judged
            << (c.test == Basis::runs
                    ? " figures judged on their runs (Student's t on log values, the variance "
                      "floored at (0.1)²)"
                    : " figures judged on their stretches, within runs")
            << ", at a level of " << common::numfmt::plain(c.settings.level)
            << " for them all (Holm), a change counting from a factor of "
            << common::numfmt::plain(c.settings.min_change) << ".\n";
        return;
    }
    out << '\n'
        << c.judged << " figures judged on their runs (Student's t on log values, the variance "
        << "floored at (0.1)², a CPU's borrowing from the same figure's on the others): "
        << c.judged_host << " of the host's over " << c.cpus.size() << " CPUs at a level of "
        << common::numfmt::plain(c.host_level) << " and " << c.judged - c.judged_host
        << " of the CPUs' at " << common::numfmt::plain(c.cpu_level) << ", Holm within each; "
        << c.judged_same << " the same. A change counts from a factor of "
        << common::numfmt::plain(c.settings.min_change)
        << ". The smallest change these runs could show: a factor of "
        << common::numfmt::fixed(c.host_factor, 2) << " on the host's figures, "
        << common::numfmt::fixed(c.cpu_factor, 2) << " on one CPU's.\n";
    if (c.runs_for_double > 0) {
        out << "To see a factor of 2 on the host's figures, give each side " << c.runs_for_double
            << " runs.\n";
    }
    if (c.runs_for_triple > 0) {
        out << "To see a factor of 3 on one CPU's figures, give each side " << c.runs_for_triple
            << " runs.\n";
    }
}

}  // namespace

void print_comparison(std::ostream& out, const Comparison& c, const std::string& old_name,
                      const std::string& new_name, bool all_rows) {
    out << "Comparing " << common::printable(old_name) << " (old, " << runs_text(c.old_runs)
        << ") with " << common::printable(new_name) << " (new, " << runs_text(c.new_runs) << ")\n";
    for (const std::string& d : c.differences) out << "  " << common::printable(d) << '\n';
    if (!c.only_old.empty()) out << "  only in the old run: " << cpu_words(c.only_old) << '\n';
    if (!c.only_new.empty()) out << "  only in the new run: " << cpu_words(c.only_new) << '\n';
    if (!c.host.empty()) {
        out << "\nHost: " << c.cpus.size()
            << " CPUs (each run's mean of their log values; of a max and the stability, the "
               "worst CPU's)\n";
        std::vector<Row> rows{{"", "old", "new", "change", "better", ""}};
        for (const ComparedFigure& f : c.host) rows.push_back(figure_row(f.figure, f));
        print_table(out, rows, true);
    }
    if (all_rows || c.host.empty()) {
        print_cpu_tables(out, c);
    } else {
        print_changed(out, c);
    }
    print_judged(out, c);
    for (const std::string& warning : c.warnings) out << "Warning: " << warning << ".\n";
    if (!c.unjudged.empty()) {
        out << "Not judged: " << c.unjudged << ".\n";
    } else {
        out << (c.worse()
                    ? "Worse: at least one figure changed beyond the runs' noise and the factor.\n"
                    : "Nothing is worse beyond the runs' noise and the factor.\n");
    }
}

std::string render_comparison_json(const Comparison& c, const std::string& old_name,
                                   const std::string& new_name) {
    using nlohmann::json;
    const auto figure_json = [&](const ComparedFigure& f) {
        json item = {{"figure", f.figure},
                     {"better_when", f.unit == Unit::met ? json(nullptr) : json(better_text(f))},
                     {"judgement", judgement_name(f.word)},
                     {"basis", basis_name(f.basis)},
                     {"why", f.why.empty() ? json(nullptr) : json(f.why)}};
        const std::string unit(unit_suffix(f.unit));
        if (f.unit == Unit::met) {
            item["old_met"] = f.old_value != 0.0;
            item["new_met"] = f.new_value != 0.0;
        } else if (f.unit == Unit::ns) {
            // Whole nanoseconds, as every duration of the reports.
            const auto old_ns = static_cast<std::int64_t>(std::llround(f.old_value));
            const auto new_ns = static_cast<std::int64_t>(std::llround(f.new_value));
            item["old_ns"] = old_ns;
            item["new_ns"] = new_ns;
            item["change_ns"] = new_ns - old_ns;
        } else {
            item["old_" + unit] = f.old_value;
            item["new_" + unit] = f.new_value;
            item["change_" + unit] = f.new_value - f.old_value;
        }
        if (c.test == Basis::runs && f.unit != Unit::met) {
            item["old_runs"] = f.old_runs;
            item["new_runs"] = f.new_runs;
            const auto number = [](const std::optional<double>& v) {
                return v ? json(*v) : json(nullptr);
            };
            item["t"] = number(f.t);
            item["df"] = number(f.df);
            item["p"] = number(f.p);
            item["threshold"] = number(f.threshold);
        }
        return item;
    };
    json host = json::array();
    for (const ComparedFigure& f : c.host) host.push_back(figure_json(f));
    json cpus = json::array();
    for (const ComparedCpu& cpu : c.cpus) {
        json figures = json::array();
        for (const ComparedFigure& f : cpu.figures) figures.push_back(figure_json(f));
        cpus.push_back({{"cpu", cpu.cpu}, {"figures", figures}});
    }
    const json doc = {
        {"old", old_name},
        {"new", new_name},
        {"differences", c.differences},
        {"only_old", c.only_old},
        {"only_new", c.only_new},
        {"runs", {{"old", c.old_runs}, {"new", c.new_runs}}},
        {"test", basis_name(c.test)},
        {"level", c.settings.level},
        {"min_change", c.settings.min_change},
        {"min_runs", c.settings.min_runs},
        {"variance_floor", c.test == Basis::runs ? json(kVarianceFloor) : json(nullptr)},
        {"judged", c.judged},
        {"judged_host", c.judged_host},
        {"min_detectable_factor",
         {{"host", c.host_factor > 0.0 ? json(c.host_factor) : json(nullptr)},
          {"cpu", c.cpu_factor > 0.0 ? json(c.cpu_factor) : json(nullptr)}}},
        {"warnings", c.warnings},
        {"unjudged", c.unjudged.empty() ? json(nullptr) : json(c.unjudged)},
        {"status", c.status()},
        {"host", host},
        {"cpus", cpus},
        {"worse", c.worse()}};
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tickprobe
