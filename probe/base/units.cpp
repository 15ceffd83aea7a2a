#include "probe/base/units.hpp"

#include "common/error.hpp"
#include "common/numfmt.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <utility>

namespace tickprobe {

namespace {

// One decimal below 10, none above: "1.2", "41", "830".
std::string scaled(double value) { return common::numfmt::fixed(value, value < 9.95 ? 1 : 0); }

}  // namespace

std::string format_duration(double ns) {
    if (ns < 999.5) {
        return common::numfmt::fixed(ns, 0) + " ns";
    }
    if (ns < 999'500.0) {
        return scaled(ns / 1e3) + " µs";
    }
    if (ns < 999'500'000.0) {
        return scaled(ns / 1e6) + " ms";
    }
    return common::numfmt::fixed(ns / 1e9, 2) + " s";
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal " + std::to_string(signal);
    }
}

std::string format_percent(double share) {
    const double percent = share * 100.0;
    // Shares close to 1 keep the digits that tell 99.96% from 100%; what
    // rounds to 100 is written as 100 is.
    const std::string two = common::numfmt::fixed(percent, 2);
    const bool close = percent >= 99.0 && two != "100.00";
    return (close ? two : common::numfmt::fixed(percent, 1)) + "%";
}

std::string format_rough_percent(double share) {
    if (share > 0.0 && share < 0.005) return "< 1%";
    return common::numfmt::fixed(share * 100.0, 0) + "%";
}

std::string format_share_interval(double share, double low, double high) {
    return format_percent(share) + " [" + format_percent(low) + ", " + format_percent(high) + "]";
}

std::string format_seconds(double seconds) { return common::numfmt::fixed(seconds, 2) + " s"; }

std::string pm_qos_hold_text(std::optional<std::uint32_t> us) {
    if (!us) return "";
    if (*us == 0) return "held at 0 (--pm-qos)";
    return "held at " + std::to_string(*us) + " µs (--latency)";
}

std::expected<double, common::Error> parse_time_ns(std::string_view text, double bare_ns) {
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"d", 86'400e9}, {"h", 3'600e9}, {"H", 3'600e9}, {"m", 60e9}, {"s", 1e9},
        {"ms", 1e6},     {"us", 1e3},    {"µs", 1e3},    {"μs", 1e3}, {"ns", 1.0},
    };  // µs with the micro sign (U+00B5) and with the Greek mu (U+03BC), as man pages print it
    const std::string whole(text);
    const auto is_number = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
    if (text.empty()) return std::unexpected(std::string("the time is empty"));
    double total = 0;
    double last_scale = HUGE_VAL;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t unit_at = at;
        while (unit_at < text.size() && is_number(text[unit_at])) ++unit_at;
        std::size_t next = unit_at;
        while (next < text.size() && !is_number(text[next])) ++next;
        const auto value = common::parse_double(text.substr(at, unit_at - at));
        const std::string_view unit = text.substr(unit_at, next - unit_at);
        if (!value) return std::unexpected("'" + whole + "' is not a time");
        double scale = bare_ns;
        if (unit.empty()) {
            if (at > 0) return std::unexpected("'" + whole + "' is not a time");
        } else {
            const auto* known =
                std::ranges::find_if(kUnits, [&](const auto& u) { return u.first == unit; });
            if (known == std::end(kUnits)) {
                return std::unexpected("'" + std::string(unit) + "' in '" + whole +
                                       "' is not a unit (d, h or H, m, s, ms, us or µs, ns)");
            }
            scale = known->second;
            if (scale >= last_scale) {
                return std::unexpected("'" + whole +
                                       "' gives its units out of order: largest first, as 1m30s");
            }
        }
        last_scale = scale;
        total += *value * scale;
        at = next;
    }
    return total;
}

}  // namespace tickprobe
