// Stopping a run early: the first SIGINT, SIGTERM or SIGHUP (its terminal
// closed) asks every phase to end at once and the run to report what it
// measured; a second one ends the process at once. Every other signal that
// ends a process by default (SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE, and the
// fatal ones such as SIGSEGV and SIGABRT) first runs the same cleanup, then
// ends it as it would have: only SIGKILL leaves anything behind on the host.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <vector>

namespace tickprobe {

// Installs the handlers of the stop signals, without SA_RESTART, so that a
// sleep of the measuring thread ends with EINTR, those of the ending
// signals that are not ignored, and one that counts SIGCONT.
void install_stop_handlers();

// Makes an out of memory that reaches std::terminate (a noexcept call, a
// destructor) end as end_out_of_memory does; anything else ends as it
// would have, with the runtime's word on what was thrown. First in main.
void install_terminate_handler();

// Once measuring is over: the stop signals still ask the run to stop (a
// second one ends it at once), but the calls they interrupt restart, so
// that the outputs being written are written whole.
void restart_calls_on_stop_signals();

// How many times SIGCONT came since the handlers were installed: each one
// continued the process after a stop (SIGSTOP, or Ctrl-Z's SIGTSTP), unless
// it was sent to a process that was not stopped.
unsigned continued_count();

// Whether the process was continued after a stop since continued_count was
// `seen`: a gap or wake-up that long held the run's pause, which is no
// break. The handler may run on another thread just after this one
// resumes, so it is waited for up to 2 ms.
bool continued_since(unsigned seen);

// When (CLOCK_MONOTONIC) the process was continued the times `from` to
// `to` - 1 of continued_count, of the first 16 kept.
std::vector<std::uint64_t> continued_times(unsigned from, unsigned to);

// Whether the process was continued after a stop from `start_ns` to
// `end_ns` (CLOCK_MONOTONIC), of the first 16 continues kept: a window
// that long held the run's pause.
bool continued_within(std::uint64_t start_ns, std::uint64_t end_ns);

// The signal that asked the run to stop, or 0 while none came.
int stop_signal();

// The first gap or wake-up latency beyond --break-on, on any CPU: where,
// which, how long and when (CLOCK_MONOTONIC).
struct BreakEvent {
    int cpu = 0;
    bool wakeup = false;  // else a gap
    std::uint64_t value_ns = 0;
    std::uint64_t at_ns = 0;
};

// Records `event` as the run's break, unless another came first, and asks
// every phase to stop, as a signal does.
void request_break(const BreakEvent& event);

// The run's break, once one came.
std::optional<BreakEvent> break_event();

bool broken();

inline bool stop_requested() { return stop_signal() != 0 || broken(); }

// What the second signal, or an ending one, does before the process ends:
// `cleanup` must be async-signal-safe, and may run twice. Tracing removes
// its instance with it.
void set_forced_exit_cleanup(void (*cleanup)() noexcept);

// Ends the process for lack of memory in a thread that cannot carry the
// error back: the same cleanup as an ending signal, the line "tickprobe:
// out of memory (see ulimit -v)", status 2. It allocates nothing.
[[noreturn]] void end_out_of_memory() noexcept;

// Holds back the stop signals and the asynchronous ending ones for its
// lifetime, and lets them come when it ends: while a library has files of
// the tracing instance open, or it is made but its cleanup not yet set, a
// cleanup could not remove it. On the calling thread (and those it starts
// meanwhile) they are blocked; on any other thread, an ending that one of
// them asks for (a second stop signal, an ending signal) waits for the end
// of the outermost hold, and then runs the cleanup and ends the process.
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t previous_{};
};

// Asks the run to stop as that signal would; for tests.
void request_stop(int signal);

}  // namespace tickprobe
