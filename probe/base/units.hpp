// Durations and shares as people read them.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tickprobe {

// "830 ns", "1.2 µs", "41 µs", "3.4 ms": three significant digits at most,
// in the largest unit that keeps the number at least 1; from a second on,
// seconds to two decimals ("2.50 s", "12.35 s").
std::string format_duration(double ns);
inline std::string format_duration(std::uint64_t ns) {
    return format_duration(static_cast<double>(ns));
}

// "2.00 s": seconds with two decimals, as the reports give a phase's time.
std::string format_seconds(double seconds);

// A fact as the outputs show it: its text, or "unknown" where the host gave none.
inline std::string or_unknown(const std::optional<std::string>& text) {
    return text.value_or("unknown");
}

// "SIGINT", "SIGTERM", or "signal N".
std::string signal_name(int signal);

// A share of 1 as a percentage: 0.421 -> "42.1%"; from 99% two decimals,
// 0.9996 -> "99.96%", but what rounds to 100% as 1 is: 0.999951 and 1 ->
// "100.0%".
std::string format_percent(double share);
// A share with its interval: "84.3% [82.3%, 86.1%]".
std::string format_share_interval(double share, double low, double high);

// A share known only roughly, as counters and inference give it, in whole
// percents: 0.421 -> "42%", 0.003 -> "< 1%", 0 -> "0%".
std::string format_rough_percent(double share);

// How a run held the PM QoS latency target: "held at 0 (--pm-qos)" or
// "held at 50 µs (--latency)"; empty when it held none.
std::string pm_qos_hold_text(std::optional<std::uint32_t> us);

// Nanoseconds from a time as the peers write it: a number and a unit, or
// several, largest first ("1m30s", "2H", "1d", "500ms", "10us", "20µs");
// the units are d, h or H, m, s, ms, us or µs, and ns. A bare number is in
// `bare_ns` each (1e9 for seconds). The error names the part that is wrong.
std::expected<double, common::Error> parse_time_ns(std::string_view text, double bare_ns);

}  // namespace tickprobe
