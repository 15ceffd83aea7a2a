// The verdict's rules, in one table: the id, what each measures, its unit
// and limit as printed, the sentence of the reason when it is not met and
// the sentence of what to change. The verdict evaluates it; --help, the
// console, the man page, the README and the JSON Schema name its ids.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickprobe {

enum class RuleUnit : std::uint8_t {
    ratio,     // a plain number, printed with two decimals
    count,     // a whole number
    share,     // a share of 1, printed as a percentage
    duration,  // nanoseconds, printed in the unit that suits them
};

struct RuleInfo {
    std::string_view id;
    std::string_view measures;  // one line: what is met, and when the rule applies
    RuleUnit unit;
    std::string_view value_suffix;  // after the value: " of a system call"
    std::string_view limit_prefix;  // before the limit: "< ", "≥ ", "≤ " or nothing
    // The reason and what to change, with {name} where the verdict puts a
    // measured figure. `other_hint` replaces `hint` where the host calls for
    // it, as the rule's comment in the verdict says.
    std::string_view reason;
    std::string_view hint;
    std::string_view other_hint;
};

// {isolation} is "isolcpus=, nohz_full=", or "isolcpus=" alone on a kernel
// built without NO_HZ_FULL, where nohz_full= cannot work.
inline constexpr std::string_view kIsolateHint =
    "isolate it ({isolation}) or pick an isolated CPU with --cpu";

// When most of the time was taken outside the kernel, no setting of it
// helps: on a virtual machine, or on bare metal.
inline constexpr std::string_view kOutsideHint =
    "run on dedicated host cores (vCPUs pinned, not overcommitted) or on bare metal";
inline constexpr std::string_view kFirmwareHint =
    "check the firmware's power-management and SMI settings, or use another host";

inline constexpr std::array<RuleInfo, 7> kRules{{
    {"vdso", "clock reads go through the vDSO", RuleUnit::ratio, " of a system call", "< ",
     "CLOCK_MONOTONIC reads cost {read}, {ratio} of a system call ({syscall}): they do not go "
     "through the vDSO{clocksource}",
     "use a clocksource the vDSO can read: echo tsc > "
     "/sys/devices/system/clocksource/clocksource0/current_clocksource",
     "use a clocksource the vDSO can read (tsc), or a host or hypervisor that offers a stable "
     "TSC"},
    {"warp", "no cross-CPU warp was seen, or the phase was skipped", RuleUnit::count, " warps", "",
     "{warps} of {comparisons} readings went backwards between CPU {first} and CPU {second}, by "
     "up to {largest}{tsc}",
     "keep the scheduler's threads on one CPU, or use a host whose TSC is synchronised across "
     "CPUs",
     ""},
    {"sub_microsecond", "at least 50% of single clock reads take under 1000 ns", RuleUnit::share,
     "", "≥ ", "only {share} of clock reads took under 1000 ns (p50 {p50}){syscall}",
     "measure on a faster or less shared CPU", "make clock reads go through the vDSO (see vdso)"},
    {"sleep_1ms", "every sampled 1 ms sleep measured within 0.5 to 2 ms", RuleUnit::share,
     " in range", "",
     "{outside} of {sleeps} 1 ms sleeps measured outside 0.5 to 2 ms ({min} to {max}){slack}: "
     "{causes}",
     "isolate it ({isolation}) or pick an isolated CPU with --cpu, or run the wake-ups under --rt",
     ""},
    {"stability",
     "the 10000-call stability check, replayed on windows of 10000 gaps, passes at least 99% of "
     "the time (95% interval)",
     RuleUnit::share, "", "≥ ",
     "the 10000-call stability check passed {share} [{low}, {high}] of {windows} windows of "
     "10000 gaps{widened}{decision}: {rate} in 10000 clock gaps exceed 10 µs; {causes}",
     kIsolateHint, ""},
    {"max_gap", "p99.99 gap at most --max-gap NS (only when given)", RuleUnit::duration, "", "≤ ",
     "p99.99 gap {value} > {limit}: {causes}", kIsolateHint, ""},
    {"max_wakeup", "p99 wake-up latency at most --max-wakeup NS (only when given)",
     RuleUnit::duration, "", "≤ ", "p99 wake-up latency {value} > {limit}: {slack}{causes}",
     "isolate it ({isolation}) or pick an isolated CPU with --cpu, or run with --rt", kIsolateHint},
}};

// The table's entry for `id`, which must be one of its ids.
const RuleInfo& rule_info(std::string_view id);
// Whether `id` names a rule of the table (a report read back may hold any).
bool is_rule(std::string_view id);

// `sentence` with each {name} replaced by its value; a name without a value stays as it is.
std::string fill(std::string_view sentence,
                 const std::vector<std::pair<std::string_view, std::string>>& values);

// The lines of --help that list the rules: "  vdso             clock reads ...".
std::string rule_help_lines();

}  // namespace tickprobe
