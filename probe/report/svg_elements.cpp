#include "probe/report/svg_elements.hpp"

#include "common/numfmt.hpp"

namespace tickprobe {

namespace {

// The end of an element: closed at once, or holding its tooltip.
std::string closed(std::string_view name, std::string_view title) {
    if (title.empty()) return "/>\n";
    return "><title>" + escape_xml(title) + "</title></" + std::string(name) + ">\n";
}

}  // namespace

std::string escape_xml(std::string_view input) {
    std::string out;
    for (const char c : input) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default:
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') {
                    out += c;
                }
        }
    }
    return out;
}

std::string svg_number(double value) { return common::numfmt::fixed(value, 1); }

std::string svg_line(double x1, double y1, double x2, double y2, std::string_view style,
                     std::string_view title) {
    return "<line x1=\"" + svg_number(x1) + "\" y1=\"" + svg_number(y1) + "\" x2=\"" +
           svg_number(x2) + "\" y2=\"" + svg_number(y2) + "\" " + std::string(style) +
           closed("line", title);
}

std::string svg_text(double x, double y, std::string_view anchor, std::string_view content,
                     std::string_view attributes) {
    return "<text x=\"" + svg_number(x) + "\" y=\"" + svg_number(y) + "\" text-anchor=\"" +
           std::string(anchor) + "\"" + (attributes.empty() ? "" : " " + std::string(attributes)) +
           ">" + escape_xml(content) + "</text>\n";
}

std::string svg_rect(double x, double y, double width, double height, std::string_view fill,
                     std::string_view title) {
    return "<rect x=\"" + svg_number(x) + "\" y=\"" + svg_number(y) + "\" width=\"" +
           svg_number(width) + "\" height=\"" + svg_number(height) + "\" fill=\"" +
           std::string(fill) + "\"" + closed("rect", title);
}

}  // namespace tickprobe
