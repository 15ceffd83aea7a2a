#include "verdict.hpp"

#include "numfmt.hpp"
#include "probe.hpp"
#include "units.hpp"

#include <algorithm>

namespace {

constexpr double kStabilityLimit = 0.99;
constexpr double kSubMicrosecondLimit = 0.5;
constexpr double kVdsoLimit = 0.5;  // clock_gettime at most half a system call

const char* const kIsolateHint =
    "isolate it (isolcpus=, nohz_full=) or pick an isolated CPU with --cpu";

std::string cpu_name(int cpu) { return "CPU " + std::to_string(cpu); }

// "112 interrupts (112 LOC, Local timer interrupts; 3 RES)", or empty.
std::string delta_text(const IrqDelta& delta, std::string_view kind) {
    if (!delta.total || *delta.total == 0) {
        return "";
    }
    std::string sources;
    for (const IrqSource& source : delta.largest) {
        sources += (sources.empty() ? "" : "; ") + std::to_string(source.count) + " " + source.name;
        if (!source.description.empty()) {
            sources += ", " + source.description;
        }
    }
    return std::to_string(*delta.total) + " " + std::string(kind) + " (" + sources + ")";
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        out += (i == 0 ? "" : std::string(separator)) + parts[i];
    }
    return out;
}

// A rate per 10000 as "3.1", "0.012" or "0".
std::string per_10000(std::uint64_t count, std::uint64_t total) {
    if (total == 0 || count == 0) {
        return "0";
    }
    const double rate = static_cast<double>(count) * 10000.0 / static_cast<double>(total);
    return numfmt::fixed(rate, rate >= 1.0 ? 1 : 3);
}

// An absent list holds no CPU, so the answer is then false.
bool in_list(const std::optional<std::vector<int>>& cpus, int cpu) {
    return cpus && std::ranges::find(*cpus, cpu) != cpus->end();
}

// Reason and hint stay empty, which is how a reader of the rule knows there is nothing to explain.
Rule met(std::string_view id, double value, double limit) {
    return {std::string(id), true, value, limit, "", ""};
}

Rule unmet(std::string_view id, double value, double limit, std::string reason, std::string hint) {
    return {std::string(id), false, value, limit, std::move(reason), std::move(hint)};
}

}  // namespace

std::string describe_causes(const PhaseContext& context) {
    // Each part names one thing that took the CPU away from the measuring thread.
    const Interference& seen = context.interference;
    std::vector<std::string> parts;
    std::vector<std::string> sources;
    for (const std::string& text :
         {delta_text(seen.interrupts, "interrupts"), delta_text(seen.softirqs, "softirqs")}) {
        if (!text.empty()) sources.push_back(text);
    }
    if (!sources.empty()) {
        parts.push_back(joined(sources, " and ") + " hit " + cpu_name(context.cpu));
    }
    if (seen.involuntary_switches > 0) {
        parts.push_back(std::to_string(seen.involuntary_switches) +
                        (seen.involuntary_switches == 1 ? " involuntary context switch"
                                                        : " involuntary context switches") +
                        " (another task took " + cpu_name(context.cpu) + ")");
    }
    if (seen.migrations > 0) {
        parts.push_back("the thread left " + cpu_name(context.cpu) + " " +
                        std::to_string(seen.migrations) +
                        (seen.migrations == 1 ? " time" : " times"));
    }
    if (!context.isolated) {
        parts.push_back(cpu_name(context.cpu) + " is not isolated");
    }
    if (!in_list(context.nohz_full_cpus, context.cpu)) {
        parts.push_back(cpu_name(context.cpu) + " still takes the scheduler tick (not nohz_full)");
    }
    if (sources.empty() && seen.involuntary_switches == 0) {
        parts.emplace_back(
            "no interrupt or context switch was counted, so the time was taken "
            "outside this kernel (a hypervisor, or firmware)");
    }
    return joined(parts, "; ");
}

Rule vdso_rule(const ClockCosts& clocks, const HostFacts& host) {
    const double ratio = clocks.syscall_p50_ns == 0
                             ? 1.0
                             : static_cast<double>(clocks.monotonic_p50_ns) /
                                   static_cast<double>(clocks.syscall_p50_ns);
    // The same decision as the Via column of the clock reads.
    if (classify_via(clocks.monotonic_p50_ns, clocks.syscall_p50_ns) == "vdso") {
        return met("vdso", ratio, kVdsoLimit);
    }
    std::string reason = "CLOCK_MONOTONIC reads cost " + format_duration(clocks.monotonic_p50_ns) +
                         ", " + numfmt::fixed(ratio, 2) + " of a system call (" +
                         format_duration(clocks.syscall_p50_ns) +
                         "): they do not go through the vDSO";
    if (host.clocksource) {
        reason += "; the clocksource is " + *host.clocksource;
    }
    std::string hint = "use a clocksource the vDSO can read";
    if (host.available_clocksources &&
        std::ranges::find(*host.available_clocksources, "tsc") !=
            host.available_clocksources->end() &&
        host.clocksource != "tsc") {
        hint += ": echo tsc > /sys/devices/system/clocksource/clocksource0/current_clocksource";
    } else {
        hint += " (tsc), or a host or hypervisor that offers a stable TSC";
    }
    return unmet("vdso", ratio, kVdsoLimit, reason, hint);
}

Rule warp_rule(const WarpResult& warp, const HostFacts& host) {
    const auto warps = static_cast<double>(warp.warps);
    if (warp.skipped || warp.warps == 0) {
        return met("warp", warps, 0.0);
    }
    std::string reason = std::to_string(warp.warps) + " of " + std::to_string(warp.comparisons) +
                         " readings went backwards between CPU " + std::to_string(warp.cpus.first) +
                         " and CPU " + std::to_string(warp.cpus.second) + ", by up to " +
                         format_duration(warp.max_warp_ns);
    if (host.tsc && (!host.tsc->constant_tsc || !host.tsc->nonstop_tsc)) {
        reason += "; the TSC is not invariant (constant_tsc and nonstop_tsc)";
    }
    return unmet("warp", warps, 0.0, reason,
                 "keep the scheduler's threads on one CPU, or use a host whose TSC is "
                 "synchronised across CPUs");
}

Rule sub_microsecond_rule(std::optional<double> share, std::uint64_t p50_ns, bool vdso) {
    const double value = share.value_or(0.0);
    if (share && *share >= kSubMicrosecondLimit) {
        return met("sub_microsecond", value, kSubMicrosecondLimit);
    }
    return unmet("sub_microsecond", value, kSubMicrosecondLimit,
                 "only " + format_percent(value) + " of clock reads took under 1000 ns (p50 " +
                     format_duration(p50_ns) + ")" +
                     (vdso ? "" : "; the reads go through the system call (see vdso)"),
                 vdso ? "measure on a faster or less shared CPU"
                      : "make clock reads go through the vDSO (see vdso)");
}

Rule sleep_1ms_rule(const WakeupResult& wakeups, const PhaseContext& context,
                    std::optional<std::uint64_t> timer_slack_ns) {
    const double share = wakeups.sleeps_1ms == 0
                             ? 0.0
                             : static_cast<double>(wakeups.sleeps_1ms_in_range) /
                                   static_cast<double>(wakeups.sleeps_1ms);
    if (wakeups.sleeps_1ms > 0 && wakeups.sleeps_1ms_in_range == wakeups.sleeps_1ms) {
        return met("sleep_1ms", share, 1.0);
    }
    std::string reason = std::to_string(wakeups.sleeps_1ms - wakeups.sleeps_1ms_in_range) + " of " +
                         std::to_string(wakeups.sleeps_1ms) +
                         " 1 ms sleeps measured outside 0.5 to 2 ms (" +
                         format_duration(wakeups.sleep_1ms_min_ns) + " to " +
                         format_duration(wakeups.sleep_1ms_max_ns) + ")";
    if (timer_slack_ns && *timer_slack_ns > 100'000) {
        reason += "; the timer slack is " + format_duration(*timer_slack_ns);
    }
    reason += ": " + describe_causes(context);
    return unmet("sleep_1ms", share, 1.0, reason,
                 std::string(kIsolateHint) + ", or run the wake-ups under --rt");
}

Rule stability_rule(std::optional<double> pass_chance, const GapResult& gaps,
                    const PhaseContext& context) {
    const double chance = pass_chance.value_or(0.0);
    if (pass_chance && *pass_chance >= kStabilityLimit) {
        return met("stability", chance, kStabilityLimit);
    }
    const std::uint64_t count = gaps.gaps.histogram.count();
    return unmet("stability", chance, kStabilityLimit,
                 "the 10000-call stability check passes with " + format_percent(chance) +
                     " < 99%: " + per_10000(gaps.gaps.above_10us, count) +
                     " in 10000 clock gaps exceed 10 µs; " + describe_causes(context),
                 kIsolateHint);
}

Rule max_gap_rule(std::uint64_t p99_99_ns, std::uint64_t limit_ns, const PhaseContext& context) {
    const auto value = static_cast<double>(p99_99_ns);
    const auto limit = static_cast<double>(limit_ns);
    if (p99_99_ns <= limit_ns) {
        return met("max_gap", value, limit);
    }
    return unmet("max_gap", value, limit,
                 "p99.99 gap " + format_duration(p99_99_ns) + " > " + format_duration(limit_ns) +
                     ": " + describe_causes(context),
                 kIsolateHint);
}

Rule max_wakeup_rule(std::uint64_t p99_ns, std::uint64_t limit_ns, const PhaseContext& context,
                     bool rt, std::optional<std::uint64_t> timer_slack_ns) {
    const auto value = static_cast<double>(p99_ns);
    const auto limit = static_cast<double>(limit_ns);
    if (p99_ns <= limit_ns) {
        return met("max_wakeup", value, limit);
    }
    return unmet("max_wakeup", value, limit,
                 "p99 wake-up latency " + format_duration(p99_ns) + " > " +
                     format_duration(limit_ns) + ": " +
                     (!rt && timer_slack_ns && *timer_slack_ns > 0
                          ? "the timer slack of " + format_duration(*timer_slack_ns) +
                                " delays every wake-up; "
                          : "") +
                     describe_causes(context),
                 rt ? kIsolateHint : std::string(kIsolateHint) + ", or run with --rt");
}

Verdict judge(const ProbeResults& results) {
    const PhaseContext gap_context{results.cpu, results.cpu_isolated, results.host.nohz_full_cpus,
                                   results.gap_interference};
    const PhaseContext wakeup_context{results.cpu, results.cpu_isolated,
                                      results.host.nohz_full_cpus, results.wakeup_interference};
    const Distribution& gaps = results.gaps.gaps;
    const std::uint64_t count = gaps.histogram.count();
    Verdict verdict;
    Rule vdso = vdso_rule(results.clocks, results.host);
    const bool through_vdso = vdso.ok;
    verdict.rules.push_back(std::move(vdso));
    verdict.rules.push_back(warp_rule(results.warp, results.host));
    verdict.rules.push_back(sub_microsecond_rule(sub_microsecond_share(gaps.below_1us, count),
                                                 gaps.histogram.percentile(0.5), through_vdso));
    verdict.rules.push_back(
        sleep_1ms_rule(results.wakeups, wakeup_context, results.host.timer_slack_ns));
    verdict.rules.push_back(
        stability_rule(stability_pass_chance(gaps.above_10us, count), results.gaps, gap_context));
    if (results.options.max_gap_ns) {
        verdict.rules.push_back(max_gap_rule(gaps.histogram.percentile(0.9999),
                                             *results.options.max_gap_ns, gap_context));
    }
    if (results.options.max_wakeup_ns) {
        verdict.rules.push_back(max_wakeup_rule(
            results.wakeups.latencies.histogram.percentile(0.99), *results.options.max_wakeup_ns,
            wakeup_context, results.wakeups.rt, results.host.timer_slack_ns));
    }
    verdict.ok = std::ranges::all_of(verdict.rules, [](const Rule& rule) { return rule.ok; });
    return verdict;
}
