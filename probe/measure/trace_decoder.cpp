#include "probe/measure/trace_decoder.hpp"

#include "common/system_io.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "probe/measure/tracefs_header.hpp"

extern "C" {
#include <traceevent/event-parse.h>
#include <traceevent/kbuffer.h>
}

namespace tickprobe {

namespace {

// The kernel's softirq vectors, in their order.
constexpr std::array<std::string_view, 10> kSoftirqs{
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU"};

// The x86 vectors' events under the names /proc/interrupts gives them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kVectors{{
    {"local_timer", "LOC"},
    {"reschedule", "RES"},
    {"call_function", "CAL"},
    {"call_function_single", "CAL"},
    {"irq_work", "IWI"},
    {"thermal_apic", "TRM"},
    {"threshold_apic", "THR"},
    {"deferred_error_apic", "DFR"},
    {"x86_platform_ipi", "PLT"},
    {"error_apic", "ERR"},
    {"spurious_apic", "SPU"},
}};

// A vector that is not in the table keeps the event's own name, so a new kernel's vectors still
// show up. Both kinds of function call become "CAL" and so share one name.
std::string vector_name(std::string_view event) {
    for (const auto& [name, abbreviation] : kVectors) {
        if (name == event) return std::string(abbreviation);
    }
    return std::string(event);
}

// An address as /proc/kallsyms writes it: sixteen lower-case hex digits.
std::string hex_digits(std::uint64_t address) {
    // Sixteen digits and the closing NUL; 0xffff becomes "000000000000ffff".
    std::array<char, 17> text{};
    std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(address));
    return text.data();
}

bool ends_with(std::string_view text, std::string_view end) {
    // The size is compared first, as the subtraction would wrap around for a text shorter than the
    // ending.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A NUL-padded char array inside a record.
std::string_view fixed_string(const void* data, const tep_format_field* field) {
    const char* text = static_cast<const char*>(data) + field->offset;
    // Bounded by the field's size, since a text that fills its array has no NUL. The view points
    // into the record and lives no longer than the sub-buffer's bytes.
    return {text, ::strnlen(text, static_cast<std::size_t>(field->size))};
}

}  // namespace

const std::vector<TracedSystem>& traced_systems() {
    static const std::vector<TracedSystem> systems{
        {"irq", {"irq_handler_entry", "irq_handler_exit", "softirq_entry", "softirq_exit"}},
        {"irq_vectors", {}},
        {"timer", {"hrtimer_expire_entry", "hrtimer_expire_exit"}},
        {"sched", {"sched_switch", "sched_wakeup", "sched_migrate_task"}},
        {"nmi", {"nmi_handler"}},
        {"workqueue", {"workqueue_execute_start"}},
    };
    return systems;
}

void TraceDecoder::Tep::operator()(tep_handle* tep) const { tep_free(tep); }
void TraceDecoder::Kbuffer::operator()(kbuffer* kbuf) const { kbuffer_free(kbuf); }

// tep_ is declared before kbuf_, so the handle has been moved in by the time the kbuffer is made
// from it, and it is freed after the kbuffer. The parameter is already empty then, hence
// tep_.get().
TraceDecoder::TraceDecoder(std::unique_ptr<tep_handle, Tep> tep, SymbolResolver resolve)
    : tep_(std::move(tep)), kbuf_(tep_kbuffer(tep_.get())), resolve_(std::move(resolve)) {}

std::expected<TraceDecoder, common::Error> TraceDecoder::from_formats(
    std::string_view header_page, const std::vector<EventFormat>& formats, SymbolResolver resolve) {
    std::unique_ptr<tep_handle, Tep> tep(tep_alloc());
    if (!tep) {
        return std::unexpected(common::Error{"cannot allocate an event parser", ENOMEM});
    }
    // The handle has to be configured in full, header page included, before the constructor
    // derives the kbuffer from it.
    tep_set_long_size(tep.get(), sizeof(long));
    // Records and host are both declared little-endian, so numbers are read without swapping
    // bytes.
    tep_set_file_bigendian(tep.get(), TEP_LITTLE_ENDIAN);
    tep_set_local_bigendian(tep.get(), TEP_LITTLE_ENDIAN);
    tep_set_page_size(tep.get(), static_cast<int>(::sysconf(_SC_PAGESIZE)));
    // A copy, as the parser takes a pointer to non-const characters.
    std::string header(header_page);
    if (tep_parse_header_page(tep.get(), header.data(), header.size(), sizeof(long)) != 0) {
        return std::unexpected(common::Error{"cannot parse the trace header page", 0});
    }
    for (const EventFormat& format : formats) {
        // One format that does not parse fails the whole decoder, whereas an event whose format is
        // absent is merely left without a handler.
        if (tep_parse_event(tep.get(), format.text.data(), format.text.size(),
                            format.system.c_str()) != 0) {
            return std::unexpected(
                common::Error{"cannot parse an event format of " + format.system, 0});
        }
    }
    TraceDecoder decoder(std::move(tep), std::move(resolve));
    // The handlers keep pointers to fields owned by the tep handle. The handle stays where it is
    // on the heap when the decoder is moved, so they remain valid in the returned object.
    decoder.prepare();
    return decoder;
}

std::expected<TraceDecoder, common::Error> TraceDecoder::from_tracing_dir(const std::string& dir,
                                                                          SymbolResolver resolve) {
    // The formats of the traced events alone: libtracefs's loader of local
    // events would also read every kernel symbol, tens of MiB.
    const auto read = [](const std::filesystem::path& path) {
        return common::system_io::read_text_file(path.string()).value_or("");
    };
    const std::filesystem::path events = std::filesystem::path(dir) / "events";
    const std::string header = read(events / "header_page");
    if (header.empty()) {
        return std::unexpected(
            common::Error{"cannot read " + (events / "header_page").string(), errno});
    }
    std::vector<EventFormat> formats;
    for (const TracedSystem& system : traced_systems()) {
        const std::filesystem::path system_dir = events / system.system;
        std::vector<std::string> names(system.events.begin(), system.events.end());
        if (names.empty()) {
            // Every event of the system; its files (enable, filter) have no format.
            names = common::system_io::directory_names(system_dir.string());
        }
        formats.reserve(formats.size() + names.size());
        for (const std::string& name : names) {
            std::string text = read(system_dir / name / "format");
            if (!text.empty()) formats.push_back({std::string(system.system), std::move(text)});
        }
    }
    return from_formats(header, formats, std::move(resolve));
}

// Finds the handler and the fields of each traced event the kernel has.
void TraceDecoder::prepare() {
    using Type = Handler::Type;
    const auto add = [&](std::string_view system, std::string_view event, Type type,
                         const char* first, const char* second, std::string vector = {}) {
        tep_event* found = tep_find_event_by_name(tep_.get(), std::string(system).c_str(),
                                                  std::string(event).c_str());
        if (found == nullptr) return;
        Handler handler{type, std::string(system) + ":" + std::string(event), nullptr, nullptr,
                        std::move(vector)};
        handler.first = first != nullptr ? tep_find_field(found, first) : nullptr;
        handler.second = second != nullptr ? tep_find_field(found, second) : nullptr;
        if ((first != nullptr && handler.first == nullptr) ||
            (second != nullptr && handler.second == nullptr)) {
            return;  // a layout this decoder cannot read: the event is not used
        }
        handlers_.emplace(found->id, std::move(handler));
    };
    add("irq", "irq_handler_entry", Type::irq_entry, "irq", "name");
    add("irq", "irq_handler_exit", Type::irq_exit, "irq", nullptr);
    add("irq", "softirq_entry", Type::softirq_entry, "vec", nullptr);
    add("irq", "softirq_exit", Type::softirq_exit, "vec", nullptr);
    add("timer", "hrtimer_expire_entry", Type::timer_entry, "hrtimer", "function");
    add("timer", "hrtimer_expire_exit", Type::timer_exit, "hrtimer", nullptr);
    add("sched", "sched_switch", Type::switch_to, "next_pid", "next_comm");
    add("sched", "sched_wakeup", Type::wakeup, "pid", nullptr);
    add("sched", "sched_migrate_task", Type::migrate, "pid", "dest_cpu");
    add("nmi", "nmi_handler", Type::nmi, "delta_ns", nullptr);
    add("workqueue", "workqueue_execute_start", Type::work, "function", nullptr);
    const int count = tep_get_events_count(tep_.get());
    tep_event** events = tep_list_events(tep_.get(), TEP_EVENT_SORT_ID);
    for (int i = 0; events != nullptr && i < count; ++i) {
        const std::string_view system = events[i]->system;
        const std::string_view name = events[i]->name;
        if (system != "irq_vectors") continue;
        if (ends_with(name, "_entry")) {
            add(system, name, Type::vector_entry, nullptr, nullptr,
                vector_name(name.substr(0, name.size() - 6)));
        } else if (ends_with(name, "_exit")) {
            add(system, name, Type::vector_exit, nullptr, nullptr,
                vector_name(name.substr(0, name.size() - 5)));
        }
    }
}

int TraceDecoder::subbuffer_size() const { return tep_get_sub_buffer_size(tep_.get()); }

std::vector<std::string> TraceDecoder::known_events() const {
    std::vector<std::string> names;
    names.reserve(handlers_.size());
    for (const auto& [id, handler] : handlers_) names.push_back(handler.name);
    // The handlers lie in a hash map, whose order is arbitrary; sorting makes the list repeatable.
    std::ranges::sort(names);
    return names;
}

void TraceDecoder::irq_event(const Handler& handler, const void* data, unsigned long long irq,
                             NameTable& names, TraceEvent& event) {
    if (handler.type != Handler::Type::irq_entry) {
        event.kind = EventKind::leave;
        const auto found = irq_names_.find(irq);
        event.name =
            found != irq_names_.end() ? found->second : names.id("irq " + std::to_string(irq));
        return;
    }
    // The name is a __data_loc string: its offset and length in one number.
    std::string name = "irq " + std::to_string(irq);
    unsigned long long location = 0;
    void* record = const_cast<void*>(data);  // libtraceevent reads through non-const pointers
    if (tep_read_number_field(const_cast<tep_format_field*>(handler.second), record, &location) ==
        0) {
        const auto offset = static_cast<std::size_t>(location & 0xffffU);
        const auto length = static_cast<std::size_t>(location >> 16U);
        const char* text = static_cast<const char*>(data) + offset;
        const std::string_view device{text, ::strnlen(text, length)};
        if (!device.empty()) name += " " + common::printable(device);
    }
    const std::uint32_t id = names.id(name);
    irq_names_[irq] = id;
    event.name = id;
}

bool TraceDecoder::timer_entry_event(const Handler& handler, const void* data,
                                     unsigned long long timer, NameTable& names,
                                     TraceEvent& event) {
    unsigned long long function = 0;
    void* record = const_cast<void*>(data);  // libtraceevent reads through non-const pointers
    if (tep_read_number_field(const_cast<tep_format_field*>(handler.second), record, &function) !=
        0) {
        return false;
    }
    timer_names_[timer] = function_name("hrtimer ", function, names, timer_functions_);
    event.name = timer_names_[timer];
    return true;
}

std::uint32_t TraceDecoder::function_name(std::string_view prefix, unsigned long long function,
                                          NameTable& names,
                                          std::unordered_map<std::uint64_t, std::uint32_t>& known) {
    auto found = known.find(function);
    if (found == known.end()) {
        const std::string symbol = resolve_ ? resolve_(function) : std::string();
        const std::string name =
            std::string(prefix) + (symbol.empty() ? "0x" + hex_digits(function) : symbol);
        found = known.emplace(function, names.id(name)).first;
    }
    return found->second;
}

bool TraceDecoder::handle(const Handler& handler, const void* data, std::uint64_t ts, int cpu,
                          NameTable& names, TraceEvent& event) {
    using Type = Handler::Type;
    unsigned long long first = 0;
    unsigned long long second = 0;
    void* record = const_cast<void*>(data);  // libtraceevent reads through non-const pointers
    if (handler.first != nullptr &&
        tep_read_number_field(const_cast<tep_format_field*>(handler.first), record, &first) != 0) {
        return false;
    }
    event = {ts, cpu, EventKind::enter, 0, 0, 0};
    switch (handler.type) {
        case Type::irq_entry:
        case Type::irq_exit: irq_event(handler, data, first, names, event); return true;
        case Type::softirq_entry:
        case Type::softirq_exit:
            event.kind = handler.type == Type::softirq_entry ? EventKind::enter : EventKind::leave;
            event.name =
                names.id("softirq " + (first < kSoftirqs.size() ? std::string(kSoftirqs[first])
                                                                : std::to_string(first)));
            return true;
        case Type::vector_entry:
        case Type::vector_exit:
            event.kind = handler.type == Type::vector_entry ? EventKind::enter : EventKind::leave;
            event.name = names.id(handler.vector);
            return true;
        case Type::timer_entry: return timer_entry_event(handler, data, first, names, event);
        case Type::timer_exit: {
            event.kind = EventKind::leave;
            const auto found = timer_names_.find(first);
            if (found == timer_names_.end()) return false;  // its entry was not seen
            event.name = found->second;
            timer_names_.erase(found);
            return true;
        }
        case Type::switch_to: {
            event.kind = EventKind::switch_to;
            event.pid = static_cast<int>(first);
            const std::string_view comm = fixed_string(data, handler.second);
            event.name = names.id(common::printable(comm));
            return true;
        }
        case Type::wakeup:
            event.kind = EventKind::wakeup;
            event.pid = static_cast<int>(first);
            return true;
        case Type::migrate:
            if (tep_read_number_field(const_cast<tep_format_field*>(handler.second), record,
                                      &second) != 0) {
                return false;
            }
            event.kind = EventKind::migrate;
            event.pid = static_cast<int>(first);
            event.duration_ns = second;  // the CPU it went to
            return true;
        case Type::nmi:
            event.kind = EventKind::nmi;
            event.name = names.id("NMI");
            event.duration_ns = first;
            return true;
        case Type::work:
            event.kind = EventKind::work;
            event.name = function_name("work ", first, names, work_functions_);
            return true;
    }
    return false;
}

std::uint64_t TraceDecoder::decode(std::span<std::byte> subbuffer, int cpu, NameTable& names,
                                   std::vector<TraceEvent>& out) {
    kbuffer* kbuf = kbuf_.get();
    // A sub-buffer that cannot be loaded adds no events and reports no loss.
    if (kbuf == nullptr || subbuffer.empty() ||
        kbuffer_load_subbuffer(kbuf, subbuffer.data()) != 0) {
        return 0;
    }
    // Asked before the walk, as the library reports a loss only while it stands at the
    // sub-buffer's first event.
    const int missed = kbuffer_missed_events(kbuf);
    unsigned long long ts = 0;
    for (void* data = kbuffer_read_event(kbuf, &ts); data != nullptr;
         data = kbuffer_next_event(kbuf, &ts)) {
        // libtraceevent finds an event's id and pid through a record, so the kbuffer's pointer is
        // wrapped in one; nothing is copied.
        tep_record record{};
        record.ts = ts;
        record.data = data;
        record.size = kbuffer_event_size(kbuf);
        record.cpu = cpu;
        const auto found = handlers_.find(tep_data_type(tep_.get(), &record));
        // Events without a handler, such as those whose layout prepare() turned down, are passed
        // over.
        if (found == handlers_.end()) continue;
        TraceEvent event;
        if (handle(found->second, data, ts, cpu, names, event)) {
            // For interrupts and NMIs the pid is that of the task they interrupted, from the
            // record's common fields. The scheduler events keep the pid that handle() read, since
            // their common pid is the task that was running, not the one switched to, woken or
            // moved.
            event.pid = event.kind == EventKind::enter || event.kind == EventKind::leave ||
                                event.kind == EventKind::nmi
                            ? tep_data_pid(tep_.get(), &record)
                            : event.pid;
            out.push_back(event);
        }
    }
    // A negative count means that events were lost but not how many.
    return missed < 0 ? 1 : static_cast<std::uint64_t>(missed);
}

SymbolResolver kallsyms_resolver() {
    return [](std::uint64_t address) -> std::string {
        // Line by line: the file is tens of MiB on a large kernel.
        std::ifstream kallsyms("/proc/kallsyms");
        // Sixteen digits and a space, 17 characters. A line reads "ffffffff81000000 T name", so
        // the type letter and its space take two more and the name starts at 19. The match is
        // exact: an address inside a function finds nothing.
        const std::string wanted = hex_digits(address) + " ";
        for (std::string line; std::getline(kallsyms, line);) {
            if (line.starts_with(wanted) && line.size() > wanted.size() + 2) {
                std::string_view name = std::string_view(line).substr(wanted.size() + 2);
                // A module's symbol is followed by a tab and the module in brackets, which is cut
                // off; without one, the whole rest is the name.
                name = name.substr(0, name.find_first_of(" \t"));
                return common::printable(name);
            }
        }
        // Also reached when the file cannot be opened, or when the kernel hides addresses from
        // this process by writing zeros. The decoder then falls back to the hex address.
        return {};
    };
}

}  // namespace tickprobe
