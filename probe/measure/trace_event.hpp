// One kernel event on a CPU, as the attribution reads it: the decoder turns
// the kernel's records into these, and tests write them by hand. Names are
// kept once in a table and referred to by index, so that an event stays a
// few words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tickprobe {

enum class EventKind : std::uint8_t {
    enter,      // an interrupt, softirq or timer expiry begins: `name` is the source
    leave,      // the source `name` ends
    nmi,        // an NMI of `duration_ns`, reported when it ended at `time_ns`
    switch_to,  // task `pid`, of command name `name`, now runs on the CPU
    wakeup,     // task `pid` was woken
    migrate,    // task `pid` moved to CPU `duration_ns`
    work,       // the kernel worker running now begins work item `name`, its function
};

struct TraceEvent {
    std::uint64_t time_ns = 0;  // CLOCK_MONOTONIC, as the measurements read it
    int cpu = 0;
    EventKind kind = EventKind::enter;
    int pid = 0;
    std::uint32_t name = 0;  // into the NameTable
    std::uint64_t duration_ns = 0;
};

// Interned names: "LOC", "irq 24 virtio0-input", "softirq NET_RX",
// "hrtimer tick_nohz_handler", a task's command name "kworker/3:1". Each
// name has a key that holds from run to run, the name itself unless given.
class NameTable {
public:
    std::uint32_t id(std::string_view name) { return id(name, name); }
    std::uint32_t id(std::string_view name, std::string_view key) {
        const auto found = index_.find(std::string(name));
        if (found != index_.end()) {
            return found->second;
        }
        const auto next = static_cast<std::uint32_t>(names_.size());
        names_.emplace_back(name);
        keys_.emplace_back(key);
        index_.emplace(names_.back(), next);
        return next;
    }
    [[nodiscard]] const std::string& name(std::uint32_t id) const { return names_.at(id); }
    [[nodiscard]] const std::string& key(std::uint32_t id) const { return keys_.at(id); }

private:
    std::vector<std::string> names_;
    std::vector<std::string> keys_;
    std::unordered_map<std::string, std::uint32_t> index_;
};

}  // namespace tickprobe
