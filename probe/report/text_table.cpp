/*
 * Prints aligned text in two passes over the rows: the first finds the widest cell of each column
 * with display_width, the second fills cells to that width with padded and writes a line per row.
 */
#include "probe/report/text_table.hpp"

#include <algorithm>
#include <ostream>

namespace tickprobe {

std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (const char c : text) {
        // Continuation bytes of UTF-8 (10xxxxxx) add nothing: "µs" is three bytes but counts 2.
        width += (static_cast<unsigned char>(c) & 0xC0U) == 0x80U ? 0 : 1;
    }
    return width;
}

std::string padded(const std::string& text, std::size_t width, bool right) {
    const std::size_t w = display_width(text);
    // The test keeps the unsigned difference from wrapping for a text wider than `width`, which
    // stays uncut.
    const std::string fill(width > w ? width - w : 0, ' ');
    return right ? fill + text : text + fill;
}

void print_table(std::ostream& out, const std::vector<Row>& rows, bool numeric) {
    std::vector<std::size_t> widths;
    for (const Row& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], display_width(row[c]));
        }
    }
    for (const Row& row : rows) {
        std::string line = " ";
        for (std::size_t c = 0; c < row.size(); ++c) {
            const bool last = c + 1 == row.size();
            const bool right = numeric && c > 0;
            line += " " + (last && !right ? row[c] : padded(row[c], widths[c], right));
        }
        out << line << '\n';
    }
}

}  // namespace tickprobe
