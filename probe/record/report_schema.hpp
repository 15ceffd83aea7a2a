// The version of the JSON report's schema, which its writer stamps and its
// readers (compare, render) check.
#pragma once

namespace tickprobe {

inline constexpr int kJsonSchemaVersion = 12;

// The oldest report that `render` draws: 6 keeps the timelines and heatmaps
// the page shows. Every version from 1 is read for `compare`.
inline constexpr int kOldestDrawnVersion = 6;

}  // namespace tickprobe
