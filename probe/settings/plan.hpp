// What the settings checklist works from, made once for its rows: the
// measured CPUs, the CPUs to isolate and those left for housekeeping, the
// kernel's CPU lists as the host has them, and what the gap phases counted;
// with the small helpers the rows of every area share.
#pragma once

#include "probe/settings/checklist.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

inline constexpr std::uint64_t kIdleBudgetUs =
    10;  // an exit latency above this spoils a 10 µs budget
inline const std::vector<std::string> kIsolationFlags{"managed_irq", "domain"};
// What a row that needs a run says in the checklist alone.
inline constexpr const char* kMeasureToKnow = "measure to know";

// Whether `list` holds every CPU of `cpus`; whether `list` holds none.
bool covers(const std::optional<std::vector<int>>& list, const std::vector<int>& cpus);
bool avoids(const std::vector<int>& list, const std::vector<int>& cpus);

// A parameter's value as a row shows it: "unset", "set" when bare, or the value.
std::string or_unset(const std::optional<std::string>& value);

// A CPU-list parameter as the host has it: in force on the running command
// line and in the boot configuration (which may hold a change not booted
// yet), the CPUs of both that exist, and what the kernel ignores of it.
struct ListParameter {
    std::string key{};
    std::optional<std::string> running{};  // in force now; "" when bare
    std::vector<std::string> flags{};      // isolcpus's, of both
    std::vector<int> cpus{};               // of both, those that exist
    std::vector<int> running_cpus{};       // the running value's, where the kernel takes it
    std::vector<std::string> notes{};      // ignored values, void lists, a pending change
    std::string unreadable{};              // a value that is not a list, left as it is
};

// The device interrupts counted on one measured CPU in the gaps.
struct CpuDevices {
    int cpu = 0;
    std::vector<std::string> irqs{};
};

// What the checklist works from: the measured CPUs, the CPUs to isolate
// and those left for housekeeping, the kernel's lists as the host has them,
// and what the gap phases counted.
struct Plan {
    const RunFacts& facts;
    const std::vector<CpuRun>& cpus;
    const HostFacts& host;
    bool measured_run = true;            // false: the checklist alone, nothing measured
    int count = 0;                       // nr_cpu_ids: the CPUs a list may name
    std::vector<int> online{};           // the CPUs a list may name
    std::vector<ListParameter> lists{};  // isolcpus, nohz_full, rcu_nocbs, irqaffinity
    std::vector<int> isolated{};         // isolated already, in any way
    std::vector<int> measured{};         // sorted
    Housekeeping keep{};
    std::string housekeeping{};  // the list of keep.cpus
    std::vector<CpuDevices> devices{};
    std::string ticks{};  // why the tick matters, as counted
    bool vm = false;
};

// The list parameter `key` ("isolcpus", "nohz_full", "rcu_nocbs", "irqaffinity").
const ListParameter& list_of(const Plan& p, std::string_view key);

Plan make_plan(const RunFacts& facts, const std::vector<CpuRun>& cpus,
               const std::vector<int>& housekeeping, bool measured_run);

// A proposed routing list: what the host routes to now, less the CPUs to
// isolate, or every housekeeping CPU where that leaves none. Never empty.
std::vector<int> routed(const std::optional<std::vector<int>>& now, const Plan& p);

// The line that says a proposal takes CPUs out of a routing list.
void note_taken_out(Settings& out, std::string_view name,
                    const std::optional<std::vector<int>>& now, const std::vector<int>& proposed);

}  // namespace tickprobe
