// The rows of the scheduler's process, NUMA balancing, and the host
// beneath a guest.
#include "probe/settings/plan.hpp"
#include "probe/settings/rows.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/cause_hints.hpp"
#include "probe/run/kernel_cmdline.hpp"

#include <algorithm>
#include <cctype>

namespace tickprobe {

namespace {

// What RT throttling does with the runtime and period it has. The sysctl
// is global: it holds for every CPU of the host.
std::string rt_throttling(const TuningFacts& tuning, bool fair_server) {
    const std::string runtime = tuning.sched_rt_runtime_us.value_or("");
    const std::string period = tuning.sched_rt_period_us.value_or("");
    if (runtime == "-1" && fair_server) {
        return "kernel.sched_rt_runtime_us is -1: RT throttling is off, on every CPU of the "
               "host, but the fair server still runs normal tasks ahead of real-time threads "
               "for its runtime in each period (see fair server)";
    }
    if (runtime == "-1") {
        return "kernel.sched_rt_runtime_us is -1: real-time tasks are never throttled, on any "
               "CPU of the host";
    }
    const std::uint64_t r = common::parse_unsigned(runtime).value_or(0);
    const std::uint64_t t = common::parse_unsigned(period).value_or(0);
    if (r == 0 || t == 0) return "RT throttling unknown";
    if (r >= t) {
        return "kernel.sched_rt_runtime_us " + runtime + " of a " + period +
               " µs period throttles nothing";
    }
    return "kernel.sched_rt_runtime_us " + runtime + " of a " + period +
           " µs period: real-time tasks that have run " + runtime +
           " µs of a period are stopped for the rest of it, " +
           format_percent(1.0 - static_cast<double>(r) / static_cast<double>(t)) +
           "; -1 turns that off for every CPU of the host (the sysctl is global), wise only "
           "where every real-time thread sleeps";
}

}  // namespace

void process_rows(Settings& out, const Plan& p) {
    const HostFacts& host = p.host;
    const TuningFacts& tuning = host.tuning;
    const WakeupSetup& wakeups = p.facts.wakeups;
    const bool rt = wakeups.rt;
    const bool fair_server = std::ranges::any_of(p.cpus, [](const CpuRun& run) {
        return run.measured.facts.fair_server_runtime_ns.value_or(0) > 0;
    });
    const auto measured = [&](const std::string& text) {
        return p.measured_run ? text : std::string(kMeasureToKnow);
    };
    const auto measured_met = [&](bool met) {
        return p.measured_run ? std::optional(met) : std::nullopt;
    };
    const auto slack = host.timer_slack_ns;
    out.rows.push_back({"timer slack", slack ? format_duration(*slack) : "unknown",
                        "1 ns, or a real-time policy, which has none", rt || (slack && *slack <= 1),
                        "a normal thread's timer fires up to its slack late",
                        "prctl(PR_SET_TIMERSLACK, 1) in the scheduler's process",
                        SettingKind::process, ""});
    out.rows.push_back(
        {"real-time priority",
         measured(rt ? policy_text(wakeups.policy) + " (--rt)" : "SCHED_OTHER"),
         "SCHED_FIFO (chrt -f 90)", measured_met(rt),
         "a normal thread waits its turn behind other tasks on the run queue",
         "chrt -f 90 for the scheduler's threads; " + rt_throttling(tuning, fair_server),
         SettingKind::process, ""});
    for (const CpuRun& run : p.cpus) {
        const auto& runtime = run.measured.facts.fair_server_runtime_ns;
        if (!runtime) continue;
        const std::string cpu = std::to_string(run.measured.cpu);
        out.rows.push_back(
            {.id = "fair server",
             .current = format_duration(*runtime) + " a period",
             .recommended = "0, where nothing but the scheduler runs",
             .met = *runtime == 0,
             .why = "the fair server runs normal tasks for its runtime in each period, ahead of "
                    "real-time threads; at 0 a real-time thread that never sleeps starves the "
                    "CPU's kernel threads (kworkers, RCU, ksoftirqd) and what waits on them, so "
                    "set it only where the scheduler's threads sleep",
             .change = "echo 0 > /sys/kernel/debug/sched/fair_server/cpu" + cpu + "/runtime",
             .kind = SettingKind::runtime,
             .cpu = run.measured.cpu});
    }
    out.rows.push_back({"memory locking", measured(rt ? "locked (--rt)" : "not locked"),
                        "mlockall(MCL_CURRENT | MCL_FUTURE)", measured_met(rt),
                        "a page fault in a timed call costs microseconds",
                        "mlockall(MCL_CURRENT | MCL_FUTURE) in the scheduler's process",
                        SettingKind::process, ""});
    const bool v1 = tuning.cpu_max_source.starts_with("cgroup v1");
    const std::string dir = host.cgroup == "/" ? std::string() : host.cgroup.value_or("/CGROUP");
    out.rows.push_back(
        {"cgroup CPU quota",
         tuning.cpu_max ? *tuning.cpu_max + " (" + tuning.cpu_max_source + ")" : "unknown",
         "max (no limit)",
         tuning.cpu_max ? std::optional(tuning.cpu_max->starts_with("max")) : std::nullopt,
         "a CPU limit throttles the threads every period",
         v1 ? "echo -1 > /sys/fs/cgroup/cpu" + dir + "/cpu.cfs_quota_us"
            : "echo max > /sys/fs/cgroup" + dir + "/cpu.max",
         SettingKind::runtime, tuning.cpu_max ? "" : "no cpu controller for tickprobe's cgroup"});
}

// NUMA balancing: only where there are nodes to balance between.
void numa_row(Settings& out, const Plan& p) {
    if (p.host.numa_nodes.size() <= 1) return;
    const std::optional<std::string>& now = p.host.tuning.numa_balancing;
    out.rows.push_back({"kernel.numa_balancing", or_unknown(now), "0",
                        now ? std::optional(*now == "0") : std::nullopt,
                        "NUMA balancing unmaps pages to see where they are used: page faults in "
                        "the timed threads",
                        "kernel.numa_balancing=0", SettingKind::sysctl, ""});
}

// The hypervisor's side, claimed only as far as it was measured: time
// outside the guest that dominated the gaps, or steal time.
void host_rows(Settings& out, const Plan& p) {
    if (!p.vm) return;
    const auto row = [&](std::string why) {
        out.rows.push_back({"host-side settings", "unknown from inside the guest",
                            "dedicated host cores for the vCPUs, no overcommit, halt polling",
                            std::nullopt, std::move(why),
                            "on the host: pin each vCPU to a core of its own, and set halt polling",
                            SettingKind::host, "set on the host, not in this guest"});
    };
    if (!p.measured_run) {
        row(std::string(kMeasureToKnow) +
            ": whether time outside the guest or steal time costs these vCPUs is seen in a run");
        return;
    }
    // Each CPU's main cause is its own figure: with several CPUs, the row
    // says whose it gives.
    std::vector<int> outside;
    std::string outside_cause;
    std::uint64_t read_ns = 0;
    std::uint64_t certain = 0;  // what the readings hold for certain: read in ticks
    for (const CpuRun& run : p.cpus) {
        if (outside_dominates(run.summary.causes)) {
            if (outside.empty()) outside_cause = run.summary.main_gap_cause;
            outside.push_back(run.measured.cpu);
        }
        const Interference& seen = run.measured.gap_interference;
        read_ns += seen.steal_ns.value_or(0);
        certain += certain_ns(seen.steal_ns.value_or(0), seen.tick_ns);
    }
    std::string why;
    if (outside.size() > 1) {
        why = "time outside the guest was the main cause of the long gaps on " +
              cpu_words(outside) + "; on " + cpu_words({outside.front()}) + ": " + outside_cause;
    } else if (!outside.empty()) {
        why =
            p.cpus.size() == 1 ? outside_cause : "on " + cpu_words(outside) + ": " + outside_cause;
    }
    if (why.empty() && certain > 0) {
        why = "the hypervisor took " + std::string(certain < read_ns ? "at least " : "") +
              format_duration(certain) +
              " of these vCPUs' time in the gap phase (steal, counted): other work shares "
              "their host cores";
    }
    if (why.empty()) {
        const std::string steal = read_ns == 0
                                      ? "no steal time was counted"
                                      : "the steal time read (" + format_duration(read_ns) +
                                            ", in ticks) may be almost none";
        why =
            "whether other work shares these vCPUs' host cores is unknown from inside the "
            "guest: " +
            steal + ", and time outside the guest did not dominate the gaps";
    }
    row(why);
}

}  // namespace tickprobe
