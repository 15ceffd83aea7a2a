/*
 * Compares a text with a stored golden file and explains a mismatch as a line diff. The diff finds
 * the longest common subsequence of lines, walks it into a script of kept, removed and added
 * lines, and prints the changes with a little context. An environment variable switches from
 * comparing to rewriting the file.
 */
#include "tests/golden.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line feeds, so "a" and "a\n" give the same list; line_diff reports that
    // case separately.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

std::string line_diff(const std::string& expected, const std::string& actual) {
    const std::vector<std::string> a = lines_of(expected);
    const std::vector<std::string> b = lines_of(actual);
    // The longest common subsequence of lines, from the ends backwards.
    std::vector<std::vector<int>> common(a.size() + 1, std::vector<int>(b.size() + 1, 0));
    // Runs backwards because each cell needs the ones after it. The extra row and column of zeros
    // stand for a text that is used up.
    for (std::size_t i = a.size(); i-- > 0;) {
        for (std::size_t j = b.size(); j-- > 0;) {
            common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1
                                        : std::max(common[i + 1][j], common[i][j + 1]);
        }
    }
    struct Line {
        char mark;  // ' ', '-' or '+'
        std::string text;
    };
    std::vector<Line> script;
    std::size_t i = 0;
    std::size_t j = 0;
    // On a tie the removal comes first, so replacing "a" by "b" gives "-a" and then "+b".
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            script.push_back({' ', a[i++]});
            ++j;
        } else if (i < a.size() && (j == b.size() || common[i + 1][j] >= common[i][j + 1])) {
            script.push_back({'-', a[i++]});
        } else {
            script.push_back({'+', b[j++]});
        }
    }
    std::string out;
    std::size_t shown = 0;
    for (std::size_t k = 0; k < script.size() && shown < 80; ++k) {
        // A line is shown when a change lies within two lines of it: a change at index 10 shows 8
        // to 12.
        const std::size_t from = k < 2 ? 0 : k - 2;
        const std::size_t to = std::min(script.size(), k + 3);
        const bool near_change = std::any_of(script.begin() + static_cast<long>(from),
                                             script.begin() + static_cast<long>(to),
                                             [](const Line& l) { return l.mark != ' '; });
        if (near_change) {
            out += std::string(1, script[k].mark) + script[k].text + "\n";
            ++shown;
        }
    }
    if (expected != actual && out.empty()) {
        out = "(the texts differ only in their final line feed)\n";
    }
    return out;
}

::testing::AssertionResult matches_golden_file(const std::string& path, const std::string& actual) {
    const char* update = std::getenv("KESTREL_UPDATE_GOLDENS");
    // Only the exact value "1" rewrites, and then nothing is compared.
    if (update != nullptr && std::string_view(update) == "1") {
        std::ofstream(path, std::ios::binary) << actual;
        return ::testing::AssertionSuccess() << "rewrote " << path;
    }
    const std::string expected = read_file(path);
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << path << " differs (rewrite it with KESTREL_UPDATE_GOLDENS=1 after an intended "
           << "change):\n"
           << line_diff(expected, actual);
}
