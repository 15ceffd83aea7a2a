// The version of the JSON report's schema, which its writer stamps and its
// readers (compare, render) check.
#pragma once

namespace tickprobe {

inline constexpr int kJsonSchemaVersion = 8;

}  // namespace tickprobe
