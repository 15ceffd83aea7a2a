#include "probe/run/cpu_selection.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "probe/base/cpu_list.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

// "CPU 20 does not exist (this host has 0-14)".
std::string missing_cpu(int cpu, int existing) {
    std::vector<int> all(static_cast<std::size_t>(std::max(existing, 0)));
    for (int i = 0; i < existing; ++i) all[static_cast<std::size_t>(i)] = i;
    return "CPU " + std::to_string(cpu) + " does not exist (this host has " +
           common::cpu_list_text(all) + ")";
}

}  // namespace

std::expected<std::vector<int>, common::Error> parse_cpu_selection(std::string_view text,
                                                                   const std::vector<int>& allowed,
                                                                   int existing) {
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
        if (cpu >= existing) return std::unexpected(missing_cpu(cpu, existing));
        if (!std::ranges::binary_search(allowed, cpu)) {
            return std::unexpected("CPU " + std::to_string(cpu) +
                                   " is outside this process's affinity (allowed: " +
                                   common::cpu_list_text(allowed) + ")");
        }
    }
    return cpus;
}

std::expected<std::vector<int>, common::Error> parse_housekeeping(std::string_view text,
                                                                  int existing) {
    auto cpus = parse_cpu_list(text, existing);
    if (!cpus || cpus->empty()) {
        return std::unexpected("--housekeeping: " +
                               (cpus ? std::string("the list is empty") : cpus.error().context));
    }
    if (existing > 0 && cpus->back() >= existing) {
        return std::unexpected("--housekeeping: " + missing_cpu(cpus->back(), existing));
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
