#include "common/numfmt.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace common::numfmt {
namespace {

// Room for the longest shortest-form fixed text of a double (309 integer
// digits, or "0." and 324 fractional digits) and for any precision up to 700.
using Buffer = std::array<char, 1100>;

std::string_view convert(Buffer& buf, double value, std::chars_format format) {
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, format);
    return {buf.data(), ec == std::errc{} ? end : buf.data()};
}

std::string_view convert(Buffer& buf, double value, std::chars_format format, int digits) {
    const auto [end, ec] =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, format, digits);
    return {buf.data(), ec == std::errc{} ? end : buf.data()};
}

// Respells to_chars' exponent ("e+05", "e-34", "e+00") as "e5", "e-34", "e0".
std::string respell_exponent(std::string_view text) {
    const auto e = text.find('e');
    if (e == std::string_view::npos) {
        return std::string(text);  // inf and nan carry no exponent
    }
    std::string out(text.substr(0, e + 1));
    auto rest = text.substr(e + 1);
    if (rest.front() == '-') {
        out += '-';
    }
    rest.remove_prefix(1);  // to_chars always writes a sign
    while (rest.size() > 1 && rest.front() == '0') {
        rest.remove_prefix(1);
    }
    out += rest;
    return out;
}

}  // namespace

std::string plain(double value) {
    Buffer buf;
    return std::string(convert(buf, value, std::chars_format::fixed));
}

std::string fixed(double value, int digits) {
    Buffer buf;
    return std::string(convert(buf, value, std::chars_format::fixed, digits));
}

std::string sci(double value) {
    Buffer buf;
    return respell_exponent(convert(buf, value, std::chars_format::scientific));
}

std::string sci(double value, int digits) {
    Buffer buf;
    return respell_exponent(convert(buf, value, std::chars_format::scientific, digits));
}

}  // namespace common::numfmt
