#include "probe/cpu_selection.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace tickprobe {

namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::optional<int> cpu_number(std::string_view text) {
    const auto value = common::parse_unsigned(text);
    if (!value || text.empty() ||
        *value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// The CPUs of one item: "5", "2-7" or "0-15:2/4".
std::expected<std::vector<int>, std::string> item_cpus(std::string_view item) {
    std::string_view range = item;
    int used = 1;
    int group = 1;
    if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
        range = item.substr(0, colon);
        const std::string_view stride = item.substr(colon + 1);
        const std::size_t slash = stride.find('/');
        const auto u =
            slash == std::string_view::npos ? std::nullopt : cpu_number(stride.substr(0, slash));
        const auto g =
            slash == std::string_view::npos ? std::nullopt : cpu_number(stride.substr(slash + 1));
        if (!u || !g || *u == 0 || *g == 0 || *u > *g ||
            range.find('-') == std::string_view::npos) {
            return std::unexpected(quoted(item) +
                                   " is not a range with a stride such as 0-15:2/4 (the first "
                                   "2 of every 4)");
        }
        used = *u;
        group = *g;
    }
    const std::size_t dash = range.find('-');
    const auto first = cpu_number(range.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : cpu_number(range.substr(dash + 1));
    if (!first || !last) {
        return std::unexpected(quoted(item) + " is not a CPU number or a range of them");
    }
    if (*last < *first) {
        return std::unexpected(quoted(item) + " is a descending range");
    }
    std::vector<int> cpus;
    for (long cpu = *first; cpu <= *last; ++cpu) {
        if ((cpu - *first) % group < used) cpus.push_back(static_cast<int>(cpu));
        if (cpus.size() > 1'000'000) break;  // far beyond any host: the check below refuses it
    }
    return cpus;
}

}  // namespace

std::expected<std::vector<int>, std::string> parse_cpu_selection(std::string_view text,
                                                                 const std::vector<int>& allowed,
                                                                 int existing) {
    if (text == "all") {
        return allowed;
    }
    if (common::trim(text).empty()) {
        return std::unexpected(std::string("the list is empty"));
    }
    std::vector<int> cpus;
    std::string_view rest = text;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (item.empty()) {
            return std::unexpected("an empty item in " + quoted(text));
        }
        auto more = item_cpus(item);
        if (!more) return std::unexpected(more.error());
        cpus.insert(cpus.end(), more->begin(), more->end());
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    std::ranges::sort(cpus);
    const auto [end, last] = std::ranges::unique(cpus);
    cpus.erase(end, last);
    for (const int cpu : cpus) {
        if (cpu >= existing) {
            return std::unexpected("CPU " + std::to_string(cpu) +
                                   " does not exist (this host has " + common::cpu_list_text([&] {
                                       std::vector<int> all(static_cast<std::size_t>(existing));
                                       for (int i = 0; i < existing; ++i)
                                           all[static_cast<std::size_t>(i)] = i;
                                       return all;
                                   }()) +
                                   ")");
        }
        if (!std::ranges::binary_search(allowed, cpu)) {
            return std::unexpected("CPU " + std::to_string(cpu) +
                                   " is outside this process's affinity (allowed: " +
                                   common::cpu_list_text(allowed) + ")");
        }
    }
    return cpus;
}

}  // namespace tickprobe
