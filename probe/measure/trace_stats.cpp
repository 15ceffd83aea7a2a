#include "probe/measure/trace_stats.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace tickprobe {

std::uint64_t trace_buffer_kib(std::uint64_t interval_us) {
    // About six events for each wake-up, and 20000 a second besides, of
    // some 40 bytes each, for half a second: the reader reads every 20 ms.
    constexpr std::uint64_t kBackground = 20'000;
    constexpr std::uint64_t kBytes = 40;
    const std::uint64_t per_second =
        std::uint64_t{6'000'000} / std::max<std::uint64_t>(interval_us, 1) + kBackground;
    return std::clamp<std::uint64_t>(per_second * kBytes / 2 / 1024, 256, 8192);
}

std::uint64_t parse_lost_events(std::string_view stats) {
    std::uint64_t lost = 0;
    for (const std::string_view key : {"overrun:", "dropped events:"}) {
        const std::size_t at = stats.find(key);
        if (at == std::string_view::npos) continue;
        std::string_view rest = stats.substr(at + key.size());
        rest = rest.substr(0, rest.find('\n'));
        lost += common::parse_unsigned(common::trim(rest)).value_or(0);
    }
    return lost;
}

}  // namespace tickprobe
