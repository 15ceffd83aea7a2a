#include "probe/record/host_totals.hpp"

#include <algorithm>
#include <utility>

namespace tickprobe {

std::vector<const CauseTable*> tables_at(const std::vector<CpuRun>& cpus,
                                         std::uint64_t threshold_ns) {
    std::vector<const CauseTable*> out;
    for (const CpuRun& cpu : cpus) {
        for (const CauseTable& table : cpu.summary.causes.gaps) {
            if (table.threshold_ns == threshold_ns) out.push_back(&table);
        }
    }
    return out;
}

std::vector<CauseTotal> summed_causes(const std::vector<const CauseTable*>& tables, bool by_key) {
    std::vector<CauseTotal> merged;
    for (const CauseTable* table : tables) {
        for (const CauseLine& c : table->causes) {
            if (!c.ns) continue;
            const std::string kind(kind_name(c.kind));
            const std::string key = by_key ? c.key : kind;
            const std::string evidence(evidence_name(c.evidence));
            const auto same = std::ranges::find_if(merged, [&](const CauseTotal& m) {
                return m.key == key && m.kind == kind && m.evidence == evidence;
            });
            if (same == merged.end()) {
                merged.push_back({key, kind, evidence, *c.ns});
            } else {
                same->ns += *c.ns;
            }
        }
    }
    return merged;
}

std::vector<CauseTotal> largest_causes(const std::vector<const CauseTable*>& tables,
                                       std::size_t most) {
    std::vector<CauseTotal> merged = summed_causes(tables, true);
    std::ranges::sort(merged, [](const CauseTotal& a, const CauseTotal& b) {
        return a.ns != b.ns ? a.ns > b.ns : a.key < b.key;
    });
    if (merged.size() > most) {
        CauseTotal other{"other", "other", merged[most].evidence, 0};
        for (std::size_t k = most; k < merged.size(); ++k) {
            other.ns += merged[k].ns;
            if (merged[k].evidence != other.evidence) other.evidence = "mixed";
        }
        merged.resize(most);
        merged.push_back(std::move(other));
    }
    return merged;
}

std::uint64_t lost_at(const std::vector<CpuRun>& cpus, std::uint64_t threshold_ns) {
    std::uint64_t lost = 0;
    for (const CauseTable* table : tables_at(cpus, threshold_ns)) lost += table->lost_ns;
    return lost;
}

DistributionSummary summed_phase(const std::vector<CpuRun>& cpus,
                                 DistributionSummary Summary::*phase) {
    DistributionSummary sum;
    for (const CpuRun& cpu : cpus) {
        const DistributionSummary& d = cpu.summary.*phase;
        for (std::size_t i = 0; i < sum.at_or_below.size(); ++i) {
            sum.at_or_below[i] += d.at_or_below[i];
        }
        for (std::size_t i = 0; i < sum.at_or_below_decimal.size(); ++i) {
            sum.at_or_below_decimal[i] += d.at_or_below_decimal[i];
        }
        sum.sum_ns += d.sum_ns;
        sum.count += d.count;
    }
    return sum;
}

std::uint64_t wakeup_part_ns(const std::vector<CpuRun>& cpus, std::string_view id) {
    std::uint64_t ns = 0;
    for (const CpuRun& cpu : cpus) {
        for (const WakeupPart& part : cpu.summary.causes.wakeup_parts) {
            if (part.id == id) ns += part.ns;
        }
    }
    return ns;
}

}  // namespace tickprobe
