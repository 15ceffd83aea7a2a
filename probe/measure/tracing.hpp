// Tracing the measured CPU with the kernel's own events: a private tracefs
// instance named for this process, made for the run and removed on every
// way out, read during the run by a thread off the measured CPU, whose
// events and the measuring thread's windows go to the attribution.
#pragma once

#include "common/error.hpp"
#include "probe/measure/attribution.hpp"
#include "probe/measure/window_queue.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

// Where tracefs is, or why tracing cannot be used.
struct TracingAccess {
    std::optional<std::string> dir;
    std::string unavailable = "tracing was not set up";  // the reason, when there is no dir
    bool private_mount = false;  // mounted by tickprobe in a mount namespace of its own
};

// Finds tracefs, or mounts it where it is not mounted, in a mount namespace
// of this process's own so that the mount never reaches the host. Must run
// before any thread starts.
TracingAccess open_tracing_access();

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

// The per-CPU buffer for the event rate that a wake-up interval brings, in
// KiB: half a second of events, from 256 KiB to 8 MiB.
std::uint64_t trace_buffer_kib(std::uint64_t interval_us);

// The lost events in a per_cpu/cpuN/stats file: its overrun and dropped events.
std::uint64_t parse_lost_events(std::string_view stats);

// What the report says of the tracing.
struct TraceFacts {
    std::string instance;
    std::uint64_t buffer_kib = 0;  // per CPU
    int buffer_cpus = 0;           // the CPUs the kernel allocates it on
    bool private_mount = false;
    std::uint64_t events = 0;           // read on the measured CPUs
    std::uint64_t lost_events = 0;      // lost by the kernel's buffer, on them all
    std::uint64_t dropped_windows = 0;  // windows the reader could not take in time
    std::uint64_t removed_leftovers = 0;
    // Instances of other pid namespaces, never touched: their names.
    std::vector<std::string> foreign_instances;
    std::uint64_t thread_migrations = 0;  // of the measuring thread, seen
    // Tracing besides tickprobe's own, seen at the start or at the end: the
    // other instances by name, and events on in the top-level buffer. Each
    // switch of their tracepoints patches kernel text, which sends an IPI
    // (CAL) to every CPU.
    std::vector<std::string> other_instances;
    bool top_level_events = false;
};

// The tracing instances in `dir` other than `own`, by name, sorted.
std::vector<std::string> other_instances(const std::string& dir, const std::string& own);
// Whether the top-level buffer of `dir` has events enabled (its set_event
// names any).
bool top_level_events(const std::string& dir);

class TraceSession {
public:
    // Makes the instance for `cpus` in `access.dir`, removes the surely
    // dead leftovers of earlier runs, and starts the reader on `helper_cpus`.
    // `threads` are the measuring threads, one for each CPU; `outside` is
    // the name of time outside the kernel; the time of the gaps of 10 µs or
    // more is tallied by slices of `slice_ns` from now, where it is not 0.
    // The error says why tracing cannot be used.
    [[nodiscard]] static std::expected<std::unique_ptr<TraceSession>, common::Error> start(
        const TracingAccess& access, const std::vector<int>& cpus, const std::vector<int>& threads,
        const std::vector<int>& helper_cpus, const std::string& outside, std::uint64_t buffer_kib,
        std::uint64_t slice_ns = 0);
    TraceSession(const TraceSession&) = delete;
    TraceSession& operator=(const TraceSession&) = delete;
    ~TraceSession();

    // Where the measuring thread of the CPU at `index` hands its windows.
    WindowQueue& queue(std::size_t index);

    // Stops tracing, reads and attributes what is left, removes the
    // instance; the causes of each CPU, in order.
    [[nodiscard]] std::vector<Attributed> finish(TraceFacts& facts);

    struct State;

private:
    explicit TraceSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tickprobe
