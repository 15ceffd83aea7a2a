#include "common/text.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

namespace common {

namespace {

// The whole text read by std::from_chars into `value`, or nothing.
template <typename T>
std::optional<T> read_whole(std::string_view text) {
    T value{};
    const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
    return value && *value >= 0 ? value : std::nullopt;
}

std::optional<double> parse_double(std::string_view text) {
    const auto value = read_whole<double>(text);
    return value && std::isfinite(*value) ? value : std::nullopt;
}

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

std::string cpu_list_text(const std::vector<int>& cpus) {
    std::vector<std::string> runs;
    for (std::size_t i = 0; i < cpus.size(); ++i) {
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
