// Aligned text tables for the console: every column as wide as its widest
// cell, counted in code points, so that "µs" and "≥" take one column each.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

using Row = std::vector<std::string>;

// The columns a text takes on a terminal: one per code point.
std::size_t display_width(std::string_view text);

// `text` filled with blanks to `width` columns, on the left when `right`.
std::string padded(const std::string& text, std::size_t width, bool right);

// Prints rows indented by two, a blank between columns; the first column is
// left-aligned, the others right-aligned when `numeric`. The last cell of a
// left-aligned row gets no trailing blanks.
void print_table(std::ostream& out, const std::vector<Row>& rows, bool numeric);

}  // namespace tickprobe
