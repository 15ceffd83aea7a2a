#include "probe/measure/interference.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tickprobe {

namespace {

// Splits at runs of spaces and tabs. The words are views into the text of `line`, which must
// outlive them.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        // Trailing blanks leave i equal to start at the end of the line; without this test they
        // would add an empty word.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Matches sources by name and not by position, since lines can come and go between two readings.
// When either list is absent the result keeps its defaults, with no total set.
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
        // A source that is new since the first reading counts from 0. One whose count fell is
        // skipped, as the subtraction would wrap: 100 to 130 adds 30, 130 to 100 adds nothing.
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
    // The total was summed over every source that rose, so cutting the list to three leaves it
    // whole.
    if (delta.largest.size() > 3) {
        delta.largest.resize(3);
    }
    delta.total = total;
    return delta;
}

}  // namespace

// Takes one CPU's counts from a table laid out like /proc/interrupts. The column is looked up by
// name because the header may skip numbers: under "CPU0 CPU2", CPU 2 has index 1, and its count is
// word 2 of a line, after the source's name.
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
        // The line is removed before the checks below, so that each `continue` moves on to the
        // next one; otherwise the loop would never end.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // "NAME:" then one count per CPU of the header, then a description.
        if (words.size() < index + 2 || !words[0].ends_with(':')) {
            continue;
        }
        // Stops at the number of header columns, so that a description that begins with a number
        // is not taken for one more count.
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
    // A table without one usable line is reported like a missing one, not as a CPU without
    // interrupts.
    if (sources.empty()) {
        return std::nullopt;
    }
    return sources;
}

// The second figure of schedstat is the time spent waiting on a run queue, in ns: "5000 700 12"
// gives 700.
std::optional<std::uint64_t> parse_schedstat_wait(std::string_view text) {
    const std::vector<std::string_view> words = words_of(common::trim(text));
    if (words.size() < 2) return std::nullopt;
    return common::parse_unsigned(words[1]);
}

namespace {

// The figures of the "cpuN" line of /proc/stat, the name first.
std::vector<std::string_view> cpu_stat_line(std::string_view text, int cpu) {
    // The whole first word is compared, so "cpu1" matches neither "cpu10" nor the summary line
    // "cpu".
    const std::string wanted = "cpu" + std::to_string(cpu);
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::vector<std::string_view> words = words_of(text.substr(0, end));
        if (!words.empty() && words[0] == wanted) {
            return words;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return {};
}

// At 100 ticks a second one tick is 10,000,000 ns, so 3 ticks give 30,000,000. The fallback to 100
// also keeps a failed sysconf from dividing by zero or by a negative number turned huge.
std::uint64_t ns_of_ticks(std::uint64_t ticks) {
    const long tick = ::sysconf(_SC_CLK_TCK);
    return ticks * (1'000'000'000U / static_cast<std::uint64_t>(tick > 0 ? tick : 100));
}

// Gives nothing, rather than 0, when a reading is missing or the counter went down, so that "not
// known" stays apart from "did not happen".
std::optional<std::uint64_t> difference(const std::optional<std::uint64_t>& before,
                                        const std::optional<std::uint64_t>& after) {
    if (before && after && *after >= *before) return *after - *before;
    return std::nullopt;
}

std::optional<std::uint64_t> read_smi_count(int cpu) {
    // Only Intel counts SMIs in MSR 0x34; elsewhere the register is something else.
    const auto cpuinfo = common::system_io::read_text_file("/proc/cpuinfo");
    if (!cpuinfo || cpuinfo->find("GenuineIntel") == std::string::npos ||
        cpuinfo->find(" hypervisor") != std::string::npos) {
        return std::nullopt;
    }
    // The device needs the msr driver and, as a rule, root; when it cannot be opened there is
    // simply no count.
    const int fd =
        ::open(("/dev/cpu/" + std::to_string(cpu) + "/msr").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::uint64_t value = 0;
    // The msr device takes the register's number as the file offset and gives its 8 bytes.
    const ssize_t n = ::pread(fd, &value, sizeof value, 0x34);
    ::close(fd);
    // The count is the low 32 bits of the register. A failed or short read gives no count instead
    // of a partial value.
    return n == static_cast<ssize_t>(sizeof value) ? std::optional(value & 0xffffffffU)
                                                   : std::nullopt;
}

}  // namespace

// After the name come user, nice, system, idle, iowait, irq, softirq and steal, so steal is word 8
// and the line needs at least 9 words.
std::optional<std::uint64_t> parse_steal_ticks(std::string_view text, int cpu) {
    const std::vector<std::string_view> words = cpu_stat_line(text, cpu);
    return words.size() > 8 ? common::parse_unsigned(words[8]) : std::nullopt;
}

std::optional<std::uint64_t> parse_interrupt_ticks(std::string_view text, int cpu) {
    const std::vector<std::string_view> words = cpu_stat_line(text, cpu);
    if (words.size() <= 7) return std::nullopt;
    const auto irq = common::parse_unsigned(words[6]);
    const auto softirq = common::parse_unsigned(words[7]);
    // Both parts must parse, since one alone would pass for the full interrupt time.
    return irq && softirq ? std::optional(*irq + *softirq) : std::nullopt;
}

std::optional<CgroupThrottling> parse_throttling(std::string_view cpu_stat) {
    std::optional<std::uint64_t> periods;
    std::optional<std::uint64_t> us;
    while (!cpu_stat.empty()) {
        const auto end = cpu_stat.find('\n');
        const std::vector<std::string_view> words = words_of(cpu_stat.substr(0, end));
        if (words.size() == 2 && words[0] == "nr_throttled")
            periods = common::parse_unsigned(words[1]);
        if (words.size() == 2 && words[0] == "throttled_usec")
            us = common::parse_unsigned(words[1]);
        if (end == std::string_view::npos) break;
        cpu_stat.remove_prefix(end + 1);
    }
    return periods && us ? std::optional(CgroupThrottling{*periods, *us}) : std::nullopt;
}

std::optional<std::string> parse_cgroup_path(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The cgroup v2 entry is the one that starts with "0::". Dropping three characters keeps
        // the slash, so "0::/user.slice" gives "/user.slice", ready to append to the mount point.
        if (line.starts_with("0::/")) return std::string(line.substr(3));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<TaskPlace> parse_task_place(std::string_view stat) {
    // The command may hold spaces and parentheses: the fields follow its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> fields = words_of(stat.substr(close + 1));
    // fields[0] is field 3 of the line, so field n sits at n - 3: the state at 0, and the CPU last
    // run on, field 39, at 36.
    if (fields.size() < 37 || fields[0].size() != 1) return std::nullopt;  // fields 3 to 39
    const auto cpu = common::parse_int(fields[36]);
    if (!cpu) return std::nullopt;
    return TaskPlace{fields[0][0], *cpu};
}

std::uint64_t runnable_tasks_on(int cpu) {
    const std::string own = std::to_string(::getpid());
    std::uint64_t runnable = 0;
    for (const std::string& pid : common::system_io::directory_names("/proc")) {
        if (pid == own || !common::parse_int(pid)) continue;
        const std::string tasks = "/proc/" + pid + "/task/";
        for (const std::string& task : common::system_io::directory_names(tasks)) {
            const auto stat = common::system_io::read_text_file(tasks + task + "/stat");
            const auto place = stat ? parse_task_place(*stat) : std::nullopt;
            runnable += place && place->state == 'R' && place->cpu == cpu ? 1 : 0;
        }
    }
    return runnable;
}

// Fills each figure on its own, so a file that cannot be read leaves only its own fields unset.
// The schedstat and getrusage figures belong to the calling thread, so both snapshots of a pair
// must be taken on the thread being measured.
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
        snapshot.interrupt_ticks = parse_interrupt_ticks(*text, cpu);
    }
    // The path in /proc/self/cgroup is relative to the root of the hierarchy, here taken to be
    // mounted at /sys/fs/cgroup. If there is no cpu.stat under it, throttling stays empty.
    if (const auto cgroup = common::system_io::read_text_file("/proc/self/cgroup")) {
        if (const auto path = parse_cgroup_path(*cgroup)) {
            if (const auto stat =
                    common::system_io::read_text_file("/sys/fs/cgroup" + *path + "/cpu.stat")) {
                snapshot.throttling = parse_throttling(*stat);
            }
        }
    }
    snapshot.smi_count = read_smi_count(cpu);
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
    if (const auto steal = difference(before.steal_ticks, after.steal_ticks)) {
        result.steal_ns = ns_of_ticks(*steal);
    }
    if (const auto ticks = difference(before.interrupt_ticks, after.interrupt_ticks)) {
        result.interrupt_ns = ns_of_ticks(*ticks);
    }
    if (result.steal_ns || result.interrupt_ns) result.tick_ns = ns_of_ticks(1);
    if (before.throttling && after.throttling &&
        after.throttling->periods >= before.throttling->periods &&
        after.throttling->us >= before.throttling->us) {
        result.throttling = CgroupThrottling{after.throttling->periods - before.throttling->periods,
                                             after.throttling->us - before.throttling->us};
    }
    result.smis = difference(before.smi_count, after.smi_count);
    return result;
}

}  // namespace tickprobe
