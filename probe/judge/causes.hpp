// The causes of a run: what took the time of its long gaps and late
// wake-ups, each cause with the evidence for it. Traced where the kernel's
// events were read; else counted from the kernel's counters over each
// phase, with what they cannot explain inferred, and said to be.
#pragma once

#include "probe/measure/attribution.hpp"
#include "probe/run/run.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

struct CauseLine {
    std::string name;
    std::string key;  // without ids, the same from run to run
    CauseKind kind = CauseKind::interrupt;
    Evidence evidence = Evidence::traced;
    std::optional<std::uint64_t> ns;          // the time it took; unknown where no counter sees it
    std::optional<double> share;              // of the time lost; each ns counted once
    std::optional<std::uint64_t> count;       // traced: the gaps it took time in; counted: events
    std::optional<std::uint64_t> largest_ns;  // traced: its most in one gap
    std::string detail;                       // what was inside it, or what the counters saw
    // Traced, gaps of 10 µs or more: its time in each stretch of the gap phase.
    std::vector<std::uint64_t> stretch_ns;
    // Traced: the uncovered time inside the gaps it was the main cause of,
    // which its hint counts as its own.
    std::uint64_t owned_uncovered_ns = 0;
    // Counted: the counter's time over the whole gap phase, of which `ns`
    // lies in these gaps.
    std::optional<std::uint64_t> phase_ns;
};

// The causes of the gaps at or above a threshold, most time first.
struct CauseTable {
    std::uint64_t threshold_ns = 0;
    std::uint64_t gaps = 0;
    std::uint64_t lost_ns = 0;
    std::vector<CauseLine> causes;
    // Traced: the share of the lost time outside the (guest) kernel, from
    // the gaps with no event alone up to those and the uncovered time.
    std::optional<double> outside_low;
    std::optional<double> outside_high;
};

// The parts of the late wake-ups' split, in its order, by the ids the
// reports give them.
inline constexpr std::array<std::string_view, 7> kWakeupPartIds{
    "timer_delay", "own_timer", "leaving_idle", "run_queue", "interrupts", "return", "outside"};

// One stretch of the late wake-ups' split, with its share of their latency.
struct WakeupPart {
    std::string_view id;  // "timer_delay", "own_timer", "leaving_idle", "run_queue", "interrupts",
                          // "return", "outside"
    std::string name;     // as the console shows it
    std::uint64_t ns = 0;
    double share = 0.0;
    std::string detail;  // what ran instead, which interrupts
};

struct Causes {
    Evidence method = Evidence::counted;  // traced, or counted
    std::string not_traced;               // why not, when counted
    // Of the events, the share the kernel lost: attribution is that partial.
    std::optional<double> lost_share;
    std::vector<CauseTable> gaps;        // gaps of 1 µs or more, then of 10 µs or more
    std::vector<AttributedGap> largest;  // traced: the ten largest gaps
    std::optional<TickCost> tick;        // traced: the timer tick's own cost
    std::uint64_t late_wakeups = 0;      // traced: later than 10 µs
    std::uint64_t late_lost_ns = 0;
    std::vector<WakeupPart> wakeup_parts;  // traced: their split, in order
    std::vector<AttributedWakeup> latest;  // traced: the ten latest, with their windows
    // Counted: the wake-up timer expiries that were tickprobe's own, left
    // out of the wake-up phase's interrupts.
    std::uint64_t own_timer_expiries = 0;
};

// The gap tables' thresholds: every gap of 1 µs or more, and the long ones
// of 10 µs or more, which the reasons and hints name.
inline constexpr std::uint64_t kAllGapsNs = 1'000;
inline constexpr std::uint64_t kLongGapsNs = 10'000;

// The counted run-queue wait's name, which is its key too.
inline constexpr std::string_view kRunQueueWaitName = "run-queue wait (another task ran)";

// A run-queue wait holds each switch's own cost: the switches there and
// back, and under a hypervisor the exits they bring, up to about 10 µs a
// switch. Where the waits average 10 times that, the cost is at most a
// tenth of the wait, so the wait stands for the other tasks' time within
// 10 points of the gaps; shorter waits may be mostly that cost, so they are
// given no share of the gaps, only their time in the whole phase.
inline constexpr std::uint64_t kShortestSharedWaitNs = 100'000;
bool waits_are_short(std::uint64_t wait_ns, std::uint64_t switches);

// The gaps a counted table is drawn from: of 1 µs or more, and of 10 µs or more.
struct GapTotals {
    std::uint64_t gaps = 0;
    std::uint64_t lost_ns = 0;
    std::uint64_t long_gaps = 0;
    std::uint64_t long_ns = 0;
};

// A counter's part of the gaps of 10 µs or more.
struct LongGapsPart {
    std::uint64_t ns = 0;
    bool held = false;  // the shorter gaps could not hold more: a bound, not a share
};

// Of a counter's `ns` in the gaps of 1 µs or more, its part in the gaps of
// 10 µs or more, the pause (in both) left out: its share of their lost time,
// as the counters cannot split it by the gaps' length; or, where each of
// its events took a gap of its own (`one_gap_events`, a switch away from
// the thread), at least what the shorter gaps cannot hold, if that is more.
LongGapsPart long_gaps_part(std::uint64_t ns, const GapTotals& totals, std::uint64_t pause_ns,
                            std::optional<std::uint64_t> one_gap_events);

// The table of the gaps at or above `threshold_ns`; nullptr where the run
// has none.
const CauseTable* gap_table(const Causes& causes, std::uint64_t threshold_ns);

// The evidence as the outputs write it: "traced", "counted", "inferred".
std::string_view evidence_name(Evidence evidence);
// The evidence a report names, or none for a name it has no evidence of.
std::optional<Evidence> evidence_named(std::string_view name);
std::string_view kind_name(CauseKind kind);
// The kind a report names, or none for a name it has no kind of.
std::optional<CauseKind> kind_named(std::string_view name);

// The causes of a CPU's gaps and late wake-ups, from its traced events or,
// untraced, its counters; time outside the kernel named for the host.
Causes summarize_causes(const RunFacts& facts, const CpuMeasurement& measured);

// What time outside the kernel is called on this host: "hypervisor (KVM)",
// or "firmware or SMI" on bare metal.
std::string outside_name(const HostFacts& host);

// Each cause of a table that took time, weighed by its share of the lost
// time with the uncovered time inside the gaps it owns (the cost its
// handling brings, which the uncovered line then lacks), largest first,
// ties in the table's order.
std::vector<std::pair<double, const CauseLine*>> cause_weights(const CauseTable& table);

// The largest cause of the gaps at or above 10 µs by that weight, where one
// took time: a task or an interrupt whose gaps hold most of the uncovered
// time is the main cause, not the uncovered time.
const CauseLine* main_gap_line(const Causes& causes);

// That main cause as the CPU tables name it, with its evidence:
// "hypervisor (KVM) (traced)"; "-" where none took time.
std::string main_gap_name(const Causes& causes);

// What a cause's row says beside its own detail: for one that owns
// uncovered time, "with the uncovered time inside its gaps, which its
// handling costs: 78.0% of the time lost, of which 50.8% uncovered"; for
// the uncovered line, the part of it that such causes own.
std::string owned_words(const CauseLine& line, const CauseTable& table);

// A cause's detail as its row shows it: its own, then owned_words.
std::string row_detail(const CauseLine& line, const CauseTable& table);

// A cause's time as its row shows it: its time in the gaps, else its time
// in the whole phase ("136 ms in the phase"), else "time unknown".
std::string row_time(const CauseLine& line);
// Whether that largest cause is time outside the kernel.
bool outside_dominates(const Causes& causes);

}  // namespace tickprobe
