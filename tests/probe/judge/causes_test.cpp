// The causes of a run as its outputs and its verdict state them.
#include "probe/judge/causes.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/cause_hints.hpp"
#include "probe/judge/rules.hpp"
#include "probe/judge/summary.hpp"
#include "probe/judge/verdict.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tickprobe {
namespace {

HostFacts host_on(const char* hypervisor) {
    HostFacts host;
    host.hypervisor = hypervisor;
    return host;
}

CauseLine line(std::string name, CauseKind kind, Evidence evidence, std::uint64_t ns,
               double share) {
    CauseLine cause;
    cause.key = name;
    cause.name = std::move(name);
    cause.kind = kind;
    cause.evidence = evidence;
    cause.ns = ns;
    cause.share = share;
    return cause;
}

// Causes whose gaps of 10 µs or more lost 1 ms, most of it to `top`; a
// traced table's outside share runs from `low` to `high`.
Causes with_top(const CauseLine& top, double low = 0.0, double high = 0.0) {
    Causes causes;
    CauseTable table{10'000, 10, 1'000'000, {top}, std::nullopt, std::nullopt};
    if (top.evidence == Evidence::traced) {
        table.outside_low = low;
        table.outside_high = high;
    }
    causes.gaps = {table, table};
    causes.gaps[0].threshold_ns = 1'000;
    return causes;
}

TEST(MainGapCause, SaysHowStronglyTheLargestCauseIsKnown) {
    const struct {
        const char* name;
        Causes causes;
        const char* hypervisor;
        std::string expected;
    } cases[] = {
        {"traced time outside a guest, as a range up to the uncovered time",
         with_top(line("hypervisor (KVM)", CauseKind::outside, Evidence::traced, 420'000, 0.42),
                  0.42, 0.61),
         "KVM",
         "between 42.0% and 61.0% of the time lost in gaps ≥ 10 µs was outside the guest kernel "
         "(hypervisor, KVM, traced): 42.0% in gaps with no event, up to 61.0% with the time "
         "inside them that no event covers (exits taken inside handlers, such as timer re-arm "
         "and EOI, fall there); no setting inside this guest removes it"},
        {"traced time outside the kernel on bare metal, nothing uncovered",
         with_top(line("firmware or SMI", CauseKind::outside, Evidence::traced, 500'000, 0.5), 0.5,
                  0.5),
         "none",
         "50.0% of the time lost in gaps ≥ 10 µs was outside the kernel (firmware or SMI, "
         "traced): 50.0% in gaps with no event; no kernel setting removes it"},
        {"uncovered time the largest",
         with_top(
             line("uncovered by any event", CauseKind::uncovered, Evidence::traced, 300'000, 0.3),
             0.1, 0.4),
         "KVM",
         "30.0% of the time lost in gaps ≥ 10 µs lay in no event's span (uncovered, traced); "
         "between 10.0% and 40.0% of the time lost in gaps ≥ 10 µs was outside the guest kernel "
         "(hypervisor, KVM, traced): 10.0% in gaps with no event, up to 40.0% with the time "
         "inside them that no event covers (exits taken inside handlers, such as timer re-arm "
         "and EOI, fall there)"},
        {"inferred where interrupt time is accounted: a bound, in whole percents",
         with_top(
             line("hypervisor (KVM)", CauseKind::outside, Evidence::inferred, 901'234, 0.901234)),
         "KVM",
         "at most 90% of the time lost in gaps ≥ 10 µs is left unexplained by the counters, "
         "inferred to be outside the guest kernel (hypervisor, KVM, inferred); no setting "
         "inside this guest removes it"},
        {"unexplained where interrupt time is not accounted",
         [] {
             CauseLine top =
                 line("unexplained", CauseKind::unexplained, Evidence::inferred, 980'000, 0.98);
             top.detail =
                 "interrupts, whose time this kernel does not account, or time outside "
                 "the guest";
             return with_top(top);
         }(),
         "KVM",
         "98% of the time lost in gaps ≥ 10 µs is left unexplained by the counters: interrupts, "
         "whose time this kernel does not account, or time outside the guest (inferred)"},
        {"another task",
         with_top(line("stress-ng (process 300)", CauseKind::task, Evidence::traced, 700'000, 0.7)),
         "none",
         "70.0% of the time lost in gaps ≥ 10 µs went to another task, stress-ng (process 300) "
         "(traced)"},
        {"an interrupt",
         with_top(line("LOC", CauseKind::interrupt, Evidence::traced, 600'000, 0.6)), "none",
         "60.0% of the time lost in gaps ≥ 10 µs went to LOC (traced)"},
        {"a counter's part of the long gaps is inferred, and says from what",
         [] {
             CauseLine top = line("run-queue wait (another task ran)", CauseKind::task,
                                  Evidence::inferred, 920'000, 0.92);
             top.phase_ns = 347'000'000;
             return with_top(top);
         }(),
         "none",
         "about 92% of the time lost in gaps ≥ 10 µs went to run-queue wait (another task ran) "
         "(inferred from the counters, which saw 347 ms of it over the whole gap phase)"},
        {"steal time is outside the guest, and no setting in it removes it",
         [] {
             CauseLine top =
                 line("steal time", CauseKind::outside, Evidence::inferred, 600'000, 0.6);
             top.phase_ns = 20'000'000;
             return with_top(top);
         }(),
         "KVM",
         "about 60% of the time lost in gaps ≥ 10 µs went to steal time (inferred from the "
         "counters, which saw 20 ms of it over the whole gap phase); no setting inside this "
         "guest removes it"},
        {"a pause measured in its gaps is counted there",
         with_top(line("the run's pause (stopped, then continued)", CauseKind::own,
                       Evidence::counted, 900'000, 0.9)),
         "none",
         "90.0% of the time lost in gaps ≥ 10 µs went to the run's pause (stopped, then "
         "continued) (counted)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(main_gap_cause(c.causes, host_on(c.hypervisor)), c.expected) << c.name;
        EXPECT_EQ(outside_dominates(c.causes),
                  c.causes.gaps[1].causes.front().kind == CauseKind::outside)
            << c.name;
    }
    EXPECT_EQ(main_gap_cause(Causes{}, host_on("KVM")), "");
}

TEST(Causes, TracedTablesSplitTheLostTimeIntoEventsUncoveredAndOutside) {
    const SampleCpu run = traced_sample_results();
    const Causes causes = summarize_causes(run.facts, run.measured);
    EXPECT_EQ(causes.method, Evidence::traced);
    ASSERT_EQ(causes.gaps.size(), 2U);
    for (const CauseTable& table : causes.gaps) {
        std::uint64_t sum = 0;
        for (const CauseLine& line : table.causes) {
            sum += line.ns.value_or(0);
            EXPECT_EQ(line.evidence, Evidence::traced);
        }
        EXPECT_EQ(sum, table.lost_ns);
        EXPECT_EQ(table.causes.front().name, "hypervisor (KVM)");
        EXPECT_NEAR(table.outside_low.value_or(-1), 0.6, 0.001);
        EXPECT_NEAR(table.outside_high.value_or(-1), 0.8, 0.001);
    }
    EXPECT_EQ(causes.gaps[1].causes.back().detail, "with softirq NET_RX 2.0 µs inside");
    EXPECT_EQ(causes.gaps[1].causes.back().key, "kworker/3:*");
    std::uint64_t parts = 0;
    for (const WakeupPart& part : causes.wakeup_parts) parts += part.ns;
    EXPECT_EQ(parts, causes.late_lost_ns);
    const auto idle = std::ranges::find(causes.wakeup_parts, "leaving_idle", &WakeupPart::id);
    ASSERT_NE(idle, causes.wakeup_parts.end());
    EXPECT_EQ(idle->detail, "the vCPU was halted; the host resumed it");
}

// Counted tables beside the gap phase's counters: `gaps` of 1 µs or more
// lost `all_ns`, `long_gaps` of 10 µs or more `long_ns`; the thread was
// switched away `switches` times.
struct CountedCase {
    const char* name;
    bool irq_time_accounting;
    std::uint64_t gaps;
    std::uint64_t all_ns;
    std::uint64_t long_gaps;
    std::uint64_t long_ns;
    std::uint64_t switches;
    std::optional<std::uint64_t> run_queue_wait_ns;
    std::optional<std::uint64_t> interrupt_ns;
    // Each table's lines, in order: name, time ("?" unknown), rough share
    // ("-" unknown), evidence, kind.
    std::vector<std::vector<std::string>> all;
    std::vector<std::vector<std::string>> longer;
};

TEST(Causes, CountedTablesStateOnlyWhatTheCountersHoldAndNoMoreThanTheTable) {
    const std::vector<CountedCase> cases = {
        {"no irq time accounting: interrupt time unknown, the rest unexplained, not outside",
         false,
         93,
         400'000,
         12,
         300'000,
         1,
         100'000,
         0,
         {{"unexplained", "300000", "75%", "inferred", "unexplained"},
          {"run-queue wait (another task ran)", "100000", "25%", "counted", "task"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"}},
         {{"unexplained", "210000", "70%", "inferred", "unexplained"},
          {"run-queue wait (another task ran)", "90000", "30%", "inferred", "task"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"}}},
        {"waits of 1 µs a switch may be all the switches' cost: no share, the rest unexplained",
         false,
         93,
         400'000,
         12,
         300'000,
         90,
         100'000,
         0,
         {{"unexplained", "400000", "100%", "inferred", "unexplained"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"},
          {"run-queue wait (another task ran)", "?", "-", "counted", "task"}},
         {{"unexplained", "300000", "100%", "inferred", "unexplained"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"},
          {"run-queue wait (another task ran)", "?", "-", "counted", "task"}}},
        {"irq time accounted and the waits long: the rest is a bound on time outside the guest",
         true,
         18'982,
         272'000'000,
         17'924,
         265'000'000,
         1'000,
         115'000'000,
         30'000'000,
         {{"hypervisor (KVM)", "127000000", "47%", "inferred", "outside"},
          {"run-queue wait (another task ran)", "115000000", "42%", "counted", "task"},
          {"interrupts and softirqs", "30000000", "11%", "counted", "interrupt"}},
         {{"hypervisor (KVM)", "123731618", "47%", "inferred", "outside"},
          {"run-queue wait (another task ran)", "112040441", "42%", "inferred", "task"},
          {"interrupts and softirqs", "29227941", "11%", "inferred", "interrupt"}}},
        {"a timer process, its waits 6 µs a switch: the rest holds them, so it is no bound",
         true,
         18'982,
         272'000'000,
         17'924,
         265'000'000,
         17'900,
         115'000'000,
         30'000'000,
         {{"unexplained", "242000000", "89%", "inferred", "unexplained"},
          {"interrupts and softirqs", "30000000", "11%", "counted", "interrupt"},
          {"run-queue wait (another task ran)", "?", "-", "counted", "task"}},
         {{"unexplained", "235772059", "89%", "inferred", "unexplained"},
          {"interrupts and softirqs", "29227941", "11%", "inferred", "interrupt"},
          {"run-queue wait (another task ran)", "?", "-", "counted", "task"}}},
        {"counters that overlap give each nanosecond once: no more than 100% in all",
         true,
         93,
         400'000,
         12,
         300'000,
         2,
         300'000,
         250'000,
         {{"interrupts and softirqs", "250000", "62%", "counted", "interrupt"},
          {"run-queue wait (another task ran)", "150000", "38%", "counted", "task"}},
         {{"interrupts and softirqs", "187500", "62%", "inferred", "interrupt"},
          {"run-queue wait (another task ran)", "112500", "38%", "inferred", "task"}}},
        {"a wake-up storm, 7 µs a switch: the wait has no share, the rest holds it",
         false,
         49'158,
         376'300'000,
         894,
         13'900'000,
         48'189,
         346'900'000,
         0,
         {{"unexplained", "376300000", "100%", "inferred", "unexplained"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"},
          {"run-queue wait (another task ran)", "?", "-", "counted", "task"}},
         {{"unexplained", "13900000", "100%", "inferred", "unexplained"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"},
          {"run-queue wait (another task ran)", "?", "-", "counted", "task"}}},
        {"waits of 100 µs a switch, the shortest given a share",
         false,
         1'000,
         100'000'000,
         100,
         20'000'000,
         500,
         50'000'000,
         0,
         {{"run-queue wait (another task ran)", "50000000", "50%", "counted", "task"},
          {"unexplained", "50000000", "50%", "inferred", "unexplained"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"}},
         {{"run-queue wait (another task ran)", "20000000", "100%", "inferred", "task"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"}}},
        {"a task that runs 1 ms at a time: its few switches lie in the long gaps",
         false,
         20'000,
         60'000'000,
         60,
         40'000'000,
         30,
         32'000'000,
         0,
         {{"run-queue wait (another task ran)", "32000000", "53%", "counted", "task"},
          {"unexplained", "28000000", "47%", "inferred", "unexplained"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"}},
         {{"run-queue wait (another task ran)", "31700000", "79%", "inferred", "task"},
          {"unexplained", "8300000", "21%", "inferred", "unexplained"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"}}},
        {"a wait over the whole phase larger than all the gaps' lost time: each table, whole",
         false,
         1'000,
         100'000'000,
         100,
         20'000'000,
         900,
         600'000'000,
         0,
         {{"run-queue wait (another task ran)", "100000000", "100%", "counted", "task"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"}},
         {{"run-queue wait (another task ran)", "20000000", "100%", "inferred", "task"},
          {"interrupts and softirqs", "?", "-", "counted", "interrupt"}}},
    };
    for (const CountedCase& c : cases) {
        SCOPED_TRACE(c.name);
        SampleCpu run = sample_results();
        run.facts.host.hypervisor = "KVM";
        run.facts.host.kernel_config = KernelConfig{};
        run.facts.host.kernel_config->irq_time_accounting = c.irq_time_accounting;
        run.measured.gaps.gaps.above_1us = c.gaps;
        run.measured.gaps.gaps.above_1us_ns = c.all_ns;
        run.measured.gaps.gaps.above_10us = c.long_gaps;
        run.measured.gaps.gaps.above_10us_ns = c.long_ns;
        run.measured.gap_interference.involuntary_switches = c.switches;
        run.measured.gap_interference.steal_ns = 0;
        run.measured.gap_interference.run_queue_wait_ns = c.run_queue_wait_ns;
        run.measured.gap_interference.interrupt_ns = c.interrupt_ns;
        const Causes counted = summarize_causes(run.facts, run.measured);
        EXPECT_EQ(counted.method, Evidence::counted);
        ASSERT_EQ(counted.gaps.size(), 2U);
        for (const auto& [table, lines] :
             {std::pair{counted.gaps.data(), &c.all}, std::pair{&counted.gaps[1], &c.longer}}) {
            SCOPED_TRACE(table->threshold_ns);
            std::vector<std::vector<std::string>> got;
            double shares = 0.0;
            std::uint64_t time = 0;
            for (const CauseLine& l : table->causes) {
                got.push_back({l.name, l.ns ? std::to_string(*l.ns) : "?",
                               l.share ? format_rough_percent(*l.share) : "-",
                               std::string(evidence_name(l.evidence)),
                               std::string(kind_name(l.kind))});
                shares += l.share.value_or(0.0);
                time += l.ns.value_or(0);
                EXPECT_LE(l.ns.value_or(0), table->lost_ns) << l.name;
            }
            EXPECT_EQ(got, *lines);
            EXPECT_LE(shares, 1.0 + 1e-12);
            EXPECT_LE(time, table->lost_ns);
        }
    }
    const SampleCpu sample = sample_results();
    EXPECT_EQ(summarize_causes(sample.facts, sample.measured).own_timer_expiries, 4275U + 200U);
}

// Steal and interrupt time are read in ticks: a phase may cross one tick
// boundary more than it holds ticks, so a table gives them a tick less.
TEST(Causes, ATimeReadInTicksGivesOnlyWhatItCertainlyTook) {
    SampleCpu run = sample_results();
    run.facts.host.hypervisor = "KVM";
    run.facts.host.kernel_config = KernelConfig{};
    run.facts.host.kernel_config->irq_time_accounting = true;
    Interference& seen = run.measured.gap_interference;
    seen.run_queue_wait_ns = 0;
    seen.tick_ns = 10'000'000;
    seen.interrupt_ns = 30'000'000;
    seen.steal_ns = 10'000'000;
    run.measured.gaps.gaps.above_1us_ns = 50'000'000;
    const Causes causes = summarize_causes(run.facts, run.measured);
    const std::vector<CauseLine>& lines = causes.gaps[0].causes;
    const auto named = [&](const char* name) {
        return std::ranges::find(lines, std::string(name), &CauseLine::name);
    };
    const auto interrupts = named("interrupts and softirqs");
    const auto steal = named("steal time");
    ASSERT_NE(interrupts, lines.end());
    ASSERT_NE(steal, lines.end());
    EXPECT_EQ(interrupts->ns, 20'000'000U);
    EXPECT_NE(interrupts->detail.find("30 ms read in ticks of 10 ms, so at least 20 ms"),
              std::string::npos)
        << interrupts->detail;
    EXPECT_EQ(steal->ns, 0U);  // one tick read: perhaps a boundary crossed, no more
    EXPECT_EQ(named("hypervisor (KVM)")->ns, 30'000'000U);
}

TEST(Causes, ARuleNamesTheChangeForItsMainCause) {
    HostFacts host = host_on("none");
    host.kernel_config = KernelConfig{};
    const struct {
        const char* name;
        CauseLine top;
        bool no_hz_full;
        std::string starts;
    } cases[] = {
        {"a task is moved off, named",
         line("cc1plus (process 4922)", CauseKind::task, Evidence::traced, 1, 0.5), false,
         "move cc1plus (process 4922) off CPU 3 (taskset -a -p with a list without 3"},
        {"a counted wait on the run queue names no task to move",
         line("run-queue wait (another task ran)", CauseKind::task, Evidence::counted, 1, 0.5),
         false,
         "another task took CPU 3, which the counters do not name: trace the run to name it (as "
         "root, without --no-trace), then move it off CPU 3, or isolate CPU 3 "
         "(isolcpus=domain,3)"},
        {"its part of the long gaps, inferred, names none either",
         line("run-queue wait (another task ran)", CauseKind::task, Evidence::inferred, 1, 0.5),
         false, "another task took CPU 3, which the counters do not name: trace the run"},
        {"a device interrupt the host says nothing of: the write only where it is movable",
         line("irq 24 virtio0-input", CauseKind::interrupt, Evidence::traced, 1, 0.5), false,
         "move irq 24 virtio0-input off CPU 3: whether the kernel manages it is unknown here "
         "(debugfs cannot be read); isolcpus=managed_irq,3 keeps a managed one off, and a "
         "movable one takes a list without 3 in /proc/irq/24/smp_affinity_list"},
        {"network softirqs", line("softirq NET_RX", CauseKind::interrupt, Evidence::traced, 1, 0.5),
         false, "network softirqs: move the network device's interrupts off CPU 3"},
        {"the tick where nohz_full cannot work",
         line("hrtimer tick_nohz_handler", CauseKind::interrupt, Evidence::traced, 1, 0.5), false,
         "this kernel cannot stop the tick (built without NO_HZ_FULL); a kernel built with "
         "NO_HZ_FULL can, with nohz_full=3"},
        {"the tick where it can", line("LOC", CauseKind::interrupt, Evidence::traced, 1, 0.5), true,
         "stop the tick on CPU 3: nohz_full=3"},
        {"RCU", line("softirq RCU", CauseKind::interrupt, Evidence::traced, 1, 0.5), false,
         "RCU callbacks ran here; a kernel built with RCU_NOCB_CPU can move them (rcu_nocbs=3)"},
        {"CAL from text patching", line("CAL", CauseKind::interrupt, Evidence::traced, 1, 0.5),
         false, "function-call IPIs (CAL) come from other CPUs; when another process switches"},
        {"a per-CPU kernel worker",
         line("kworker/3:1 (process 211)", CauseKind::task, Evidence::traced, 1, 0.5), false,
         "per-CPU work of the kernel ran on CPU 3 (kworker/3:1 (process 211)), which cannot be "
         "moved: isolate CPU 3 (isolcpus=domain,3)"},
        {"counted and unexplained: how to get traced causes",
         line("unexplained", CauseKind::unexplained, Evidence::inferred, 1, 0.5), false,
         "trace the causes: run as root"},
        {"tickprobe's own helper: leave a CPU for it, never isolate this one",
         line("tickprobe's own trace reader", CauseKind::own, Evidence::traced, 1, 0.5), false,
         "tickprobe's own trace reader ran on CPU 3, as every CPU this run may use was "
         "measured: leave one out of --cpus"},
        {"outside the kernel: the host-side change",
         line("firmware or SMI", CauseKind::outside, Evidence::traced, 1, 0.5), false,
         std::string(kFirmwareHint)},
    };
    for (const auto& c : cases) {
        host.kernel_config->no_hz_full = c.no_hz_full;
        CauseLine top = c.top;
        if (top.name.starts_with("kworker/")) top.key = "kworker/3:*";
        const std::string hint = gap_cause_hint(with_top(top), host, 3);
        EXPECT_TRUE(c.starts.empty() ? hint.empty() : hint.starts_with(c.starts))
            << c.name << ": " << hint;
    }
}

// A hint for every cause a user can change, as the host model knows it: an
// interrupt the kernel manages never gets a write, a block softirq follows
// its disk's interrupt, an unbound kernel worker is moved by the workqueue
// cpumask and a per-CPU one cannot be moved, unless its work has a setting.
TEST(Causes, EachChangeableCauseGetsAHintThatCanWork) {
    HostFacts host = host_on("none");
    host.irq_affinities = {{24, {0, 1, 2, 3}, IrqKind::movable}, {36, {3}, IrqKind::managed}};
    const CauseLine disk = line("irq 36 nvme0q3", CauseKind::interrupt, Evidence::traced, 1, 0.3);
    const CauseLine nic =
        line("irq 24 virtio0-input", CauseKind::interrupt, Evidence::traced, 1, 0.3);
    const CauseLine block = line("softirq BLOCK", CauseKind::interrupt, Evidence::traced, 1, 0.6);
    const auto worker = [](const char* detail) {
        CauseLine l = line("kworker/3:1 (process 211)", CauseKind::task, Evidence::traced, 1, 0.6);
        l.key = "kworker/3:*";
        l.detail = detail;
        return l;
    };
    const struct {
        const char* name;
        std::vector<CauseLine> lines;
        std::string hint;
    } cases[] = {
        {"a movable interrupt: the write",
         {nic},
         "move irq 24 virtio0-input off CPU 3: write a list without 3 to "
         "/proc/irq/24/smp_affinity_list"},
        {"a managed interrupt: no write",
         {disk},
         "irq 36 nvme0q3 is an interrupt the kernel manages, which no write moves: "
         "isolcpus=managed_irq,3 keeps it off CPU 3, and the device's queues are mapped to the "
         "other CPUs"},
        {"a block softirq beside its managed disk interrupt",
         {block, disk},
         "block softirqs follow the disk's interrupt: irq 36 nvme0q3 is an interrupt the kernel "
         "manages, which no write moves: isolcpus=managed_irq,3 keeps it off CPU 3"},
        {"a block softirq beside a movable interrupt",
         {block, nic},
         "block softirqs follow the disk's interrupt: move irq 24 virtio0-input off CPU 3: write "
         "a list without 3 to /proc/irq/24/smp_affinity_list"},
        {"a block softirq alone",
         {block},
         "block softirqs follow the disk's interrupt: move the disk's interrupts off CPU 3"},
        {"a network softirq beside its movable interrupt",
         {line("softirq NET_RX", CauseKind::interrupt, Evidence::traced, 1, 0.6), nic},
         "network softirqs follow the device's interrupt: move irq 24 virtio0-input off CPU 3: "
         "write a list without 3 to /proc/irq/24/smp_affinity_list; and leave CPU 3 out of its "
         "RPS/XPS masks"},
        {"a tasklet beside its movable interrupt",
         {line("softirq TASKLET", CauseKind::interrupt, Evidence::traced, 1, 0.6), nic},
         "tasklets follow the interrupt that schedules them: move irq 24 virtio0-input off CPU 3: "
         "write a list without 3 to /proc/irq/24/smp_affinity_list"},
        {"a high-priority tasklet alone",
         {line("softirq HI", CauseKind::interrupt, Evidence::traced, 1, 0.6)},
         "tasklets follow the interrupt that schedules them: move the device interrupts that "
         "reach CPU 3 off it"},
        {"a network softirq beside a managed interrupt: no write",
         {line("softirq NET_RX", CauseKind::interrupt, Evidence::traced, 1, 0.6), disk},
         "network softirqs follow the device's interrupt: irq 36 nvme0q3 is an interrupt the "
         "kernel manages, which no write moves"},
        {"an unbound kernel worker",
         {line("kworker/u16:2 (process 90)", CauseKind::task, Evidence::traced, 1, 0.6)},
         "unbound kernel work ran on CPU 3 (kworker/u16:2 (process 90)): keep CPU 3 out of "
         "/sys/devices/virtual/workqueue/cpumask"},
        {"a per-CPU worker whose work a setting makes rarer",
         {worker("with LOC 9 µs, work vmstat_update 30 µs inside")},
         "per-CPU work of the kernel ran on CPU 3 (kworker/3:1 (process 211), running "
         "vmstat_update): it folds the VM statistics every vm.stat_interval seconds: "
         "vm.stat_interval=10 (sysctl)"},
        {"a per-CPU worker whose work no setting moves",
         {worker("with work lru_add_drain_per_cpu 40 µs, work vmstat_update 2 µs inside")},
         "per-CPU work of the kernel ran on CPU 3 (kworker/3:1 (process 211), running "
         "vmstat_update): it folds"},
        {"a per-CPU worker whose work no setting moves, alone",
         {worker("with work lru_add_drain_per_cpu 40 µs inside")},
         "per-CPU work of the kernel ran on CPU 3 (kworker/3:1 (process 211), running "
         "lru_add_drain_per_cpu), which cannot be moved: isolate CPU 3 (isolcpus=domain,3)"},
        {"a per-CPU worker, its work unseen (an older kernel), and the network in its detail",
         {worker("with softirq NET_RX 5 µs inside")},
         "per-CPU work of the kernel ran on CPU 3 (kworker/3:1 (process 211)), which cannot be "
         "moved: isolate CPU 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CauseLine> lines = c.lines;
        for (CauseLine& l : lines) {
            if (l.name.starts_with("kworker/u")) l.key = "kworker/u16:*";
        }
        Causes causes = with_top(lines.front());
        for (CauseTable& table : causes.gaps) table.causes = lines;
        const std::string hint = gap_cause_hint(causes, host, 3);
        EXPECT_TRUE(hint.starts_with(c.hint)) << hint;
        if (std::ranges::any_of(c.lines,
                                [](const CauseLine& l) { return l.key.starts_with("irq 36"); })) {
            EXPECT_EQ(hint.find("/proc/irq/36/"), std::string::npos) << hint;
        }
    }
}

TEST(Causes, TimeOutsideAGuestAsksForAnotherHostNotForIsolation) {
    SampleCpu run = traced_sample_results();
    const Summary summary = summarize(run.facts, run.measured);
    const Verdict verdict = judge(run.facts, run.measured, summary, sample_limits());
    const auto stability = std::ranges::find(verdict.rules, "stability", &Rule::id);
    ASSERT_NE(stability, verdict.rules.end());
    EXPECT_EQ(stability->hint, kOutsideHint);
    EXPECT_NE(stability->reason.find("(hypervisor, KVM, traced)"), std::string::npos);
    // The same gaps put down mostly to the tick name the tick's change.
    Attributed swapped = run.measured.traced.value_or(Attributed{});
    for (CauseShare& cause : swapped.gaps_10us.causes) {
        if (cause.name == "LOC") cause.ns *= 100;
    }
    run.measured.traced = swapped;
    run.facts.host.kernel_config = KernelConfig{};
    run.facts.host.kernel_config->no_hz_full = true;
    const Verdict tick =
        judge(run.facts, run.measured, summarize(run.facts, run.measured), sample_limits());
    // Time outside is still material beside it: the host-side change follows.
    EXPECT_EQ(std::ranges::find(tick.rules, "stability", &Rule::id)->hint,
              "stop the tick on CPU 3: nohz_full=3 with isolcpus=3 (see Settings); " +
                  std::string(kOutsideHint));
}

// Each cause of 10% or more of the lost time gets its own change, largest
// first; time outside the guest, or that no event covers there, the
// host-side one, once; a cause below 10% gets none beside a larger one.
TEST(Causes, EachMaterialCauseGetsItsChangeLargestFirst) {
    HostFacts host = host_on("KVM");
    host.kernel_config = KernelConfig{};
    host.kernel_config->no_hz_full = true;
    const std::string task = "move timerd (process 77) off CPU 3";
    const std::string irq = "move irq 24 virtio0-input off CPU 3";
    const std::string softirq = "network softirqs: move the network device's interrupts off CPU 3";
    const std::string worker = "per-CPU work of the kernel ran on CPU 3";
    const std::string timer = "stop the tick on CPU 3: nohz_full=3";
    const std::string host_side(kOutsideHint);
    const auto of = [](const char* name, CauseKind kind, double share) {
        CauseLine l =
            line(name, kind, Evidence::traced, static_cast<std::uint64_t>(share * 1e6), share);
        if (l.name.starts_with("kworker/")) l.key = "kworker/3:*";
        return l;
    };
    // A cause that owns the gaps holding `share` of the lost time uncovered.
    const auto owning = [](CauseLine l, double share) {
        l.owned_uncovered_ns = static_cast<std::uint64_t>(share * 1e6);
        return l;
    };
    const struct {
        const char* name;
        std::vector<CauseLine> lines;  // largest first
        std::vector<std::string> hints;
        std::vector<std::string> not_given{};
    } cases[] = {
        {"uncovered time inside a task's own gaps is its hint's, not the host's",
         {of("uncovered", CauseKind::uncovered, 0.47),
          owning(of("timerd (process 77)", CauseKind::task, 0.06), 0.42)},
         {task},
         {host_side}},
        {"a minor interrupt with its gaps' uncovered time is material",
         {of("uncovered", CauseKind::uncovered, 0.6),
          owning(of("irq 24 virtio0-input", CauseKind::interrupt, 0.06), 0.05)},
         {host_side, irq}},
        {"uncovered first, then a timer-heavy task",
         {of("uncovered", CauseKind::uncovered, 0.396),
          of("timerd (process 77)", CauseKind::task, 0.387)},
         {host_side, task}},
        {"an IPI storm behind uncovered time",
         {of("uncovered", CauseKind::uncovered, 0.47),
          of("irq 24 virtio0-input", CauseKind::interrupt, 0.22)},
         {host_side, irq}},
        {"outside first, a softirq second",
         {of("hypervisor (KVM)", CauseKind::outside, 0.6),
          of("softirq NET_RX", CauseKind::interrupt, 0.3)},
         {host_side, softirq}},
        {"a kernel worker, then the tick",
         {of("kworker/3:1 (process 211)", CauseKind::task, 0.5),
          of("hrtimer tick_sched_timer", CauseKind::interrupt, 0.4)},
         {worker, timer}},
        {"outside and uncovered give the host-side change once",
         {of("hypervisor (KVM)", CauseKind::outside, 0.5),
          of("uncovered", CauseKind::uncovered, 0.4)},
         {host_side}},
        {"a cause below 10% gets none",
         {of("timerd (process 77)", CauseKind::task, 0.9), of("LOC", CauseKind::interrupt, 0.05)},
         {task}},
    };
    for (const auto& c : cases) {
        Causes causes = with_top(c.lines.front());
        causes.gaps[1].causes = c.lines;
        const std::string hint = gap_cause_hint(causes, host, 3);
        std::size_t at = 0;
        for (const std::string& expected : c.hints) {
            const std::size_t found = hint.find(expected, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": " << expected << " in " << hint;
            at = found == std::string::npos ? at : found + expected.size();
        }
        for (const std::string& absent : c.not_given) {
            EXPECT_EQ(hint.find(absent), std::string::npos) << c.name << ": " << hint;
        }
        const std::size_t host_side_at = hint.find(host_side);
        EXPECT_EQ(hint.find(host_side, host_side_at + 1), std::string::npos) << "twice: " << hint;
        if (c.hints.size() == 1) {
            EXPECT_EQ(hint.find(timer), std::string::npos) << hint;
        }
    }
}

// The cost an owner brings: the uncovered time inside the gaps a task or an
// interrupt owns is its own, so that the main cause and the first hint are
// that owner, its row says so with the uncovered part, and the uncovered
// line says how much of it is owned; uncovered time no owner holds stays
// the main cause, with the host-side change.
TEST(Causes, TheUncoveredTimeInsideAnOwnersGapsIsItsCost) {
    const HostFacts host = host_on("KVM");
    const auto of = [](const char* name, CauseKind kind, double share, double owned) {
        CauseLine l =
            line(name, kind, Evidence::traced, static_cast<std::uint64_t>(share * 1e6), share);
        l.owned_uncovered_ns = static_cast<std::uint64_t>(owned * 1e6);
        return l;
    };
    const struct {
        const char* name;
        std::vector<CauseLine> lines;  // in the table's order, by share
        const char* main;              // the main cause's name
        const char* reason;            // the start of the verdict's reason
        std::string_view hint;         // the first hint's start
    } cases[] = {
        {"a timer process whose exits lie in its own gaps",
         {of("uncovered", CauseKind::uncovered, 0.397, 0.0),
          of("timerd (process 77)", CauseKind::task, 0.387, 0.39)},
         "timerd (process 77)",
         "77.7% of the time lost in gaps ≥ 10 µs went to another task, timerd (process 77) "
         "(traced), with the time outside the guest its handling costs (of which 50.2% uncovered)",
         "move timerd (process 77) off CPU 3"},
        {"a wake-up storm's task",
         {of("uncovered", CauseKind::uncovered, 0.572, 0.0),
          of("waker (process 9)", CauseKind::task, 0.37, 0.5)},
         "waker (process 9)",
         "87.0% of the time lost",
         "move waker (process 9) off CPU 3"},
        {"uncovered time that no owner holds",
         {of("uncovered", CauseKind::uncovered, 0.6, 0.0),
          of("timerd (process 77)", CauseKind::task, 0.3, 0.05)},
         "uncovered",
         "60.0% of the time lost in gaps ≥ 10 µs lay in no event's span",
         kOutsideHint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Causes causes = with_top(c.lines.front());
        causes.gaps[1].causes = c.lines;
        const CauseLine* top = main_gap_line(causes);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->name, c.main);
        EXPECT_TRUE(main_gap_cause(causes, host).starts_with(c.reason))
            << main_gap_cause(causes, host);
        EXPECT_TRUE(gap_cause_hint(causes, host, 3).starts_with(c.hint))
            << gap_cause_hint(causes, host, 3);
    }
    // The rows: the owner's with its uncovered part, the uncovered line's owned part.
    Causes causes = with_top(cases[0].lines.front());
    causes.gaps[1].causes = cases[0].lines;
    const CauseTable& table = causes.gaps[1];
    EXPECT_EQ(row_detail(table.causes[1], table),
              "with the uncovered time inside its gaps, which its handling costs: 77.7% of the "
              "time lost, of which 50.2% uncovered");
    EXPECT_EQ(row_detail(table.causes[0], table),
              "98.2% of it inside the gaps of the causes that own it, whose handling costs it");
}

// --max-wakeup holds the wake-ups' p99 to its limit, through the whole
// judgement: met when only the p99.9 is above it, unmet when the p99 is.
TEST(Causes, TheWakeupLimitIsJudgedOnTheP99) {
    const struct {
        std::uint64_t late;  // of 1000 wake-ups, at 500 µs; the rest at 50 µs
        bool met;
    } cases[] = {{5, true}, {20, false}};
    for (const auto& c : cases) {
        SampleCpu run = sample_results();
        run.measured.wakeups.latencies = Distribution{};
        for (std::uint64_t i = 0; i < 1000; ++i) {
            run.measured.wakeups.latencies.record(i * 1'000'000,
                                                  i < 1000 - c.late ? 50'000 : 500'000);
        }
        const Summary summary = summarize(run.facts, run.measured);
        ASSERT_GT(summary.wakeups.percentiles.p99_9_ns, 100'000U);  // above the limit
        const Verdict verdict = judge(run.facts, run.measured, summary, {std::nullopt, 100'000});
        const auto rule = std::ranges::find(verdict.rules, "max_wakeup", &Rule::id);
        ASSERT_NE(rule, verdict.rules.end());
        EXPECT_EQ(rule->ok, c.met) << c.late << " late: " << rule->reason;
    }
}

// A run stopped (SIGSTOP, Ctrl-Z) in its gap phase holds the pause in its
// gaps: the pause is named first, with the hint to measure again, not a
// host change; the counters' leftover is not put down to the hypervisor;
// the wake-up phase, not paused, keeps its own reasons.
TEST(Causes, APauseIsNamedAsAPauseNotAsAHostCause) {
    SampleCpu run = traced_sample_results();
    const Verdict before =
        judge(run.facts, run.measured, summarize(run.facts, run.measured), sample_limits());
    run.facts.paused = 1;
    run.measured.paused_gaps = 1;
    const Verdict paused =
        judge(run.facts, run.measured, summarize(run.facts, run.measured), sample_limits());
    const auto stability = std::ranges::find(paused.rules, "stability", &Rule::id);
    ASSERT_NE(stability, paused.rules.end());
    ASSERT_FALSE(stability->ok);
    EXPECT_EQ(stability->hint, "measure again without stopping tickprobe (SIGSTOP, Ctrl-Z)");
    EXPECT_NE(stability->reason.find("; the run was stopped and continued (SIGCONT) 1 time in this "
                                     "phase, and its pauses count as lost time; they are no cause "
                                     "on the host; "),
              std::string::npos)
        << stability->reason;
    for (const char* id : {"sleep_1ms", "max_wakeup"}) {
        const auto was = std::ranges::find(before.rules, id, &Rule::id);
        const auto now = std::ranges::find(paused.rules, id, &Rule::id);
        ASSERT_NE(now, paused.rules.end()) << id;
        EXPECT_EQ(now->reason, was->reason) << id;
        EXPECT_EQ(now->hint, was->hint) << id;
    }

    SampleCpu counted = sample_results();
    counted.facts.host.hypervisor = "KVM";
    counted.facts.host.kernel_config = KernelConfig{};
    counted.facts.host.kernel_config->irq_time_accounting = true;
    counted.measured.gap_interference.steal_ns = 0;
    counted.measured.gap_interference.run_queue_wait_ns = 100'000;
    counted.measured.gap_interference.involuntary_switches = 1;  // a wait long enough to share
    counted.measured.gap_interference.interrupt_ns = 50'000;
    counted.measured.paused_gaps = 1;
    const Causes causes = summarize_causes(counted.facts, counted.measured);
    const CauseLine& top = causes.gaps[1].causes.front();
    EXPECT_EQ(top.name, "unexplained");
    EXPECT_EQ(top.kind, CauseKind::unexplained);
    EXPECT_EQ(top.evidence, Evidence::inferred);
    EXPECT_EQ(top.detail,
              "the run's pauses (it was stopped, then continued), or time outside the guest");

    // The pause found in the gap it was continued in is counted, whole and
    // first; the counters are given what it leaves, and no pause is left
    // among the unexplained.
    const std::uint64_t lost = counted.measured.gaps.gaps.above_10us_ns;
    counted.measured.pause_in_gaps = {lost - 200'000, 1};
    const Causes found = summarize_causes(counted.facts, counted.measured);
    const std::vector<CauseLine>& lines = found.gaps[1].causes;
    EXPECT_EQ(lines.front().name, "the run's pause (stopped, then continued)");
    EXPECT_EQ(lines.front().key, "pause");
    EXPECT_EQ(lines.front().kind, CauseKind::own);
    EXPECT_EQ(lines.front().evidence, Evidence::counted);
    EXPECT_EQ(lines.front().ns, lost - 200'000);
    double shares = 0;
    for (const CauseLine& line : lines) {
        shares += line.share.value_or(0);
        EXPECT_EQ(line.detail.find("pauses"), std::string::npos) << line.name;
    }
    EXPECT_NEAR(shares, 1.0, 1e-9);  // no row beyond what the table holds
}

// A pause is found in the largest gap that holds the moment the run was
// continued, each such gap once, its ends included.
TEST(Causes, APauseIsTheLargestGapThatHoldsTheContinue) {
    const std::vector<LargeValue> largest{{1'000, 500'000}, {2'000'000, 30'000}, {9'000, 100}};
    const struct {
        std::vector<std::uint64_t> continued_at;  // from a phase begun at 10'000
        std::uint64_t ns;
        std::uint64_t gaps;
    } cases[] = {
        {{}, 0, 0},
        {{200'000}, 500'000, 1},
        {{11'000, 511'000}, 500'000, 1},  // both ends, one gap
        {{200'000, 2'020'000}, 530'000, 2},
        {{10'999}, 0, 0},   // just before it began
        {{511'001}, 0, 0},  // just after it ended
    };
    for (const auto& c : cases) {
        const PauseGaps found = pause_gaps(largest, 10'000, c.continued_at);
        EXPECT_EQ(found.ns, c.ns) << c.continued_at.size();
        EXPECT_EQ(found.gaps, c.gaps) << c.continued_at.size();
    }
}

// The idle task in a gap is no other task: the spinning thread was not
// runnable, which in a phase with a pause is the pause, traced.
TEST(Causes, TheIdleTaskInAGapIsTheThreadNotRunnable) {
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "paused" : "not paused");
        SampleCpu run = traced_sample_results();
        if (!run.measured.traced) GTEST_FAIL() << "the sample run is traced";
        GapCauses& gaps = run.measured.traced->gaps_10us;
        gaps.causes.insert(
            gaps.causes.begin(),
            CauseShare{"the idle task", "idle", CauseKind::task, 3, gaps.lost_ns, 0, {}, {}});
        run.measured.paused_gaps = paused ? 1 : 0;
        run.facts.paused = run.measured.paused_gaps;
        const Causes causes = summarize_causes(run.facts, run.measured);
        const CauseLine& top = causes.gaps[1].causes.front();
        EXPECT_EQ(top.kind, CauseKind::own);
        EXPECT_EQ(top.evidence, Evidence::traced);
        // The pause is the attribution's to see, by the gaps that held it.
        EXPECT_EQ(top.name, "the measuring thread not runnable (the idle task ran)");
        const std::string sentence = main_gap_cause(causes, run.facts.host);
        EXPECT_EQ(sentence.find("another task"), std::string::npos) << sentence;
        EXPECT_NE(sentence.find(top.name), std::string::npos) << sentence;
    }
}

// A whole run whose wake-up phase measured nothing (an interval longer
// than the phase) cannot meet a limit on its wake-ups: it is not judged.
TEST(Causes, ARuleOnNoDataIsNotJudgedAndNeverMet) {
    SampleCpu run = sample_results();
    run.measured.wakeups.latencies = Distribution{};
    const Verdict verdict =
        judge(run.facts, run.measured, summarize(run.facts, run.measured), sample_limits());
    const auto wakeup = std::ranges::find(verdict.rules, "max_wakeup", &Rule::id);
    ASSERT_NE(wakeup, verdict.rules.end());
    EXPECT_FALSE(wakeup->ok);
    EXPECT_EQ(wakeup->reason, "not judged: the run measured no wake-up");
    EXPECT_FALSE(verdict.ok);
    // An interrupted run leaves such a rule out, as before.
    run.facts.stop_signal = 2;
    const Verdict partial =
        judge(run.facts, run.measured, summarize(run.facts, run.measured), sample_limits());
    EXPECT_EQ(std::ranges::find(partial.rules, "max_wakeup", &Rule::id), partial.rules.end());
}

}  // namespace
}  // namespace tickprobe

namespace tickprobe {
namespace {

// A report's kind names read back as the kinds they name.
TEST(Causes, KindNamesReadBack) {
    for (const CauseKind kind :
         {CauseKind::interrupt, CauseKind::task, CauseKind::own, CauseKind::outside,
          CauseKind::uncovered, CauseKind::unexplained}) {
        EXPECT_EQ(kind_named(kind_name(kind)), kind) << kind_name(kind);
    }
    EXPECT_EQ(kind_named("timer"), std::nullopt);
}

}  // namespace
}  // namespace tickprobe
