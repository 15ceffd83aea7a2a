#include "probe/base/cpu_list.hpp"

#include "common/error.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <iterator>

namespace tickprobe {

namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A CPU number below kMostCpus, or "N", the last of `count`.
std::optional<int> cpu_number(std::string_view text, int count) {
    if (text == "N") return count > 0 ? std::optional(count - 1) : std::nullopt;
    const auto value = common::parse_unsigned(text);
    if (!value || text.empty() || *value >= static_cast<std::uint64_t>(kMostCpus)) {
        return std::nullopt;
    }
    return static_cast<int>(*value);
}

// The CPUs of one item: "5", "2-7" or "0-15:2/4", marked in `cpus`, one
// entry for each possible CPU.
std::optional<std::string> add_item(std::string_view item, int count,
                                    std::vector<unsigned char>& cpus) {
    std::string_view range = item;
    int used = 1;
    int group = 1;
    if (const std::size_t colon = item.find(':'); colon != std::string_view::npos) {
        range = item.substr(0, colon);
        const std::string_view stride = item.substr(colon + 1);
        const std::size_t slash = stride.find('/');
        const auto u =
            slash == std::string_view::npos ? std::nullopt : cpu_number(stride.substr(0, slash), 0);
        const auto g = slash == std::string_view::npos ? std::nullopt
                                                       : cpu_number(stride.substr(slash + 1), 0);
        if (!u || !g || *u == 0 || *g == 0 || *u > *g ||
            range.find('-') == std::string_view::npos) {
            return quoted(item) +
                   " is not a range with a stride such as 0-15:2/4 (the first 2 of every 4)";
        }
        used = *u;
        group = *g;
    }
    const std::size_t dash = range.find('-');
    const auto first = cpu_number(range.substr(0, dash), count);
    const auto last =
        dash == std::string_view::npos ? first : cpu_number(range.substr(dash + 1), count);
    if (!first || !last) {
        return quoted(item) + " is not a CPU number below " + std::to_string(kMostCpus) +
               " or a range of them";
    }
    if (*last < *first) {
        return quoted(item) + " is a descending range";
    }
    const auto begin = cpus.begin();
    if (group == 1) {
        std::fill(begin + *first, begin + *last + 1, 1);
        return std::nullopt;
    }
    for (int cpu = *first; cpu <= *last; ++cpu) {
        if ((cpu - *first) % group < used) cpus[static_cast<std::size_t>(cpu)] = 1;
    }
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<int>, common::Error> parse_cpu_list(std::string_view text, int count) {
    text = common::trim(text);
    std::vector<int> cpus;
    if (text.empty()) return cpus;
    if (text == "all") {
        if (count <= 0) return std::unexpected(std::string("'all' on a host of unknown size"));
        for (int cpu = 0; cpu < count; ++cpu) cpus.push_back(cpu);
        return cpus;
    }
    // One mark for each possible CPU: items that repeat CPUs cost no more.
    std::vector<unsigned char> marked(static_cast<std::size_t>(kMostCpus), 0);
    std::string_view rest = text;
    while (true) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (item.empty()) return std::unexpected("an empty item in " + quoted(text));
        if (auto error = add_item(item, count, marked)) return std::unexpected(std::move(*error));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    for (std::size_t cpu = 0; cpu < marked.size(); ++cpu) {
        if (marked[cpu] != 0) cpus.push_back(static_cast<int>(cpu));
    }
    return cpus;
}

std::string cpu_list_text(const std::vector<int>& cpus) { return common::cpu_list_text(cpus); }

std::string cpu_words(const std::vector<int>& cpus) { return "CPU " + cpu_list_text(cpus); }

std::expected<FlaggedCpus, common::Error> parse_flagged_cpu_list(std::string_view text, int count) {
    FlaggedCpus out;
    text = common::trim(text);
    // The flags are the leading words that begin with a letter; "N" and
    // "all" are CPU lists.
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        const bool flag = !word.empty() && std::isalpha(static_cast<unsigned char>(word[0])) != 0 &&
                          word != "N" && word != "all" && !word.starts_with("N-");
        if (!flag) break;
        if (word != "nohz" && word != "domain" && word != "managed_irq") {
            return std::unexpected(quoted(word) +
                                   " is not a flag of isolcpus (nohz, domain, managed_irq)");
        }
        out.flags.emplace_back(word);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    auto cpus = parse_cpu_list(text, count);
    if (!cpus) return std::unexpected(cpus.error());
    out.cpus = std::move(*cpus);
    return out;
}

std::string flagged_text(const FlaggedCpus& value) {
    std::vector<std::string> parts = value.flags;
    parts.push_back(cpu_list_text(value.cpus));
    return common::join(parts, ",");
}

std::optional<std::vector<int>> mask_cpus(std::string_view mask) {
    std::string digits;
    for (const char c : common::trim(mask)) {
        if (c != ',') digits += c;
    }
    if (digits.empty() || digits.size() > static_cast<std::size_t>(kMostCpus / 4)) {
        return std::nullopt;
    }
    std::vector<int> cpus;
    int bit = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it, bit += 4) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*it)));
        const std::size_t value = std::string_view("0123456789abcdef").find(c);
        if (value == std::string_view::npos) return std::nullopt;
        for (int k = 0; k < 4; ++k) {
            if ((value & (1U << static_cast<unsigned>(k))) != 0) cpus.push_back(bit + k);
        }
    }
    std::ranges::sort(cpus);
    return cpus;
}

std::string hex_mask(const std::vector<int>& cpus, int bits) {
    const int highest = cpus.empty() ? 0 : *std::ranges::max_element(cpus);
    bits = std::max({bits, highest + 1, 1});
    const int groups = (bits + 31) / 32;
    // The most significant group is as wide as its bits; the others are 8 digits.
    const int first_digits = (bits - (groups - 1) * 32 + 3) / 4;
    std::string out;
    for (int group = groups - 1; group >= 0; --group) {
        const int digits = group == groups - 1 ? first_digits : 8;
        for (int nibble = group * 8 + digits - 1; nibble >= group * 8; --nibble) {
            unsigned value = 0;
            for (int k = 0; k < 4; ++k) {
                if (std::ranges::binary_search(cpus, nibble * 4 + k))
                    value |= 1U << static_cast<unsigned>(k);
            }
            out += "0123456789abcdef"[value];
        }
        if (group > 0) out += ',';
    }
    return out;
}

std::vector<int> cpu_union(const std::vector<int>& a, const std::vector<int>& b) {
    std::vector<int> out;
    std::ranges::set_union(a, b, std::back_inserter(out));
    return out;
}

std::vector<int> cpu_difference(const std::vector<int>& a, const std::vector<int>& b) {
    std::vector<int> out;
    std::ranges::set_difference(a, b, std::back_inserter(out));
    return out;
}

std::vector<int> cpu_intersection(const std::vector<int>& a, const std::vector<int>& b) {
    std::vector<int> out;
    std::ranges::set_intersection(a, b, std::back_inserter(out));
    return out;
}

}  // namespace tickprobe
