#include "probe/measure/trace_instances.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"
#include "probe/measure/tracefs_header.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <sys/stat.h>

namespace tickprobe {

std::string instance_name(const InstanceOwner& owner) {
    return "tickprobe-" + std::to_string(owner.pid_namespace) + "-" + std::to_string(owner.pid) +
           "-" + std::to_string(owner.start_time);
}

std::optional<InstanceOwner> parse_instance_name(std::string_view name) {
    constexpr std::string_view kPrefix = "tickprobe-";
    const std::string_view whole = name;
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    std::array<std::uint64_t, 3> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t dash = i + 1 < parts.size() ? name.find('-') : name.size();
        if (dash == std::string_view::npos) return std::nullopt;
        const auto value = common::parse_unsigned(name.substr(0, dash));
        if (!value) return std::nullopt;
        parts[i] = *value;
        name.remove_prefix(std::min(name.size(), dash + 1));
    }
    if (parts[1] == 0 || parts[1] > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    const InstanceOwner owner{parts[0], static_cast<int>(parts[1]), parts[2]};
    // Only a name that tickprobe makes: "tickprobe-01-..." is someone else's.
    if (instance_name(owner) != std::string(kPrefix) + std::string(whole.substr(kPrefix.size()))) {
        return std::nullopt;
    }
    return owner;
}

std::optional<std::uint64_t> parse_start_time(std::string_view stat) {
    // The command may hold spaces and parentheses: the fields follow its last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Field 3 (the state) comes first; the start time is field 22.
    for (int field = 3; field <= 22; ++field) {
        rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
        const std::size_t end = std::min(rest.size(), rest.find(' '));
        if (field == 22) return common::parse_unsigned(common::trim(rest.substr(0, end)));
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

std::vector<std::string> other_instances(const std::string& dir, const std::string& own) {
    std::vector<std::string> names;
    for (const std::string& name : common::system_io::directory_names(dir + "/instances")) {
        if (name != own) names.push_back(common::printable(name));
    }
    std::ranges::sort(names);
    return names;
}

bool top_level_events(const std::string& dir) {
    const auto set = common::system_io::read_text_file(dir + "/set_event");
    return set && !common::trim(*set).empty();
}

Leftover judge_leftover(const InstanceOwner& leftover, std::uint64_t own_namespace,
                        std::optional<std::uint64_t> live_start_time) {
    if (leftover.pid_namespace != own_namespace) return Leftover::foreign;
    return live_start_time == leftover.start_time ? Leftover::live : Leftover::remove;
}

std::optional<std::uint64_t> own_pid_namespace() {
    struct stat info {};
    if (::stat("/proc/self/ns/pid", &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_ino);
}

std::optional<std::uint64_t> start_time_of(int pid) {
    const auto stat = common::system_io::read_text_file("/proc/" + std::to_string(pid) + "/stat");
    return stat ? parse_start_time(*stat) : std::nullopt;
}

// The directory is listed here, as libtracefs 1.6's listing leaks its regex.
Leftovers remove_dead_leftovers(const std::string& tracing_dir, std::uint64_t pid_namespace) {
    Leftovers found;
    for (const std::string& name : common::system_io::directory_names(tracing_dir + "/instances")) {
        const auto owner = parse_instance_name(name);
        if (!owner) continue;
        switch (judge_leftover(*owner, pid_namespace, start_time_of(owner->pid))) {
            case Leftover::remove:
                if (tracefs_instance* old = tracefs_instance_alloc(nullptr, name.c_str());
                    old != nullptr) {
                    found.removed += tracefs_instance_destroy(old) == 0 ? 1 : 0;
                    tracefs_instance_free(old);
                }
                break;
            case Leftover::foreign: found.foreign.push_back(common::printable(name)); break;
            case Leftover::live: break;
        }
    }
    return found;
}

}  // namespace tickprobe
