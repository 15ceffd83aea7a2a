// Names of the tasks that took time on a measured CPU, as causes show them,
// and a key for each that holds from run to run: thread ids change every
// run, so comparisons and metric labels use the key, never the name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tickprobe {

// The process a thread belongs to: its id and its command name.
struct ProcessInfo {
    int pid = 0;
    std::string comm;
};

struct TaskIdentity {
    std::string name;  // "cc1plus (thread 4923 of process 4922 make)"
    std::string key;   // "cc1plus"
};

// A task's name and key from its thread's command name and id, its process
// where it is known, and tickprobe's own pid:
//   "comm (process P)" where thread and process are one,
//   "comm (thread T of process P pcomm)" else, "comm (thread T)" when the
//   process is gone; the idle task is "the idle task"; another tickprobe run
//   is "another tickprobe run (pid P)".
TaskIdentity identify_task(std::string_view comm, int tid,
                           const std::optional<ProcessInfo>& process, int own_pid);

// The key of a task without its ids: its command name, with a kernel
// worker's instance number replaced by "*" ("kworker/13:1H" gives
// "kworker/13:*H"), so that per-CPU kernel threads match across runs.
std::string task_key(std::string_view comm);

// The process of thread `tid` from /proc, or nothing once it is gone.
std::optional<ProcessInfo> process_of(int tid);

}  // namespace tickprobe
