// The tracing instances of tracefs: tickprobe's named for the process that
// made it, those earlier runs left, and the tracing of others.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

// The instance name of a process: "tickprobe-<pid namespace inode>-<pid>-<start time>".
struct InstanceOwner {
    std::uint64_t pid_namespace = 0;
    int pid = 0;
    std::uint64_t start_time = 0;  // in clock ticks after boot, from /proc/PID/stat
    bool operator==(const InstanceOwner&) const = default;
};
std::string instance_name(const InstanceOwner& owner);
std::optional<InstanceOwner> parse_instance_name(std::string_view name);
// The start time of /proc/PID/stat: its 22nd field, after the command in parentheses.
std::optional<std::uint64_t> parse_start_time(std::string_view stat);

// What to do with a leftover instance: remove it when its process is surely
// dead (same pid namespace, and no live process with its pid and start
// time), leave a live one alone, and only list one of another namespace.
enum class Leftover : std::uint8_t { remove, live, foreign };
Leftover judge_leftover(const InstanceOwner& leftover, std::uint64_t own_namespace,
                        std::optional<std::uint64_t> live_start_time);

// This process's pid namespace (the inode of /proc/self/ns/pid).
std::optional<std::uint64_t> own_pid_namespace();
// The start time of process `pid`, or none where there is no such process.
std::optional<std::uint64_t> start_time_of(int pid);

// What removing the instances that earlier runs left did.
struct Leftovers {
    std::uint64_t removed = 0;
    // Instances of other pid namespaces, never touched: their names, printable.
    std::vector<std::string> foreign;
};
// Removes the instances in `tracing_dir` that earlier runs left, only those
// surely dead; lists the live ones of other namespaces.
Leftovers remove_dead_leftovers(const std::string& tracing_dir, std::uint64_t pid_namespace);

// The tracing instances in `dir` other than `own`, by name, sorted.
std::vector<std::string> other_instances(const std::string& dir, const std::string& own);
// Whether the top-level buffer of `dir` has events enabled (its set_event
// names any).
bool top_level_events(const std::string& dir);

}  // namespace tickprobe
