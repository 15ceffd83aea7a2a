#include "probe/measure/tracing.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"
#include "probe/measure/clock_read.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"
#include "probe/measure/task_names.hpp"
#include "probe/measure/trace_decoder.hpp"
#include "probe/measure/trace_instances.hpp"
#include "probe/measure/trace_stats.hpp"
#include "probe/measure/tracefs_header.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tickprobe {

namespace {

constexpr auto kReadEvery = std::chrono::milliseconds(20);  // on CPUs of the reader's own
constexpr std::string_view kReaderName = "tp-trace";
constexpr std::string_view kProgressName = "tp-progress";

// What a forced exit (the second stop signal) removes at once: the open
// trace file and the instance's directory. Written before the reader
// starts, read in the signal handler.
constexpr std::size_t kMostCpus = 4096;
struct ForcedExit {
    std::array<char, 4096> dir{};
    std::array<std::atomic<int>, kMostCpus> fds{};
    std::atomic<std::size_t> open{0};
    std::atomic<bool> armed{false};
};
ForcedExit g_forced_exit;

// Closes every descriptor of a file inside `dir`, as /proc/self/fd names
// them: those a library opened in the instance too, which would keep it
// from being removed. Async-signal-safe: readlink(2) and close(2) alone.
void close_files_in(const char* dir) noexcept {
    std::size_t length = 0;
    while (dir[length] != '\0') ++length;
    constexpr int kMostFds = 4096;
    for (int fd = 3; fd < kMostFds; ++fd) {
        char link[32] = "/proc/self/fd/";
        std::size_t at = 14;
        char digits[12];
        std::size_t n = 0;
        for (int v = fd; v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
        while (n > 0) link[at++] = digits[--n];
        link[at] = '\0';
        char target[4096];
        const ssize_t got = ::readlink(link, target, sizeof target);
        if (got < 0 || static_cast<std::size_t>(got) <= length) continue;
        bool inside = target[length] == '/';
        for (std::size_t i = 0; inside && i < length; ++i) inside = target[i] == dir[i];
        if (inside) ::close(fd);
    }
}

// Async-signal-safe: close(2), readlink(2) and rmdir(2) alone.
void remove_instance_at_once() noexcept {
    if (!g_forced_exit.armed.load()) return;
    for (std::size_t i = 0; i < g_forced_exit.open.load(); ++i) {
        const int fd = g_forced_exit.fds[i].exchange(-1);
        if (fd >= 0) ::close(fd);
    }
    close_files_in(g_forced_exit.dir.data());
    ::rmdir(g_forced_exit.dir.data());
}

std::string thread_role(std::string_view comm) {
    if (comm == kProgressName) return "tickprobe's own progress output";
    if (comm == kReaderName) return "tickprobe's own trace reader";
    return "tickprobe's own other threads";
}

// Room for reading the events' formats, with their strings and tables.
constexpr std::size_t kFormatsRoom = std::size_t{32} << 20U;

// Whether `bytes` of address space can still be mapped: a reservation that
// takes no memory, released at once.
bool address_space_left(std::size_t bytes) {
    void* reserved =
        ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return false;
    ::munmap(reserved, bytes);
    return true;
}

// Enables the traced events in `instance`; how many could be.
int enable_events(tracefs_instance* instance) {
    int enabled = 0;
    for (const TracedSystem& system : traced_systems()) {
        const std::string name(system.system);
        if (system.events.empty()) {
            enabled += tracefs_event_enable(instance, name.c_str(), nullptr) == 0 ? 1 : 0;
        }
        for (const std::string_view event : system.events) {
            enabled += tracefs_event_enable(instance, name.c_str(), std::string(event).c_str()) == 0
                           ? 1
                           : 0;
        }
    }
    return enabled;
}

}  // namespace

// One measured CPU: its raw pages, its windows and its attribution.
struct TracedCpu {
    int cpu = 0;
    int thread = 0;
    tracefs_cpu* reader = nullptr;
    std::unique_ptr<Attribution> attribution;
    std::unique_ptr<WindowQueue> queue = std::make_unique<WindowQueue>();
    std::vector<TraceEvent> events;
    std::vector<Window> windows;
    std::vector<int> known_threads;
    std::uint64_t lost_events = 0;
};

struct TraceSession::State {
    tracefs_instance* instance = nullptr;
    std::string tracing_dir;  // the tracefs mount
    std::string dir;          // the instance's
    std::vector<std::byte> page;
    std::unique_ptr<TraceDecoder> decoder;
    NameTable names;
    std::vector<TracedCpu> cpus;
    TraceFacts facts;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool removed = false;
    std::chrono::milliseconds read_every = kReadEvery;
    PinnedThread thread_of_reader;

    // The measured CPUs, the buffer and the mount, with the surely dead
    // instances of earlier runs removed.
    void prepare(const TracingAccess& access, const std::vector<int>& measured,
                 const std::vector<int>& threads, std::uint64_t buffer_kib,
                 std::uint64_t pid_namespace);
    // Opens each measured CPU's raw pages and its attribution; the error
    // names the file that failed.
    std::expected<void, common::Error> open_readers(std::uint64_t slice_ns);
    // Starts the reader on `helper_cpus`, every read_every.
    std::expected<void, common::Error> start_reader(const std::vector<int>& helper_cpus,
                                                    const std::vector<int>& measured);
    void read_pages(TracedCpu& traced);
    static void find_own_threads(TracedCpu& traced);
    void step(bool last);
    void remove();
};

void TraceSession::State::prepare(const TracingAccess& access, const std::vector<int>& measured,
                                  const std::vector<int>& threads, std::uint64_t buffer_kib,
                                  std::uint64_t pid_namespace) {
    for (std::size_t i = 0; i < measured.size(); ++i) {
        cpus.push_back(TracedCpu{});
        cpus.back().cpu = measured[i];
        cpus.back().thread = threads[i];
    }
    facts.buffer_kib = buffer_kib;
    facts.buffer_cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_CONF));
    facts.private_mount = access.private_mount;
    tracing_dir = access.dir.value_or("");
    Leftovers leftovers = remove_dead_leftovers(tracing_dir, pid_namespace);
    facts.removed_leftovers = leftovers.removed;
    facts.foreign_instances = std::move(leftovers.foreign);
}

std::expected<void, common::Error> TraceSession::State::start_reader(
    const std::vector<int>& helper_cpus, const std::vector<int>& measured) {
    read_every = helper_period(helper_cpus, measured, kReadEvery);
    thread_of_reader = PinnedThread(helper_cpus, [this] {
        ::pthread_setname_np(::pthread_self(), std::string(kReaderName).c_str());
        std::unique_lock lock(mutex);
        while (!stopping) {
            wake.wait_for(lock, read_every, [this] { return stopping; });
            lock.unlock();
            step(false);
            lock.lock();
        }
    });
    if (thread_of_reader.error() != 0) {
        return std::unexpected(
            common::Error{"cannot start the trace reader", thread_of_reader.error()});
    }
    return {};
}

std::expected<void, common::Error> TraceSession::State::open_readers(std::uint64_t slice_ns) {
    const std::uint64_t origin_ns = monotonic_ns();  // of the slices of the causes' time
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        TracedCpu& traced = cpus[i];
        const std::string raw =
            dir + "/per_cpu/cpu" + std::to_string(traced.cpu) + "/trace_pipe_raw";
        const int fd = ::open(raw.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return std::unexpected(common::Error{"cannot open " + raw, errno});
        }
        traced.reader = tracefs_cpu_alloc_fd(fd, decoder->subbuffer_size(), true);
        if (traced.reader == nullptr) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(common::Error{"cannot read " + raw, error});
        }
        g_forced_exit.fds[i].store(fd);
        g_forced_exit.open.store(i + 1);
        page.resize(static_cast<std::size_t>(tracefs_cpu_read_size(traced.reader)));
        traced.attribution = std::make_unique<Attribution>(AttributionSetup{traced.cpu,
                                                                            traced.thread,
                                                                            {},
                                                                            ::getpid(),
                                                                            process_of,
                                                                            origin_ns,
                                                                            slice_ns,
                                                                            continued_within},
                                                           names);
    }
    return {};
}

void TraceSession::State::read_pages(TracedCpu& traced) {
    // At most the buffer's pages at a time, so that a busy CPU cannot keep the reader here.
    const std::uint64_t pages = facts.buffer_kib * 1024 / std::max<std::size_t>(page.size(), 1) + 1;
    for (std::uint64_t i = 0; i < pages; ++i) {
        const int n = tracefs_cpu_read(traced.reader, page.data(), true);
        if (n <= 0) break;
        const std::size_t before = traced.events.size();
        traced.lost_events += decoder->decode(page, traced.cpu, names, traced.events);
        for (std::size_t k = before; k < traced.events.size(); ++k) {
            const TraceEvent& e = traced.events[k];
            if (e.kind == EventKind::migrate && e.pid == traced.thread) ++facts.thread_migrations;
        }
    }
}

// tickprobe's threads are its own cause, named for what they do.
void TraceSession::State::find_own_threads(TracedCpu& traced) {
    for (const std::string& name : common::system_io::directory_names("/proc/self/task")) {
        const auto tid = common::parse_int(name);
        if (!tid || *tid == traced.thread ||
            std::ranges::find(traced.known_threads, *tid) != traced.known_threads.end()) {
            continue;
        }
        traced.known_threads.push_back(*tid);
        const auto comm = common::system_io::read_text_file("/proc/self/task/" + name + "/comm");
        traced.attribution->add_own_thread(*tid, thread_role(common::trim(comm.value_or(""))));
    }
}

// Attributes what is known to be complete on each CPU: the events before
// the time its measuring thread published last, and the windows that end by it.
void TraceSession::State::step(bool last) {
    for (TracedCpu& traced : cpus) {
        const std::uint64_t until =
            last ? std::numeric_limits<std::uint64_t>::max() : traced.queue->watermark();
        traced.queue->drain(traced.windows);
        read_pages(traced);
        find_own_threads(traced);
        const auto events_end = std::ranges::partition_point(
            traced.events, [&](const TraceEvent& e) { return e.time_ns < until; });
        const auto windows_end = std::ranges::partition_point(
            traced.windows, [&](const Window& w) { return w.end_ns <= until; });
        traced.attribution->add({traced.events.begin(), events_end},
                                {traced.windows.begin(), windows_end});
        traced.events.erase(traced.events.begin(), events_end);
        traced.windows.erase(traced.windows.begin(), windows_end);
    }
}

void TraceSession::State::remove() {
    if (removed) return;
    removed = true;
    // Disarmed, the cleanup of an ending signal can no longer remove it:
    // such an ending waits until it is gone.
    const HeldSignals held;
    g_forced_exit.armed.store(false);
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        if (cpus[i].reader == nullptr) continue;
        tracefs_cpu_free_fd(cpus[i].reader);
        cpus[i].reader = nullptr;
        // rmdir fails with EBUSY while a file is open. libtracefs 1.6
        // leaves it open, though its manual says it closes it; nothing else
        // opens a file meanwhile, so the check cannot meet another file.
        if (const int fd = g_forced_exit.fds[i].exchange(-1);
            fd >= 0 && ::fcntl(fd, F_GETFD) != -1) {
            ::close(fd);
        }
    }
    if (instance != nullptr) {
        tracefs_instance_destroy(instance);
        tracefs_instance_free(instance);
        instance = nullptr;
    }
}

TraceSession::TraceSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

TraceSession::~TraceSession() {
    if (!state_) return;
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    state_->thread_of_reader.join();
    state_->remove();
}

WindowQueue& TraceSession::queue(std::size_t index) { return *state_->cpus.at(index).queue; }

std::expected<std::unique_ptr<TraceSession>, common::Error> TraceSession::start(
    const TracingAccess& access, const std::vector<int>& cpus, const std::vector<int>& threads,
    const std::vector<int>& helper_cpus, std::uint64_t buffer_kib, std::uint64_t slice_ns) {
    if (!access.dir) {
        return std::unexpected(common::Error{access.unavailable, 0});
    }
    // Until the instance is set up, or removed again, a signal waits: its
    // cleanup could not remove an instance whose files libtracefs holds open.
    const HeldSignals held;
    const auto pid_namespace = own_pid_namespace();
    const auto start_time = start_time_of(::getpid());
    if (!pid_namespace || !start_time) {
        return std::unexpected(common::Error{"cannot read this process's pid namespace", errno});
    }
    auto state = std::make_unique<State>();
    State& s = *state;
    if (cpus.empty() || cpus.size() != threads.size() || cpus.size() > kMostCpus) {
        return std::unexpected(common::Error{"no CPU to trace", 0});
    }
    s.prepare(access, cpus, threads, buffer_kib, *pid_namespace);

    // The events' formats are read first, with room to spare: libtraceevent
    // does not check its allocations, and out of memory it crashes.
    if (!address_space_left(kFormatsRoom)) {
        return std::unexpected(common::Error{
            "too little memory is left to read the kernel's event formats (see ulimit -v)", 0});
    }
    auto formats = TraceDecoder::from_tracing_dir(*access.dir, kallsyms_resolver());
    if (!formats) {
        return std::unexpected(formats.error());
    }
    auto decoder = std::make_unique<TraceDecoder>(std::move(*formats));
    s.facts.instance = instance_name({*pid_namespace, ::getpid(), *start_time});
    s.facts.other_instances = other_instances(*access.dir, s.facts.instance);
    s.facts.top_level_events = top_level_events(*access.dir);
    s.instance = tracefs_instance_create(s.facts.instance.c_str());
    if (s.instance == nullptr) {
        return std::unexpected(common::Error{"cannot make a tracing instance", errno});
    }
    if (char* dir = tracefs_instance_get_dir(s.instance); dir != nullptr) {
        s.dir = dir;
        std::free(dir);  // NOLINT(cppcoreguidelines-no-malloc): the library's allocation
    }
    // From here on, a signal that ends the process removes the instance too.
    std::snprintf(g_forced_exit.dir.data(), g_forced_exit.dir.size(), "%s", s.dir.c_str());
    g_forced_exit.open.store(0);
    g_forced_exit.armed.store(true);
    set_forced_exit_cleanup(&remove_instance_at_once);
    TraceSession session_owner(std::move(state));  // removes the instance on every error below
    State& t = *session_owner.state_;
    const auto fail = [&](std::string what) {
        return std::unexpected(common::Error{std::move(what), errno});
    };
    // Event times on CLOCK_MONOTONIC, the clock of the gaps and wake-ups.
    if (tracefs_instance_file_write(t.instance, "trace_clock", "mono") < 0 ||
        tracefs_instance_set_affinity(t.instance, common::cpu_list_text(cpus).c_str()) < 0 ||
        tracefs_instance_file_write(t.instance, "buffer_size_kb",
                                    std::to_string(buffer_kib).c_str()) < 0) {
        return fail("cannot set up the tracing instance " + t.facts.instance);
    }
    t.decoder = std::move(decoder);
    const int enabled = enable_events(t.instance);
    if (enabled == 0) {
        return fail("cannot enable any kernel event in " + t.facts.instance);
    }
    if (auto opened = t.open_readers(slice_ns); !opened) {
        return std::unexpected(opened.error());
    }
    if (auto started = t.start_reader(helper_cpus, cpus); !started) {
        return std::unexpected(started.error());
    }
    return std::unique_ptr<TraceSession>(new TraceSession(std::move(session_owner.state_)));
}

void TraceSession::stop_recording() { tracefs_trace_off(state_->instance); }

std::vector<Attributed> TraceSession::finish(TraceFacts& facts) {
    State& s = *state_;
    {
        const std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.wake.notify_all();
    s.thread_of_reader.join();
    tracefs_trace_off(s.instance);
    s.step(true);
    for (std::string& name : other_instances(s.tracing_dir, s.facts.instance)) {
        if (std::ranges::find(s.facts.other_instances, name) == s.facts.other_instances.end()) {
            s.facts.other_instances.push_back(std::move(name));
        }
    }
    std::ranges::sort(s.facts.other_instances);
    s.facts.top_level_events = s.facts.top_level_events || top_level_events(s.tracing_dir);
    std::vector<Attributed> attributed;
    for (TracedCpu& traced : s.cpus) {
        if (const auto stats = common::system_io::read_text_file(
                s.dir + "/per_cpu/cpu" + std::to_string(traced.cpu) + "/stats")) {
            traced.lost_events += parse_lost_events(*stats);
        }
        s.facts.dropped_windows += traced.queue->dropped();
        s.facts.lost_events += traced.lost_events;
        attributed.push_back(traced.attribution->result());
        attributed.back().lost_events = traced.lost_events;
        s.facts.events += attributed.back().events;
    }
    s.remove();
    facts = s.facts;
    return attributed;
}

}  // namespace tickprobe
