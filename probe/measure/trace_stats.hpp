// The trace buffer's size and what its statistics say was lost.
#pragma once

#include <cstdint>
#include <string_view>

namespace tickprobe {

// The per-CPU buffer for the event rate that a wake-up interval brings, in
// KiB: half a second of events, from 256 KiB to 8 MiB.
std::uint64_t trace_buffer_kib(std::uint64_t interval_us);

// The lost events in a per_cpu/cpuN/stats file: its overrun and dropped events.
std::uint64_t parse_lost_events(std::string_view stats);

}  // namespace tickprobe
