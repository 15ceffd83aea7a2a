#include "probe/report/compare_report.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/cpu_list.hpp"
#include "probe/report/text_table.hpp"
#include "probe/units.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>

namespace tickprobe {

namespace {

// A figure's value as people read it, in its unit.
std::string value_text(Unit unit, double value) {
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

}  // namespace

void print_comparison(std::ostream& out, const Comparison& c, const std::string& old_name,
                      const std::string& new_name) {
    out << "Comparing " << common::printable(old_name) << " (old, " << runs_text(c.old_runs)
        << ") with " << common::printable(new_name) << " (new, " << runs_text(c.new_runs) << ")\n";
    for (const std::string& d : c.differences) out << "  " << common::printable(d) << '\n';
    if (!c.only_old.empty()) out << "  only in the old run: " << cpu_words(c.only_old) << '\n';
    if (!c.only_new.empty()) out << "  only in the new run: " << cpu_words(c.only_new) << '\n';
    for (const ComparedCpu& cpu : c.cpus) {
        out << "\nCPU " << cpu.cpu << '\n';
        std::vector<Row> rows{{"", "old", "new", "change", "better", ""}};
        for (const ComparedFigure& f : cpu.figures) {
            rows.push_back({common::printable(f.figure), value_text(f.unit, f.old_value),
                            value_text(f.unit, f.new_value), change_text(f), better_text(f),
                            word_text(f)});
        }
        print_table(out, rows, true);
    }
    out << '\n'
        << c.judged
        << (c.test == Basis::runs
                ? " figures judged on their runs (Welch's t on log values, each side's variance "
                  "floored at (0.1)²)"
                : " figures judged on their stretches, within runs")
        << ", at a level of " << common::numfmt::plain(c.settings.level)
        << " for them all (Holm), a change counting from a factor of "
        << common::numfmt::plain(c.settings.min_change) << ".\n";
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
    json cpus = json::array();
    for (const ComparedCpu& cpu : c.cpus) {
        json figures = json::array();
        for (const ComparedFigure& f : cpu.figures) {
            json item = {
                {"figure", f.figure},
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
            figures.push_back(std::move(item));
        }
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
        {"warnings", c.warnings},
        {"unjudged", c.unjudged.empty() ? json(nullptr) : json(c.unjudged)},
        {"status", c.status()},
        {"cpus", cpus},
        {"worse", c.worse()}};
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tickprobe
