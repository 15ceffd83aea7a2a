#include "probe/judge/verdict.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/cause_hints.hpp"
#include "probe/judge/rules.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tickprobe {

namespace {

constexpr double kSubMicrosecondLimit = 0.5;
constexpr double kVdsoLimit = 0.5;  // clock_gettime at most half a system call

// "112 interrupts (112 LOC, Local timer interrupts; 3 RES)", or empty.
std::string delta_text(const IrqDelta& delta, std::string_view kind) {
    if (!delta.total || *delta.total == 0) {
        return "";
    }
    std::vector<std::string> sources;
    sources.reserve(delta.largest.size());
    for (const IrqSource& source : delta.largest) {
        sources.push_back(std::to_string(source.count) + " " + source.name +
                          (source.description.empty() ? "" : ", " + source.description));
    }
    return std::to_string(*delta.total) + " " + std::string(kind) + " (" +
           common::join(sources, "; ") + ")";
}

// A rate per million as one per 10000: "3.1", "0.012" or "0".
std::string per_10000(std::optional<double> per_million) {
    if (!per_million || *per_million == 0.0) {
        return "0";
    }
    const double rate = *per_million / 100.0;
    return common::numfmt::fixed(rate, rate >= 1.0 ? 1 : 3);
}

bool in_list(const std::optional<std::vector<int>>& cpus, int cpu) {
    return cpus && std::ranges::find(*cpus, cpu) != cpus->end();
}

Rule met(std::string_view id, double value, double limit) {
    return {std::string(id), true, value, limit, "", ""};
}

using Values = std::vector<std::pair<std::string_view, std::string>>;

// A rule whose phase measured nothing at all: not judged, so never met.
Rule not_judged(std::string_view id, double limit, std::string_view what) {
    return {std::string(id),
            false,
            0.0,
            limit,
            "not judged: the run measured no " + std::string(what),
            "measure for longer (--duration), or wake up more often (--interval)"};
}

// The unmet rule `id` with its reason and hint filled from `values`;
// `other_hint` chooses the table's other hint.
Rule unmet(std::string_view id, double value, double limit, const Values& values,
           bool other_hint = false) {
    const RuleInfo& info = rule_info(id);
    return {std::string(id),
            false,
            value,
            limit,
            fill(info.reason, values),
            fill(other_hint ? info.other_hint : info.hint, values)};
}

// The causes' own changes, largest first (time outside the kernel asks for
// another host, not for isolation); where they have none and outside time
// is the main cause, the host-side change.
Rule with_cause_hint(Rule rule, const PhaseContext& context) {
    if (rule.ok) return rule;
    if (context.paused > 0) {
        rule.hint = "measure again without stopping tickprobe (SIGSTOP, Ctrl-Z)";
    } else if (!context.cause_hint.empty()) {
        rule.hint = context.cause_hint;
    } else if (context.outside) {
        rule.hint = std::string(context.virtual_machine ? kOutsideHint : kFirmwareHint);
    }
    return rule;
}

// The steal time read on `cpu`, claimed as far as its ticks hold it.
std::string steal_text(std::uint64_t read_ns, std::uint64_t tick_ns, int cpu) {
    const std::uint64_t certain = certain_ns(read_ns, tick_ns);
    if (tick_ns == 0) {
        return "the hypervisor took " + format_duration(read_ns) + " of " + cpu_words({cpu}) +
               " (steal time, counted)";
    }
    const std::string reading =
        format_duration(read_ns) + " read in ticks of " + format_duration(tick_ns);
    if (certain == 0) {
        return "the steal time read on " + cpu_words({cpu}) + " (" + reading +
               ") may be almost none";
    }
    return "the hypervisor took at least " + format_duration(certain) + " of " + cpu_words({cpu}) +
           " (steal time, counted: " + reading + ")";
}

}  // namespace

std::string isolation_parameters(std::optional<bool> no_hz_full_built) {
    return no_hz_full_built == false ? "isolcpus=; this kernel is built without nohz_full"
                                     : "isolcpus=, nohz_full=";
}

std::string describe_causes(const PhaseContext& context) {
    // Each part names one thing that took the CPU away from the measuring
    // thread: the largest cause first, then what the counters saw, unless
    // the kernel's events stand for them.
    const Interference& seen = context.interference;
    std::vector<std::string> parts;
    if (context.paused > 0) {
        parts.push_back("the run was stopped and continued (SIGCONT) " +
                        std::to_string(context.paused) +
                        (context.paused == 1 ? " time" : " times") +
                        " in this phase, and its pauses count as lost time; they are no cause on "
                        "the host");
    }
    if (!context.main_cause.empty()) {
        parts.push_back(context.main_cause);
    }
    std::vector<std::string> sources;
    if (!context.traced) {
        for (const std::string& text :
             {delta_text(seen.interrupts, "interrupts"), delta_text(seen.softirqs, "softirqs")}) {
            if (!text.empty()) sources.push_back(text);
        }
        if (!sources.empty()) {
            parts.push_back(common::join(sources, " and ") + " hit " + cpu_words({context.cpu}));
        }
        if (seen.involuntary_switches > 0) {
            parts.push_back(std::to_string(seen.involuntary_switches) +
                            (seen.involuntary_switches == 1 ? " involuntary context switch"
                                                            : " involuntary context switches") +
                            " (another task took " + cpu_words({context.cpu}) + ")");
        }
        if (seen.migrations > 0) {
            parts.push_back("the thread left " + cpu_words({context.cpu}) + " " +
                            std::to_string(seen.migrations) +
                            (seen.migrations == 1 ? " time" : " times"));
        }
        if (seen.run_queue_wait_ns && *seen.run_queue_wait_ns > 0) {
            parts.push_back("the thread waited " + format_duration(*seen.run_queue_wait_ns) +
                            " on the run queue (counted)");
        }
        if (seen.steal_ns && *seen.steal_ns > 0) {
            parts.push_back(steal_text(*seen.steal_ns, seen.tick_ns, context.cpu));
        }
    }
    if (!context.isolated) {
        parts.push_back(cpu_words({context.cpu}) + " is not isolated");
    }
    if (!in_list(context.nohz_full_cpus, context.cpu)) {
        parts.push_back(cpu_words({context.cpu}) + " still takes the scheduler tick (" +
                        (context.no_hz_full_built == false
                             ? "this kernel is built without NO_HZ_FULL"
                             : "not nohz_full") +
                        ")");
    }
    if (context.main_cause.empty() && !context.traced && sources.empty() &&
        seen.involuntary_switches == 0 && context.paused == 0) {
        parts.emplace_back(
            "no interrupt or context switch was counted, so the time is inferred to have been "
            "taken outside this kernel (a hypervisor, or firmware)");
    }
    return common::join(parts, "; ");
}

// The other hint when the host offers tsc but does not use it.
Rule vdso_rule(const ClockCosts& clocks, const ClockSummary& summary, const HostFacts& host) {
    if (summary.through_vdso) {
        return met("vdso", summary.vdso_ratio, kVdsoLimit);
    }
    const bool tsc_offered = host.available_clocksources &&
                             std::ranges::find(*host.available_clocksources, "tsc") !=
                                 host.available_clocksources->end() &&
                             host.clocksource != "tsc";
    return unmet(
        "vdso", summary.vdso_ratio, kVdsoLimit,
        {{"read", format_duration(clocks.monotonic_p50_ns)},
         {"ratio", common::numfmt::fixed(summary.vdso_ratio, 2)},
         {"syscall", format_duration(clocks.syscall_p50_ns)},
         {"clocksource", host.clocksource ? "; the clocksource is " + *host.clocksource : ""}},
        !tsc_offered);
}

Rule warp_rule(const WarpResult& warp, const CpuFacts& cpu) {
    const auto warps = static_cast<double>(warp.warps);
    if (warp.skipped || warp.warps == 0) {
        return met("warp", warps, 0.0);
    }
    const bool variant = cpu.tsc && (!cpu.tsc->constant_tsc || !cpu.tsc->nonstop_tsc);
    return unmet(
        "warp", warps, 0.0,
        {{"warps", std::to_string(warp.warps)},
         {"comparisons", std::to_string(warp.comparisons)},
         {"first", std::to_string(warp.cpus.first)},
         {"second", std::to_string(warp.cpus.second)},
         {"largest", format_duration(warp.max_warp_ns)},
         {"tsc", variant ? "; the TSC is not invariant (constant_tsc and nonstop_tsc)" : ""}});
}

// The other hint when the reads do not go through the vDSO.
Rule sub_microsecond_rule(std::optional<double> share, std::uint64_t p50_ns, bool vdso) {
    const double value = share.value_or(0.0);
    if (share && *share >= kSubMicrosecondLimit) {
        return met("sub_microsecond", value, kSubMicrosecondLimit);
    }
    return unmet("sub_microsecond", value, kSubMicrosecondLimit,
                 {{"share", format_percent(value)},
                  {"p50", format_duration(p50_ns)},
                  {"syscall", vdso ? "" : "; the reads go through the system call (see vdso)"}},
                 !vdso);
}

Rule sleep_1ms_rule(const WakeupResult& wakeups, const Summary& summary,
                    const PhaseContext& context, std::optional<std::uint64_t> timer_slack_ns) {
    const double share = summary.sleeps_1ms_in_range_share;
    if (wakeups.sleeps_1ms > 0 && summary.sleeps_1ms_out_of_range == 0) {
        return met("sleep_1ms", share, 1.0);
    }
    return unmet("sleep_1ms", share, 1.0,
                 {{"outside", std::to_string(summary.sleeps_1ms_out_of_range)},
                  {"sleeps", std::to_string(wakeups.sleeps_1ms)},
                  {"min", format_duration(wakeups.sleep_1ms_min_ns)},
                  {"max", format_duration(wakeups.sleep_1ms_max_ns)},
                  {"slack", timer_slack_ns && *timer_slack_ns > 100'000
                                ? "; the timer slack is " + format_duration(*timer_slack_ns)
                                : ""},
                  {"causes", describe_causes(context)},
                  {"isolation", isolation_parameters(context.no_hz_full_built)}});
}

Rule stability_rule(const std::optional<StabilityEstimate>& stability,
                    std::optional<double> above_10us_per_million, const PhaseContext& context) {
    using Decision = StabilityEstimate::Decision;
    // Without a window nothing is known: the interval is all of [0, 1].
    const StabilityEstimate s = stability.value_or([] {
        StabilityEstimate unknown;
        unknown.high = 1.0;
        return unknown;
    }());
    if (stability && s.decision == Decision::met) {
        return met("stability", s.share, kStabilityLimit);
    }
    std::string decision = ", below 99%";
    if (!stability) {
        decision = ": the run measured fewer than 10000 gaps";
    } else if (s.decision == Decision::undecided) {
        decision = ", which neither meets nor misses 99%; ";
        decision += s.deciding_duration_s
                        ? "--duration " +
                              common::numfmt::fixed(std::ceil(*s.deciding_duration_s), 0) +
                              " would decide it"
                        : "no run of up to 24 h would decide it";
    }
    return unmet("stability", s.share, kStabilityLimit,
                 {{"share", format_percent(s.share)},
                  {"low", format_percent(s.low)},
                  {"high", format_percent(s.high)},
                  {"windows", std::to_string(s.windows)},
                  {"widened", s.correlation > 0.0 ? ", widened for a correlation of " +
                                                        common::numfmt::fixed(s.correlation, 2) +
                                                        " between neighbours"
                                                  : ""},
                  {"decision", decision},
                  {"rate", per_10000(above_10us_per_million)},
                  {"causes", describe_causes(context)},
                  {"isolation", isolation_parameters(context.no_hz_full_built)}});
}

Rule max_gap_rule(std::uint64_t p99_99_ns, std::uint64_t limit_ns, const PhaseContext& context) {
    const auto value = static_cast<double>(p99_99_ns);
    const auto limit = static_cast<double>(limit_ns);
    if (p99_99_ns <= limit_ns) {
        return met("max_gap", value, limit);
    }
    return unmet("max_gap", value, limit,
                 {{"value", format_duration(p99_99_ns)},
                  {"limit", format_duration(limit_ns)},
                  {"causes", describe_causes(context)},
                  {"isolation", isolation_parameters(context.no_hz_full_built)}});
}

// The other hint when the wake-ups already ran under --rt.
Rule max_wakeup_rule(std::uint64_t p99_ns, std::uint64_t limit_ns, const PhaseContext& context,
                     bool rt, std::optional<std::uint64_t> timer_slack_ns) {
    const auto value = static_cast<double>(p99_ns);
    const auto limit = static_cast<double>(limit_ns);
    if (p99_ns <= limit_ns) {
        return met("max_wakeup", value, limit);
    }
    return unmet("max_wakeup", value, limit,
                 {{"value", format_duration(p99_ns)},
                  {"limit", format_duration(limit_ns)},
                  {"slack", !rt && timer_slack_ns && *timer_slack_ns > 0
                                ? "the timer slack of " + format_duration(*timer_slack_ns) +
                                      " delays every wake-up; "
                                : ""},
                  {"causes", describe_causes(context)},
                  {"isolation", isolation_parameters(context.no_hz_full_built)}},
                 rt);
}

Verdict judge(const RunFacts& facts, const CpuMeasurement& measured, const Summary& summary,
              const RuleLimits& limits) {
    std::optional<bool> no_hz_full_built;
    if (facts.host.kernel_config) no_hz_full_built = facts.host.kernel_config->no_hz_full;
    // Where a phase ran, the same for both; what disturbed it, its own.
    const auto context = [&](const Interference& seen, std::string main_cause, bool outside,
                             std::string cause_hint, unsigned paused) {
        return PhaseContext{.cpu = measured.cpu,
                            .isolated = measured.cpu_isolated,
                            .nohz_full_cpus = facts.host.nohz_full_cpus,
                            .no_hz_full_built = no_hz_full_built,
                            .interference = seen,
                            .main_cause = std::move(main_cause),
                            .traced = summary.causes.method == Evidence::traced,
                            .outside = outside,
                            .virtual_machine = on_virtual_machine(facts.host),
                            .cause_hint = std::move(cause_hint),
                            .paused = paused};
    };
    const PhaseContext gap_context = context(
        measured.gap_interference, summary.main_gap_cause, outside_dominates(summary.causes),
        gap_cause_hint(summary.causes, facts.host, measured.cpu), measured.paused_gaps);
    const PhaseContext wakeup_context = context(
        measured.wakeup_interference, summary.main_wakeup_cause, false,
        wakeup_cause_hint(summary.causes, facts.host, measured.cpu), measured.paused_wakeups);
    Verdict verdict;
    verdict.partial = facts.stop_signal != 0;
    const bool whole = !verdict.partial;
    const bool gaps = whole || summary.gaps.count > 0;
    verdict.rules.push_back(vdso_rule(facts.clocks, summary.clocks, facts.host));
    if (whole || !measured.warp.skipped) {
        verdict.rules.push_back(warp_rule(measured.warp, measured.facts));
    }
    if (gaps) {
        verdict.rules.push_back(sub_microsecond_rule(summary.sub_microsecond_share,
                                                     summary.gaps.percentiles.p50_ns,
                                                     summary.clocks.through_vdso));
    }
    if (whole || measured.wakeups.sleeps_1ms > 0) {
        verdict.rules.push_back(with_cause_hint(
            sleep_1ms_rule(measured.wakeups, summary, wakeup_context, facts.host.timer_slack_ns),
            wakeup_context));
    }
    if (gaps) {
        verdict.rules.push_back(with_cause_hint(
            stability_rule(summary.stability, summary.gaps.above_10us_per_million, gap_context),
            gap_context));
    }
    if (limits.max_gap_ns && gaps) {
        verdict.rules.push_back(
            summary.gaps.count == 0
                ? not_judged("max_gap", static_cast<double>(*limits.max_gap_ns), "gap")
                : with_cause_hint(max_gap_rule(summary.gaps.percentiles.p99_99_ns,
                                               *limits.max_gap_ns, gap_context),
                                  gap_context));
    }
    if (limits.max_wakeup_ns && (whole || summary.wakeups.count > 0)) {
        verdict.rules.push_back(
            summary.wakeups.count == 0
                ? not_judged("max_wakeup", static_cast<double>(*limits.max_wakeup_ns), "wake-up")
                : with_cause_hint(
                      max_wakeup_rule(summary.wakeups.percentiles.p99_ns, *limits.max_wakeup_ns,
                                      wakeup_context, facts.wakeups.rt, facts.host.timer_slack_ns),
                      wakeup_context));
    }
    verdict.ok = std::ranges::all_of(verdict.rules, [](const Rule& rule) { return rule.ok; });
    return verdict;
}

}  // namespace tickprobe
