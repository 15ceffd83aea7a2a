#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace common {

namespace {

// The whole text read by std::from_chars into `value`, or nothing.
template <typename T>
std::optional<T> read_whole(std::string_view text) {
    T value{};
    const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" stops at the x and is refused; a number too large for T is refused through `ec`.
    if (text.empty() || ec != std::errc{} || stop != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    return read_whole<std::uint64_t>(text);
}

std::optional<int> parse_int(std::string_view text) {
    const auto value = read_whole<int>(text);
    // from_chars reads a minus sign for a signed type, so "-5" arrives here as -5 and is dropped.
    return value && *value >= 0 ? value : std::nullopt;
}

std::optional<double> parse_double(std::string_view text) {
    const auto value = read_whole<double>(text);
    // from_chars also reads "inf" and "nan", which only this test keeps out.
    return value && std::isfinite(*value) ? value : std::nullopt;
}

// The result views the caller's characters, so it must not outlive them.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) {
        return i < text.size() && (byte(i) & 0xC0U) == 0x80U;
    };
    // `text` must not be empty, as the first byte is read without a bounds check.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && byte(1) > 0x9F) return 0;  // a UTF-16 surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // past U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (const char c : bytes) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    };
    while (!text.empty()) {
        const std::size_t length = utf8_length(text);
        const auto lead = static_cast<unsigned char>(text[0]);
        const bool c0_or_del = length == 1 && (lead < 0x20 || lead == 0x7F);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F.
        const bool c1 = length == 2 && lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
        if (length == 0) {
            // Only one byte goes, because the next may start a valid sequence: E2 41 gives
            // "\xe2A".
            escape(text.substr(0, 1));
            text.remove_prefix(1);
            continue;
        }
        if (c0_or_del || c1) {
            escape(text.substr(0, length));
        } else {
            out += text.substr(0, length);
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string cpu_list_text(const std::vector<int>& cpus) {
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        // For 0,1,2,3,8 the first run has i = 0 and j = 3, giving "0-3"; i then moves to j so that
        // the next turn starts at 8.
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        runs.push_back(std::to_string(cpus[i]) + (j > i ? "-" + std::to_string(cpus[j]) : ""));
        i = j;
    }
    return join(runs, ",");
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace common
