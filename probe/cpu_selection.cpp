#include "probe/cpu_selection.hpp"

#include "common/text.hpp"
#include "probe/cpu_list.hpp"

#include <algorithm>

namespace tickprobe {

std::expected<std::vector<int>, std::string> parse_cpu_selection(std::string_view text,
                                                                 const std::vector<int>& allowed,
                                                                 int existing) {
    // This must come before parse_cpu_list, which would expand "all" to each CPU of the host and
    // so bring in those outside the affinity.
    if (text == "all") {
        return allowed;
    }
    if (common::trim(text).empty()) {
        return std::unexpected(std::string("the list is empty"));
    }
    auto parsed = parse_cpu_list(text, existing);
    if (!parsed) return std::unexpected(parsed.error());
    std::vector<int> cpus = std::move(*parsed);
    for (const int cpu : cpus) {
        // parse_cpu_list bounds plain numbers by kMostCpus, not by this host, so "40" on a host of
        // 16 gets as far as this test.
        if (cpu >= existing) {
            return std::unexpected("CPU " + std::to_string(cpu) +
                                   " does not exist (this host has " + common::cpu_list_text([&] {
                                       // Builds the full list of CPU numbers just for the message,
                                       // so that 16 CPUs are shown as a range from 0 to 15.
                                       std::vector<int> all(static_cast<std::size_t>(existing));
                                       for (int i = 0; i < existing; ++i)
                                           all[static_cast<std::size_t>(i)] = i;
                                       return all;
                                   }()) +
                                   ")");
        }
        // The binary search needs `allowed` in increasing order.
        if (!std::ranges::binary_search(allowed, cpu)) {
            return std::unexpected("CPU " + std::to_string(cpu) +
                                   " is outside this process's affinity (allowed: " +
                                   common::cpu_list_text(allowed) + ")");
        }
    }
    return cpus;
}

std::vector<int> automatic_cpus(const std::vector<int>& isolated,
                                const std::vector<int>& housekeeping,
                                const std::vector<int>& allowed) {
    std::vector<int> chosen;
    for (const int cpu : allowed) {
        if (std::ranges::find(isolated, cpu) != isolated.end()) chosen.push_back(cpu);
    }
    if (!chosen.empty() || allowed.empty()) return chosen;
    const auto other = std::ranges::find_if(allowed.rbegin(), allowed.rend(), [&](int cpu) {
        return std::ranges::find(housekeeping, cpu) == housekeeping.end();
    });
    return {other != allowed.rend() ? *other : allowed.back()};
}

}  // namespace tickprobe
