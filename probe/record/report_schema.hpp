// The version of the JSON report's schema, which its writer stamps and its
// readers (compare, render) check.
#pragma once

namespace tickprobe {

inline constexpr int kJsonSchemaVersion = 13;

// The first version that writes the wake-ups' interval and policy once, as
// the run's `wakeup_setup`, not in each CPU's wake-ups.
inline constexpr int kRunWakeupSetupVersion = 13;

// The oldest report that `render` draws: 6 keeps the timelines and heatmaps
// the page shows. Every version from 1 is read for `compare`.
inline constexpr int kOldestDrawnVersion = 6;

}  // namespace tickprobe
