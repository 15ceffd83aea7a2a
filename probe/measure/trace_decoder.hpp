// Decoding the kernel's raw trace pages into TraceEvents, through
// libtraceevent: the formats come from the kernel (or, in tests, from its
// recorded format files), never from assumptions about the layout.
#pragma once

#include "common/error.hpp"
#include "probe/measure/trace_event.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct tep_handle;
struct tep_event;
struct tep_format_field;
struct kbuffer;

namespace tickprobe {

// The events that attribution reads, by system; a system's events that are
// not named are taken whole ("irq_vectors": every vector's entry and exit).
struct TracedSystem {
    std::string_view system;
    std::vector<std::string_view> events;  // empty: all of them
};
const std::vector<TracedSystem>& traced_systems();

// An event format as the kernel writes it in events/SYSTEM/EVENT/format.
struct EventFormat {
    std::string system;
    std::string text;
};

// Resolves a kernel address to its symbol ("tick_nohz_handler"), or empty.
using SymbolResolver = std::function<std::string(std::uint64_t)>;

class TraceDecoder {
public:
    // From the kernel's header_page and event formats.
    [[nodiscard]] static std::expected<TraceDecoder, common::Error> from_formats(
        std::string_view header_page, const std::vector<EventFormat>& formats,
        SymbolResolver resolve);
    // From the formats of the tracing directory `dir`.
    [[nodiscard]] static std::expected<TraceDecoder, common::Error> from_tracing_dir(
        const std::string& dir, SymbolResolver resolve);

    // The size of the kernel's sub-buffers, which reads return one at a time.
    [[nodiscard]] int subbuffer_size() const;

    // Appends the events of one raw sub-buffer of `cpu` to `out`, in their
    // order; returns the events the kernel lost before it (an unknown
    // number counts as one).
    // The bytes are read in place.
    std::uint64_t decode(std::span<std::byte> subbuffer, int cpu, NameTable& names,
                         std::vector<TraceEvent>& out);

    // The names of the traced events the kernel has, "irq:softirq_entry".
    [[nodiscard]] std::vector<std::string> known_events() const;

private:
    struct Handler {
        enum class Type : std::uint8_t {
            irq_entry,
            irq_exit,
            softirq_entry,
            softirq_exit,
            vector_entry,
            vector_exit,
            timer_entry,
            timer_exit,
            switch_to,
            wakeup,
            migrate,
            nmi,
            work,
        };
        Type type;
        std::string name;  // "irq:softirq_entry"
        const tep_format_field* first = nullptr;
        const tep_format_field* second = nullptr;
        std::string vector;  // a vector's name, "LOC"
    };

    struct Tep {
        void operator()(tep_handle* tep) const;
    };
    struct Kbuffer {
        void operator()(kbuffer* kbuf) const;
    };
    TraceDecoder(std::unique_ptr<tep_handle, Tep> tep, SymbolResolver resolve);
    void prepare();
    bool handle(const Handler& handler, const void* data, std::uint64_t ts, int cpu,
                NameTable& names, TraceEvent& event);
    // An interrupt's entry, named with its device, or its exit; `irq` is its number.
    void irq_event(const Handler& handler, const void* data, unsigned long long irq,
                   NameTable& names, TraceEvent& event);
    // A timer's expiry, named for its function; false where its field cannot be read.
    bool timer_entry_event(const Handler& handler, const void* data, unsigned long long timer,
                           NameTable& names, TraceEvent& event);
    // "PREFIX symbol" (or its address in hex) of `function`, named once in `known`.
    std::uint32_t function_name(std::string_view prefix, unsigned long long function,
                                NameTable& names,
                                std::unordered_map<std::uint64_t, std::uint32_t>& known);

    std::unique_ptr<tep_handle, Tep> tep_;
    std::unique_ptr<kbuffer, Kbuffer> kbuf_;
    SymbolResolver resolve_;
    std::unordered_map<int, Handler> handlers_;  // by event id
    std::unordered_map<std::uint64_t, std::uint32_t> irq_names_;
    std::unordered_map<std::uint64_t, std::uint32_t> timer_names_;  // by hrtimer, as it began
    // Functions by address, an hrtimer's and a work item's, each named once.
    std::unordered_map<std::uint64_t, std::uint32_t> timer_functions_;
    std::unordered_map<std::uint64_t, std::uint32_t> work_functions_;
};

// A kernel symbol from /proc/kallsyms; each address is looked up once.
SymbolResolver kallsyms_resolver();

}  // namespace tickprobe
