/*
 * Rewrites each pattern as a regular expression and walks the lines once with a single cursor,
 * which never moves back.
 */
#include "tests/line_patterns.hpp"

#include <regex>
#include <string_view>

namespace {

std::regex to_regex(std::string_view pattern) {
    static const std::pair<std::string_view, std::string_view> placeholders[] = {
        {"%int", "[0-9]+"}, {"%float", "[0-9]+\\.[0-9]+"}, {"%icon", "(?:✅|❌)"}, {"%any", ".*"}};
    std::string re;
    while (!pattern.empty()) {
        bool replaced = false;
        for (const auto& [name, expansion] : placeholders) {
            // No placeholder name begins another, so the table's order does not affect the result.
            if (pattern.starts_with(name)) {
                re += expansion;
                pattern.remove_prefix(name.size());
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        // Escaping keeps literal text literal: "1.5" becomes "1\.5" and does not match "1x5". A
        // "%" that starts no placeholder stands for itself.
        if (std::string_view("\\^$.|?*+()[]{}").find(pattern.front()) != std::string_view::npos) {
            re += '\\';
        }
        re += pattern.front();
        pattern.remove_prefix(1);
    }
    return std::regex(re);
}

}  // namespace

std::string match_lines(const std::vector<std::string>& lines,
                        const std::vector<std::string>& patterns) {
    std::size_t at = 0;
    for (const std::string& pattern : patterns) {
        const bool optional = pattern.starts_with("?");
        const std::regex re = to_regex(std::string_view(pattern).substr(optional ? 1 : 0));
        // The regex must cover the whole line. An optional pattern that matches takes the line,
        // even if a later pattern needs it.
        if (at < lines.size() && std::regex_match(lines[at], re)) {
            ++at;
        } else if (!optional) {
            return "line " + std::to_string(at + 1) + ": expected \"" + pattern + "\", got \"" +
                   (at < lines.size() ? lines[at] : "<end of output>") + "\"";
        }
    }
    if (at != lines.size()) {
        return "line " + std::to_string(at + 1) + " is extra: \"" + lines[at] + "\"";
    }
    return "";
}
