// Tracing the measured CPU with the kernel's own events: a private tracefs
// instance named for this process, made for the run and removed on every
// way out, read during the run by a thread off the measured CPU, whose
// events and the measuring thread's windows go to the attribution.
#pragma once

#include "common/error.hpp"
#include "probe/measure/attribution.hpp"
#include "probe/measure/tracefs_mount.hpp"
#include "probe/measure/window_queue.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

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

class TraceSession {
public:
    // Makes the instance for `cpus` in `access.dir`, removes the surely
    // dead leftovers of earlier runs, and starts the reader on `helper_cpus`.
    // `threads` are the measuring threads, one for each CPU; the time of the
    // gaps of 10 µs or more is tallied by slices of `slice_ns` from now,
    // where it is not 0.
    // The error says why tracing cannot be used.
    [[nodiscard]] static std::expected<std::unique_ptr<TraceSession>, common::Error> start(
        const TracingAccess& access, const std::vector<int>& cpus, const std::vector<int>& threads,
        const std::vector<int>& helper_cpus, std::uint64_t buffer_kib, std::uint64_t slice_ns = 0);
    TraceSession(const TraceSession&) = delete;
    TraceSession& operator=(const TraceSession&) = delete;
    ~TraceSession();

    // Where the measuring thread of the CPU at `index` hands its windows.
    WindowQueue& queue(std::size_t index);

    // Stops the kernel's recording at once: what the buffer holds then is
    // what finish reads.
    void stop_recording();

    // Stops tracing, reads and attributes what is left, removes the
    // instance; the causes of each CPU, in order.
    [[nodiscard]] std::vector<Attributed> finish(TraceFacts& facts);

    struct State;

private:
    explicit TraceSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace tickprobe
