#include "probe/report/compare_report.hpp"

#include "common/text.hpp"
#include "probe/report/text_table.hpp"

#include <nlohmann/json.hpp>

#include <ostream>

namespace tickprobe {

void print_comparison(std::ostream& out, const Comparison& c, const std::string& old_name,
                      const std::string& new_name) {
    out << "Comparing " << old_name << " (old) with " << new_name << " (new)\n";
    for (const std::string& d : c.differences) out << "  " << d << '\n';
    if (!c.only_old.empty())
        out << "  only in the old run: CPUs " << common::cpu_list_text(c.only_old) << '\n';
    if (!c.only_new.empty())
        out << "  only in the new run: CPUs " << common::cpu_list_text(c.only_new) << '\n';
    for (const ComparedCpu& cpu : c.cpus) {
        out << "\nCPU " << cpu.cpu << '\n';
        std::vector<Row> rows{{"", "old", "new", "change", ""}};
        for (const ComparedFigure& f : cpu.figures) {
            rows.push_back(
                {f.figure, f.old_value, f.new_value, f.change, std::string(change_name(f.word))});
        }
        print_table(out, rows, true);
    }
    out << '\n'
        << (c.worse() ? "Worse: at least one figure changed beyond the noise of both runs.\n"
                      : "Nothing is worse beyond the noise of both runs.\n");
}

std::string render_comparison_json(const Comparison& c, const std::string& old_name,
                                   const std::string& new_name) {
    using nlohmann::json;
    json cpus = json::array();
    for (const ComparedCpu& cpu : c.cpus) {
        json figures = json::array();
        for (const ComparedFigure& f : cpu.figures) {
            figures.push_back({{"figure", f.figure},
                               {"old", f.old_value},
                               {"new", f.new_value},
                               {"change", f.change},
                               {"word", change_name(f.word)}});
        }
        cpus.push_back({{"cpu", cpu.cpu}, {"figures", figures}});
    }
    const json doc = {
        {"old", old_name},        {"new", new_name},        {"differences", c.differences},
        {"only_old", c.only_old}, {"only_new", c.only_new}, {"cpus", cpus},
        {"worse", c.worse()}};
    return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace tickprobe
