/*
 * Labels a task with a readable name that carries its ids and a key that leaves them out. The
 * owning process is looked up in /proc by thread id, and identify_task takes that result, empty
 * when the lookup failed, to choose the wording.
 */
#include "probe/measure/task_names.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"

#include <cctype>

namespace tickprobe {

namespace {

constexpr std::string_view kTickprobe = "tickprobe";

}  // namespace

std::string task_key(std::string_view comm) {
    // kworker/13:1, kworker/u32:5, kworker/13:1H, kworker/0:2-events
    if (!comm.starts_with("kworker/")) return std::string(comm);
    const std::size_t colon = comm.find(':');
    if (colon == std::string_view::npos) return std::string(comm);
    std::size_t end = colon + 1;
    while (end < comm.size() && std::isdigit(static_cast<unsigned char>(comm[end])) != 0) ++end;
    // No digits after the colon means no instance number to replace; otherwise
    // "kworker/0:2-events" becomes "kworker/0:*-events".
    if (end == colon + 1) return std::string(comm);
    return std::string(comm.substr(0, colon + 1)) + "*" + std::string(comm.substr(end));
}

TaskIdentity identify_task(std::string_view comm, int tid,
                           const std::optional<ProcessInfo>& process, int own_pid) {
    // Tid 0 is the idle task on every CPU, so its command name is not consulted.
    if (tid == 0) return {"the idle task", "idle"};
    const std::string thread(comm);
    if (process && process->pid == own_pid) {
        return {"tickprobe's own other threads", "tickprobe's own other threads"};
    }
    // Comes after the own-pid test, as this process may bear the same command name. The pid goes
    // into the name only, keeping the key stable.
    if (process && process->comm == kTickprobe) {
        return {"another tickprobe run (pid " + std::to_string(process->pid) + ")",
                "another tickprobe run"};
    }
    const std::string key = task_key(comm);
    if (!process) return {thread + " (thread " + std::to_string(tid) + ")", key};
    if (process->pid == tid) return {thread + " (process " + std::to_string(tid) + ")", key};
    return {thread + " (thread " + std::to_string(tid) + " of process " +
                std::to_string(process->pid) + " " + process->comm + ")",
            key};
}

std::optional<ProcessInfo> process_of(int tid) {
    const auto status =
        common::system_io::read_text_file("/proc/" + std::to_string(tid) + "/status");
    if (!status) return std::nullopt;
    // The leading newline ties the match to the start of a line; it and "Tgid:" are the 6
    // characters skipped below.
    const std::size_t at = status->find("\nTgid:");
    if (at == std::string::npos) return std::nullopt;
    const std::size_t end = status->find('\n', at + 1);
    const auto pid = common::parse_int(common::trim(status->substr(at + 6, end - at - 6)));
    if (!pid) return std::nullopt;
    const auto comm = common::system_io::read_text_file("/proc/" + std::to_string(*pid) + "/comm");
    // The process may end between the two reads; its pid is then returned with an empty command
    // name.
    return ProcessInfo{*pid, common::printable(common::trim(comm.value_or("")))};
}

}  // namespace tickprobe
