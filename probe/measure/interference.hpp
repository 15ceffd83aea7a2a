// Phase 6: what disturbed the measured CPU during a phase: interrupts and
// softirqs delivered to it (its column of /proc/interrupts and
// /proc/softirqs, before and after), the thread's context switches, and its
// migrations off the CPU it was pinned to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

struct IrqSource {
    std::string name;         // "LOC", "TIMER", "24"
    std::string description;  // "Local timer interrupts"; may be empty
    std::uint64_t count = 0;
};

// Each source's count in the column of `cpu`, in the file's order. Unknown
// when the header names no such CPU or no line has a count for it.
std::optional<std::vector<IrqSource>> parse_cpu_column(std::string_view text, int cpu);

// A cgroup's CPU throttling, from its cpu.stat.
struct CgroupThrottling {
    std::uint64_t periods = 0;  // nr_throttled
    std::uint64_t us = 0;       // throttled_usec
};
std::optional<CgroupThrottling> parse_throttling(std::string_view cpu_stat);

// The cgroup v2 path of /proc/self/cgroup ("0::/user.slice"), or unknown.
std::optional<std::string> parse_cgroup_path(std::string_view text);

struct InterferenceSnapshot {
    std::optional<std::vector<IrqSource>> interrupts;
    std::optional<std::vector<IrqSource>> softirqs;
    std::uint64_t voluntary_switches = 0;
    std::uint64_t involuntary_switches = 0;
    std::optional<std::uint64_t> run_queue_wait_ns;  // the thread's, from its schedstat
    std::optional<std::uint64_t> steal_ticks;        // the CPU's, from /proc/stat, in USER_HZ
    std::optional<std::uint64_t> interrupt_ticks;    // the CPU's irq and softirq time, the same
    std::optional<CgroupThrottling> throttling;      // of tickprobe's cgroup
    std::optional<std::uint64_t> smi_count;          // MSR 0x34, on Intel bare metal
};

// The time a thread has waited on a run queue: the second figure of
// /proc/thread-self/schedstat ("run_ns wait_ns timeslices").
std::optional<std::uint64_t> parse_schedstat_wait(std::string_view text);

// The steal ticks of `cpu` from /proc/stat: the eighth figure of its "cpuN" line.
std::optional<std::uint64_t> parse_steal_ticks(std::string_view text, int cpu);
// Its irq and softirq ticks: the sixth and seventh figures, summed.
std::optional<std::uint64_t> parse_interrupt_ticks(std::string_view text, int cpu);

// The state and the CPU of a task from its /proc/PID/task/TID/stat: fields 3 and 39.
struct TaskPlace {
    char state = '?';
    int cpu = -1;
};
std::optional<TaskPlace> parse_task_place(std::string_view stat);

// The tasks runnable on `cpu` now, other than this process's.
std::uint64_t runnable_tasks_on(int cpu);

// Reads the counters for `cpu` and the calling thread.
InterferenceSnapshot take_snapshot(int cpu);

struct IrqDelta {
    std::optional<std::uint64_t> total;  // unknown when a snapshot lacked the file
    std::vector<IrqSource> largest;      // the three largest sources, largest first
};

struct Interference {
    IrqDelta interrupts;
    IrqDelta softirqs;
    std::uint64_t voluntary_switches = 0;
    std::uint64_t involuntary_switches = 0;
    std::uint64_t migrations = 0;  // changes of CPU between samples of the thread's CPU
    // Counted, not traced: the thread's wait to run, and the time the
    // hypervisor took from the CPU (steal), during the phase.
    std::optional<std::uint64_t> run_queue_wait_ns;
    std::optional<std::uint64_t> steal_ns;
    // The CPU's time in interrupts and softirqs, as the kernel accounts it
    // (by ticks, unless it is built with IRQ_TIME_ACCOUNTING).
    std::optional<std::uint64_t> interrupt_ns;
    // How far over the time spent `steal_ns` and `interrupt_ns` may be: they
    // are read in ticks (USER_HZ), and a phase may cross one more tick
    // boundary than it holds ticks, one tick a run when runs are pooled.
    std::uint64_t tick_ns = 0;
    std::optional<CgroupThrottling> throttling;
    std::optional<std::uint64_t> smis;
};

// What a reading in ticks certainly holds: a tick less, none of one tick;
// all of an exact reading (`tick_ns` 0).
inline std::uint64_t certain_ns(std::uint64_t read_ns, std::uint64_t tick_ns) {
    return read_ns - std::min(read_ns, tick_ns);
}

// What happened between two snapshots of the same CPU.
Interference interference_between(const InterferenceSnapshot& before,
                                  const InterferenceSnapshot& after, std::uint64_t migrations);

}  // namespace tickprobe
