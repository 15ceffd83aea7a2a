// Stopping a run early: the first SIGINT or SIGTERM asks every phase to end
// at once and the run to report what it measured; a second one ends the
// process at once.
#pragma once

namespace tickprobe {

// Installs the handlers of SIGINT and SIGTERM, without SA_RESTART, so that a
// sleep of the measuring thread ends with EINTR.
void install_stop_handlers();

// The signal that asked the run to stop, or 0 while none came.
int stop_signal();

inline bool stop_requested() { return stop_signal() != 0; }

// What the second signal does before the process ends: `cleanup` must be
// async-signal-safe. Tracing removes its instance with it.
void set_forced_exit_cleanup(void (*cleanup)() noexcept);

// Asks the run to stop as that signal would; for tests.
void request_stop(int signal);

}  // namespace tickprobe
