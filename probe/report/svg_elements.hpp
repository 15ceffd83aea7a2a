// The elements the pictures are drawn of: coordinates to a tenth, texts
// escaped, each element on a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace tickprobe {

// Text for XML character data and attribute values: &, <, >, " and ' escaped,
// and control characters that XML cannot hold dropped.
std::string escape_xml(std::string_view input);

// A coordinate or a length, to a tenth.
std::string svg_number(double value);

// A line drawn with `style` ("stroke=\"#333333\""), with `title` as its
// tooltip where there is one.
std::string svg_line(double x1, double y1, double x2, double y2, std::string_view style,
                     std::string_view title = "");

// A text at (x, y), anchored "start", "middle" or "end", with further
// `attributes` ("fill=\"#444444\"").
std::string svg_text(double x, double y, std::string_view anchor, std::string_view content,
                     std::string_view attributes = "");

// A rectangle filled with `fill`, with `title` as its tooltip where there is one.
std::string svg_rect(double x, double y, double width, double height, std::string_view fill,
                     std::string_view title = "");

}  // namespace tickprobe
