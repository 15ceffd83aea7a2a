#include "probe/judge/rules.hpp"

#include <algorithm>
#include <cstdlib>

namespace tickprobe {

const RuleInfo& rule_info(std::string_view id) {
    const auto* found =
        std::ranges::find_if(kRules, [&](const RuleInfo& rule) { return rule.id == id; });
    if (found == kRules.end()) {
        std::abort();  // a rule that the table lacks is a fault of the program
    }
    return *found;
}

bool is_rule(std::string_view id) {
    return std::ranges::any_of(kRules, [&](const RuleInfo& rule) { return rule.id == id; });
}

std::string fill(std::string_view sentence,
                 const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out;
    while (!sentence.empty()) {
        const auto open = sentence.find('{');
        const auto close = sentence.find('}', open);
        if (open == std::string_view::npos || close == std::string_view::npos) {
            out += sentence;
            break;
        }
        out += sentence.substr(0, open);
        const std::string_view name = sentence.substr(open + 1, close - open - 1);
        const auto value =
            std::ranges::find_if(values, [&](const auto& v) { return v.first == name; });
        out += value == values.end() ? std::string(sentence.substr(open, close - open + 1))
                                     : value->second;
        sentence.remove_prefix(close + 1);
    }
    return out;
}

std::string rule_help_lines() {
    std::size_t width = 0;
    for (const RuleInfo& rule : kRules) width = std::max(width, rule.id.size());
    std::string out;
    for (const RuleInfo& rule : kRules) {
        out += "  " + std::string(rule.id) + std::string(width + 2 - rule.id.size(), ' ') +
               std::string(rule.measures) + "\n";
    }
    return out;
}

}  // namespace tickprobe
