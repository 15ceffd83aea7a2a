#include "probe/measure/interference.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

namespace tickprobe {

namespace {

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

IrqDelta delta_of(const std::optional<std::vector<IrqSource>>& before,
                  const std::optional<std::vector<IrqSource>>& after) {
    IrqDelta delta;
    if (!before || !after) {
        return delta;
    }
    std::map<std::string, std::uint64_t> earlier;
    for (const IrqSource& source : *before) earlier[source.name] = source.count;
    std::uint64_t total = 0;
    for (const IrqSource& source : *after) {
        const auto it = earlier.find(source.name);
        const std::uint64_t start = it == earlier.end() ? 0 : it->second;
        if (source.count > start) {
            total += source.count - start;
            delta.largest.push_back({source.name, source.description, source.count - start});
        }
    }
    // Largest first, ties in the file's order: an insertion sort, stable and
    // enough for a few dozen sources.
    for (std::size_t i = 1; i < delta.largest.size(); ++i) {
        for (std::size_t j = i; j > 0 && delta.largest[j - 1].count < delta.largest[j].count; --j) {
            std::swap(delta.largest[j - 1], delta.largest[j]);
        }
    }
    if (delta.largest.size() > 3) {
        delta.largest.resize(3);
    }
    delta.total = total;
    return delta;
}

}  // namespace

std::optional<std::vector<IrqSource>> parse_cpu_column(std::string_view text, int cpu) {
    const auto header_end = text.find('\n');
    if (header_end == std::string_view::npos) {
        return std::nullopt;
    }
    const std::vector<std::string_view> header = words_of(text.substr(0, header_end));
    const std::string wanted = "CPU" + std::to_string(cpu);
    const auto column = std::ranges::find(header, wanted);
    if (column == header.end()) {
        return std::nullopt;
    }
    const auto index = static_cast<std::size_t>(column - header.begin());
    std::vector<IrqSource> sources;
    std::string_view rest = text.substr(header_end + 1);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::vector<std::string_view> words = words_of(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // "NAME:" then one count per CPU of the header, then a description.
        if (words.size() < index + 2 || !words[0].ends_with(':')) {
            continue;
        }
        std::size_t counts = 0;
        while (counts < header.size() && 1 + counts < words.size() &&
               common::parse_unsigned(words[1 + counts])) {
            ++counts;
        }
        // A line without a count for every CPU is a total (ERR, MIS) or cut short.
        if (counts < header.size()) {
            continue;
        }
        const auto count = common::parse_unsigned(words[1 + index]);
        if (!count) {
            continue;
        }
        std::string description;
        for (std::size_t w = 1 + counts; w < words.size(); ++w) {
            description += (description.empty() ? "" : " ") + std::string(words[w]);
        }
        // Driver names come from the host and may hold any bytes.
        sources.push_back({common::printable(words[0].substr(0, words[0].size() - 1)),
                           common::printable(description), *count});
    }
    if (sources.empty()) {
        return std::nullopt;
    }
    return sources;
}

std::optional<std::uint64_t> parse_schedstat_wait(std::string_view text) {
    const std::vector<std::string_view> words = words_of(common::trim(text));
    if (words.size() < 2) return std::nullopt;
    return common::parse_unsigned(words[1]);
}

std::optional<std::uint64_t> parse_steal_ticks(std::string_view text, int cpu) {
    const std::string wanted = "cpu" + std::to_string(cpu);
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::vector<std::string_view> words = words_of(text.substr(0, end));
        if (words.size() > 8 && words[0] == wanted) {
            return common::parse_unsigned(words[8]);
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

InterferenceSnapshot take_snapshot(int cpu) {
    InterferenceSnapshot snapshot;
    if (const auto text = common::system_io::read_text_file("/proc/interrupts")) {
        snapshot.interrupts = parse_cpu_column(*text, cpu);
    }
    if (const auto text = common::system_io::read_text_file("/proc/softirqs")) {
        snapshot.softirqs = parse_cpu_column(*text, cpu);
    }
    if (const auto text = common::system_io::read_text_file("/proc/thread-self/schedstat")) {
        snapshot.run_queue_wait_ns = parse_schedstat_wait(*text);
    }
    if (const auto text = common::system_io::read_text_file("/proc/stat")) {
        snapshot.steal_ticks = parse_steal_ticks(*text, cpu);
    }
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
        snapshot.voluntary_switches = static_cast<std::uint64_t>(usage.ru_nvcsw);
        snapshot.involuntary_switches = static_cast<std::uint64_t>(usage.ru_nivcsw);
    }
    return snapshot;
}

Interference interference_between(const InterferenceSnapshot& before,
                                  const InterferenceSnapshot& after, std::uint64_t migrations) {
    Interference result;
    result.interrupts = delta_of(before.interrupts, after.interrupts);
    result.softirqs = delta_of(before.softirqs, after.softirqs);
    result.voluntary_switches = after.voluntary_switches - before.voluntary_switches;
    result.involuntary_switches = after.involuntary_switches - before.involuntary_switches;
    result.migrations = migrations;
    if (before.run_queue_wait_ns && after.run_queue_wait_ns &&
        *after.run_queue_wait_ns >= *before.run_queue_wait_ns) {
        result.run_queue_wait_ns = *after.run_queue_wait_ns - *before.run_queue_wait_ns;
    }
    if (before.steal_ticks && after.steal_ticks && *after.steal_ticks >= *before.steal_ticks) {
        const long tick = ::sysconf(_SC_CLK_TCK);
        result.steal_ns = (*after.steal_ticks - *before.steal_ticks) *
                          (1'000'000'000U / static_cast<std::uint64_t>(tick > 0 ? tick : 100));
    }
    return result;
}

}  // namespace tickprobe
