// The version of the JSON report's schema, which its writer stamps and its
// readers (compare, render) check, and the first version of each layout
// they read apart.
#pragma once

namespace tickprobe {

inline constexpr int kJsonSchemaVersion = 13;

// The host's hypervisor and load, the requested duration, interrupted, and
// the gaps' stability interval.
inline constexpr int kRunFactsVersion = 2;
// The causes of the long gaps.
inline constexpr int kCausesVersion = 3;
// Each CPU in `cpus`, where the report itself was the one CPU before.
inline constexpr int kCpusVersion = 4;
// Each phase's stretches, and each cause's key without ids; a counted
// cause that no counter sees has a null share.
inline constexpr int kStretchesVersion = 5;
// The CPU shown in detail (`detail_cpu`).
inline constexpr int kDetailCpuVersion = 6;
// How many times the run was stopped and continued (`paused`).
inline constexpr int kPausedVersion = 7;
// The runs of --repeat, each kept apart in `runs`.
inline constexpr int kRepeatedRunsVersion = 10;
// A counted cause's time bounded by its table, the whole phase's in `phase_ns`.
inline constexpr int kBoundedCountsVersion = 11;
// The wake-ups' interval and policy once, as the run's `wakeup_setup`, not
// in each CPU's wake-ups.
inline constexpr int kRunWakeupSetupVersion = 13;

// The oldest report that `render` draws: 6 keeps the timelines and heatmaps
// the page shows. Every version from 1 is read for `compare`.
inline constexpr int kOldestDrawnVersion = 6;

}  // namespace tickprobe
