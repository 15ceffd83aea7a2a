#include "probe/judge/cpu_ranking.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <ranges>

namespace tickprobe {

double loudness(const CpuStanding& cpu) {
    constexpr double kP9999Ns = 10'000.0;
    constexpr double kPerMillion = 100.0;
    constexpr double kMaxNs = 1'000'000.0;
    return std::max({static_cast<double>(cpu.p99_99_ns) / kP9999Ns,
                     cpu.above_10us_per_million / kPerMillion,
                     static_cast<double>(cpu.max_ns) / kMaxNs});
}

std::vector<std::size_t> ranked(const std::vector<CpuStanding>& cpus) {
    std::vector<std::size_t> order(cpus.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        const CpuStanding& x = cpus[a];
        const CpuStanding& y = cpus[b];
        if (const double lx = loudness(x), ly = loudness(y); lx != ly) return lx < ly;
        if (x.p99_99_ns != y.p99_99_ns) return x.p99_99_ns < y.p99_99_ns;
        if (x.above_10us_per_million != y.above_10us_per_million) {
            return x.above_10us_per_million < y.above_10us_per_million;
        }
        return x.cpu < y.cpu;
    });
    return order;
}

std::string quietest_text(const std::vector<CpuStanding>& cpus) {
    if (cpus.size() < 2) return "";
    const std::vector<std::size_t> order = ranked(cpus);
    std::vector<int> chosen;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < order.size() && k < 4; ++k) {
        chosen.push_back(cpus[order[k]].cpu);
        names.push_back(std::to_string(cpus[order[k]].cpu));
    }
    std::ranges::sort(chosen);
    return "quietest: " + common::join(names, ", ") +
           "; pin the scheduler's threads there (taskset -c " + common::cpu_list_text(chosen) + ")";
}

std::vector<std::pair<int, int>> failing_beside_passing_sibling(
    const std::vector<CpuStanding>& cpus) {
    std::vector<std::pair<int, int>> found;
    for (const CpuStanding& c : cpus) {
        if (c.ok) continue;
        for (const int sibling : c.siblings) {
            const auto other = std::ranges::find(cpus, sibling, &CpuStanding::cpu);
            if (sibling != c.cpu && other != cpus.end() && other->ok) {
                found.emplace_back(c.cpu, sibling);
                break;
            }
        }
    }
    std::ranges::sort(found);
    return found;
}

std::size_t worst(const std::vector<CpuStanding>& cpus) {
    const std::vector<std::size_t> order = ranked(cpus);
    for (const std::size_t i : std::views::reverse(order)) {
        if (!cpus[i].ok) return i;
    }
    return order.empty() ? 0 : order.back();
}

std::vector<std::size_t> shown_rows(const std::vector<CpuStanding>& cpus, bool all_rows) {
    std::vector<std::size_t> rows;
    if (all_rows || cpus.size() <= kMostRows) {
        for (std::size_t i = 0; i < cpus.size(); ++i) rows.push_back(i);
        return rows;
    }
    const std::vector<std::size_t> order = ranked(cpus);
    std::vector<bool> shown(cpus.size(), false);
    for (std::size_t k = 0; k < kEndRows; ++k) {
        shown[order[k]] = true;
        shown[order[order.size() - 1 - k]] = true;
    }
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        if (shown[i] || !cpus[i].ok) rows.push_back(i);
    }
    return rows;
}

std::vector<std::size_t> detailed_cpus(const std::vector<CpuStanding>& cpus,
                                       const std::vector<std::size_t>& named) {
    std::vector<bool> drawn(cpus.size(), cpus.size() <= kMostRows);
    if (cpus.size() > kMostRows) {
        const std::vector<std::size_t> order = ranked(cpus);
        for (std::size_t k = 0; k < kEndRows; ++k) {
            drawn[order[k]] = true;
            drawn[order[order.size() - 1 - k]] = true;
        }
        for (const std::size_t i : named) {
            if (i < drawn.size()) drawn[i] = true;
        }
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        if (drawn[i]) out.push_back(i);
    }
    return out;
}

}  // namespace tickprobe
