// The causes of a run as its outputs and its verdict state them.
#include "probe/causes.hpp"
#include "probe/rules.hpp"
#include "probe/summary.hpp"
#include "probe/verdict.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tickprobe {
namespace {

// Sets the hypervisor alone and leaves the other facts at their defaults, so kernel_config stays
// empty until a test fills it. The cases use "none" for bare metal.
HostFacts host_on(const char* hypervisor) {
    HostFacts host;
    host.hypervisor = hypervisor;
    return host;
}

CauseLine line(std::string name, CauseKind kind, Evidence evidence, std::uint64_t ns,
               double share) {
    CauseLine cause;
    cause.name = std::move(name);
    cause.kind = kind;
    cause.evidence = evidence;
    cause.ns = ns;
    cause.share = share;
    return cause;
}

// Causes whose gaps of 10 µs or more lost 1 ms, most of it to `top`.
Causes with_top(const CauseLine& top) {
    Causes causes;
    causes.gaps = {CauseTable{1'000, 10, 1'000'000, {top}},
                   CauseTable{10'000, 10, 1'000'000, {top}}};
    return causes;
}

TEST(MainGapCause, SaysHowStronglyTheLargestCauseIsKnown) {
    const struct {
        const char* name;
        CauseLine top;
        const char* hypervisor;
        std::string expected;
    } cases[] = {
        {"traced time outside a guest",
         line("hypervisor (KVM)", CauseKind::outside, Evidence::traced, 820'000, 0.82), "KVM",
         "82.0% of the time lost in gaps ≥ 10 µs was outside the guest kernel (hypervisor, KVM, "
         "traced); no setting inside this guest removes it"},
        {"traced time outside the kernel on bare metal",
         line("firmware or SMI", CauseKind::outside, Evidence::traced, 500'000, 0.5), "none",
         "50.0% of the time lost in gaps ≥ 10 µs was outside the kernel (firmware or SMI, "
         "traced); no kernel setting removes it"},
        {"inferred from what the counters leave",
         line("hypervisor (KVM)", CauseKind::outside, Evidence::inferred, 900'000, 0.9), "KVM",
         "90.0% of the time lost in gaps ≥ 10 µs is left unexplained by the counters: inferred "
         "to be outside the guest kernel (hypervisor, KVM, inferred); no setting inside this "
         "guest removes it"},
        {"another task",
         line("stress-ng (pid 300)", CauseKind::task, Evidence::traced, 700'000, 0.7), "none",
         "70.0% of the time lost in gaps ≥ 10 µs went to another task, stress-ng (pid 300) "
         "(traced)"},
        {"an interrupt", line("LOC", CauseKind::interrupt, Evidence::traced, 600'000, 0.6), "none",
         "60.0% of the time lost in gaps ≥ 10 µs went to LOC (traced)"},
        {"a counter over the whole phase is set beside the gaps, not given as their share",
         line("run-queue wait (another task ran)", CauseKind::task, Evidence::counted, 7'800'000,
              1.0),
         "none",
         "of what the counters saw during the gap phase, run-queue wait (another task ran) took "
         "most: 7.8 ms (counted), against 1.0 ms lost in gaps ≥ 10 µs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(main_gap_cause(with_top(c.top), host_on(c.hypervisor)), c.expected) << c.name;
        EXPECT_EQ(outside_dominates(with_top(c.top)), c.top.kind == CauseKind::outside) << c.name;
    }
    EXPECT_EQ(main_gap_cause(Causes{}, host_on("KVM")), "");
}

TEST(Causes, TracedTablesAccountForEveryLostNanosecond) {
    const ProbeResults run = traced_sample_results();
    const Causes causes = summarize_causes(run);
    EXPECT_EQ(causes.method, Evidence::traced);
    ASSERT_EQ(causes.gaps.size(), 2U);
    for (const CauseTable& table : causes.gaps) {
        std::uint64_t sum = 0;
        for (const CauseLine& line : table.causes) {
            sum += line.ns;
            EXPECT_EQ(line.evidence, Evidence::traced);
        }
        EXPECT_EQ(sum, table.lost_ns);
        EXPECT_EQ(table.causes.front().name, "hypervisor (KVM)");
    }
    EXPECT_EQ(causes.gaps[1].causes.back().detail, "with softirq NET_RX 2.0 µs inside");
    std::uint64_t parts = 0;
    for (const WakeupPart& part : causes.wakeup_parts) parts += part.ns;
    EXPECT_EQ(parts, causes.late_lost_ns);
}

TEST(Causes, CountedTablesInferOnlyWhatTheCountersLeave) {
    ProbeResults run = sample_results();
    run.gap_interference.steal_ns = 0;
    run.gap_interference.run_queue_wait_ns = 100'000;
    run.host.hypervisor = "KVM";
    const Causes counted = summarize_causes(run);
    EXPECT_EQ(counted.method, Evidence::counted);
    const CauseTable& table = counted.gaps[1];  // 310 µs lost
    const CauseLine& inferred = table.causes.front();
    EXPECT_EQ(inferred.evidence, Evidence::inferred);
    EXPECT_EQ(inferred.name, "hypervisor (KVM)");
    EXPECT_EQ(inferred.ns, table.lost_ns - 100'000);
    // Without exact interrupt accounting the interrupts may hold part of it; with it, it is a
    // bound.
    EXPECT_NE(inferred.detail.find("IRQ_TIME_ACCOUNTING"), std::string::npos);
    run.host.kernel_config = KernelConfig{};
    run.host.kernel_config->irq_time_accounting = true;
    EXPECT_EQ(summarize_causes(run).gaps[1].causes.front().detail,
              "what the counters leave unexplained, at least");
    // Counters that explain it all leave nothing to infer.
    run.gap_interference.run_queue_wait_ns = 10'000'000;
    const Causes explained = summarize_causes(run);
    EXPECT_TRUE(std::ranges::none_of(explained.gaps[1].causes, [](const CauseLine& line) {
        return line.evidence == Evidence::inferred;
    }));
    EXPECT_EQ(counted.own_timer_expiries, 4275U + 200U);
}

TEST(Causes, TimeOutsideAGuestAsksForAnotherHostNotForIsolation) {
    ProbeResults run = traced_sample_results();
    const Summary summary = summarize(run);
    const Verdict verdict = judge(run, summary, sample_limits());
    const auto stability = std::ranges::find(verdict.rules, "stability", &Rule::id);
    ASSERT_NE(stability, verdict.rules.end());
    EXPECT_EQ(stability->hint, kOutsideHint);
    EXPECT_NE(stability->reason.find("(hypervisor, KVM, traced)"), std::string::npos);
    // The same gaps put down to an interrupt keep the isolation hint.
    Attributed swapped = run.traced.value_or(Attributed{});
    std::swap(swapped.gaps_10us.causes[0], swapped.gaps_10us.causes[1]);
    run.traced = swapped;
    const Verdict isolate = judge(run, summarize(run), sample_limits());
    EXPECT_EQ(std::ranges::find(isolate.rules, "stability", &Rule::id)->hint.rfind("isolate it", 0),
              0U);
}

// A percentile is thin when fewer values were recorded than it needs, and the suggested duration
// scales the run up to that number. With 702 values in 2 s, the p99.99 needs 100'000, so 2 *
// 100'000 / 702 = 284.9 becomes 285 s. Exactly 100'000 values are enough for every percentile, and
// 99'999 leave one thin. With no values the list is empty.
TEST(ThinPercentiles, MarkWhatTooFewValuesCannotSupport) {
    EXPECT_TRUE(thin_percentiles(0, 10.0).empty());
    EXPECT_TRUE(thin_percentiles(100'000, 10.0).empty());
    const std::vector<ThinPercentile> thin = thin_percentiles(702, 2.0);
    ASSERT_EQ(thin.size(), 3U);
    EXPECT_EQ(thin[0].name, "p99");
    EXPECT_EQ(thin[0].needed, 1'000U);
    EXPECT_EQ(thin[0].duration_s, 3.0);  // 2 s × 1000 / 702, rounded up
    EXPECT_EQ(thin[2].name, "p99.99");
    EXPECT_EQ(thin[2].duration_s, 285.0);
    EXPECT_EQ(thin_percentiles(99'999, 1.0).size(), 1U);
}

}  // namespace
}  // namespace tickprobe
