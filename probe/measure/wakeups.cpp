#include "probe/measure/wakeups.hpp"

#include "probe/measure/clock_read.hpp"
#include "probe/measure/cpu.hpp"
#include "probe/measure/stop.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace tickprobe {

namespace {

// The split keeps the nanosecond part below one second, as clock_nanosleep demands: 1,500,000,000
// ns becomes 1 s and 500,000,000 ns.
timespec to_timespec(std::uint64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000U), static_cast<long>(ns % 1'000'000'000U)};
}

// Sets the calling thread's policy; SCHED_OTHER takes priority 0.
int set_policy(int policy, int priority) {
    const sched_param param{priority};
    // The error number is the return value, not errno, so callers test and report what comes back.
    return ::pthread_setschedparam(::pthread_self(), policy, &param);
}

}  // namespace

int sched_policy(const RtPolicy& policy) { return policy.round_robin ? SCHED_RR : SCHED_FIFO; }

std::string policy_text(const RtPolicy& policy) {
    return std::string(policy.round_robin ? "SCHED_RR" : "SCHED_FIFO") + " priority " +
           std::to_string(policy.priority);
}

// The interval must not be 0, since it divides here. With deadline 1000, wake-up 3500 and interval
// 1000, the latency is 2500, the deadlines 2000 and 3000 are missed, and the next is 4000. A
// deadline equal to the wake time counts as missed too, so the next one is later than the wake-up.
WakeupStep after_wakeup(std::uint64_t deadline_ns, std::uint64_t woke_ns,
                        std::uint64_t interval_ns) {
    WakeupStep step{woke_ns > deadline_ns ? woke_ns - deadline_ns : 0, deadline_ns + interval_ns,
                    0};
    if (step.next_deadline_ns <= woke_ns) {
        // Whole periods at once, so that a very late wake-up costs no loop.
        step.missed = (woke_ns - step.next_deadline_ns) / interval_ns + 1;
        step.next_deadline_ns += step.missed * interval_ns;
    }
    return step;
}

bool sleep_1ms_in_range(std::uint64_t measured_ns) {
    return measured_ns >= 500'000 && measured_ns <= 2'000'000;
}

std::uint64_t sleeps_1ms_for(std::chrono::nanoseconds duration) {
    // In whole milliseconds, rounded down: 500 ms gives 100 sleeps, and 3 ms gives 0, which the
    // clamp raises to 1.
    const auto fifth = static_cast<std::uint64_t>(duration.count()) / 5 / 1'000'000;
    return std::clamp<std::uint64_t>(fifth, 1, 200);
}

constexpr std::size_t kMiB = std::size_t{1} << 20U;

std::size_t memory_to_lock(std::size_t threads, std::size_t cpus, bool traced) {
    const std::size_t buffers = traced ? std::size_t{1536} << 10U : std::size_t{128} << 10U;
    return threads * kThreadStackBytes + cpus * buffers + (std::size_t{256} << 10U);
}

std::size_t kept_run_bytes(bool traced, std::size_t us_buckets) {
    return (std::size_t{traced ? 160U : 96U} << 10U) + us_buckets * sizeof(std::uint64_t);
}

bool can_lock_more(std::size_t bytes) {
    // PROT_NONE pages cannot be faulted in, so the lock is charged against the limit without using
    // memory. Whatever makes mmap fail, the answer is no.
    void* reserved = ::mmap(nullptr, bytes, PROT_NONE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_LOCKED, -1, 0);
    if (reserved == MAP_FAILED) return false;
    ::munmap(reserved, bytes);
    return true;
}

std::expected<void, common::Error> prepare_realtime(const RtPolicy& policy, const LockNeed& need) {
    if (const int err = set_policy(sched_policy(policy), policy.priority); err != 0) {
        return std::unexpected(
            common::Error{"--rt needs the right to run under " + policy_text(policy) +
                              " (CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least " +
                              std::to_string(policy.priority) + ")",
                          err});
    }
    static_cast<void>(set_policy(SCHED_OTHER, 0));
    return lock_memory(need, "--rt");
}

std::expected<void, common::Error> lock_memory(const LockNeed& need, const std::string& option) {
    // One malloc arena for every thread: each arena of its own reserves
    // 64 MiB, which a lock of all memory to come would lock too. The
    // measuring threads allocate nothing while they measure, so they never
    // wait on it.
    ::mallopt(M_ARENA_MAX, 1);
    if (::mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        const int error = errno;
        rlimit limit{};
        ::getrlimit(RLIMIT_MEMLOCK, &limit);
        // What the lock takes at once: every page the process maps now.
        const auto mapped = common::system_io::read_text_file("/proc/self/statm");
        const std::uint64_t pages =
            mapped ? common::parse_unsigned(mapped->substr(0, mapped->find(' '))).value_or(0) : 0;
        const std::uint64_t now_mib =
            (pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + kMiB - 1) / kMiB;
        return std::unexpected(common::Error{
            option + " needs the right to lock memory: the run locks the " +
                std::to_string(now_mib) + " MiB it maps as it starts and up to " +
                std::to_string((need.bytes + kMiB - 1) / kMiB) + " MiB more (" + need.what +
                "), beyond what RLIMIT_MEMLOCK (" +
                (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                                 : std::to_string(limit.rlim_cur / kMiB) + " MiB") +
                ") allows; raise it (ulimit -l, LimitMEMLOCK= in a unit) or grant CAP_IPC_LOCK",
            error});
    }
    if (!can_lock_more(need.bytes)) {
        ::munlockall();
        rlimit limit{};
        ::getrlimit(RLIMIT_MEMLOCK, &limit);
        return std::unexpected(common::Error{
            option + ": the run locks up to " + std::to_string((need.bytes + kMiB - 1) / kMiB) +
                " MiB more (" + need.what + "), beyond what RLIMIT_MEMLOCK (" +
                std::to_string(limit.rlim_cur / kMiB) +
                " MiB) allows; raise it (ulimit -l, LimitMEMLOCK= in a unit) or grant "
                "CAP_IPC_LOCK",
            0});
    }
    return {};
}

namespace {

// The plain 1 ms sleeps after the periodic part, each timed whole; the
// progress counts on from `done`.
void measure_1ms_sleeps(WakeupResult& result, std::uint64_t sleeps,
                        std::atomic<std::uint64_t>* progress, std::uint64_t done) {
    result.sleep_1ms_min_ns = UINT64_MAX;
    const timespec one_ms = to_timespec(1'000'000);
    for (std::uint64_t i = 0; i < sleeps && !stop_requested(); ++i) {
        const std::uint64_t before = monotonic_ns();
        if (::clock_nanosleep(CLOCK_MONOTONIC, 0, &one_ms, nullptr) == EINTR) {
            continue;  // cut short: not a measured sleep
        }
        const std::uint64_t slept = monotonic_ns() - before;
        ++result.sleeps_1ms;
        result.sleeps_1ms_in_range += sleep_1ms_in_range(slept) ? 1 : 0;
        result.sleep_1ms_min_ns = std::min(result.sleep_1ms_min_ns, slept);
        result.sleep_1ms_max_ns = std::max(result.sleep_1ms_max_ns, slept);
        if (progress != nullptr) {
            progress->store(done + i + 1, std::memory_order_relaxed);
        }
    }
}

}  // namespace

std::expected<WakeupResult, common::Error> measure_wakeups(const WakeupPlan& plan,
                                                           std::atomic<std::uint64_t>* progress,
                                                           WindowQueue* windows) {
    const auto duration = plan.duration;
    WakeupResult result;
    const auto interval_ns = static_cast<std::uint64_t>(plan.interval.count()) * 1000U;
    result.per_us = UnitCounts::of(plan.us_buckets, 1000);
    if (plan.rt) {
        if (const int err = set_policy(sched_policy(plan.policy), plan.policy.priority); err != 0) {
            return std::unexpected(
                common::Error{"cannot run under " + policy_text(plan.policy), err});
        }
    }
    const std::uint64_t sleeps = sleeps_1ms_for(duration);
    const std::uint64_t start = monotonic_ns();
    // The 1 ms sleeps take about 1.1 ms each; the periodic part has the rest.
    const auto total = static_cast<std::uint64_t>(duration.count());
    const std::uint64_t periodic_end = start + total - std::min(total, sleeps * 1'100'000);
    // The heatmap and the stretches cover the periodic part, where the
    // wake-ups are: the 1 ms sleeps after it have no latency of their own.
    result.heat = TimeBins::over(periodic_end - start);
    result.stretches = Stretches::over(periodic_end - start);
    std::uint64_t stretch_end = start + result.stretches.width_ns;
    std::uint64_t stretch_max = 0;
    const StabilityWindows no_windows;
    std::uint64_t next = start + interval_ns;
    std::uint64_t n = 0;
    int last_on = plan.cpu;
    unsigned continues = continued_count();  // as of the last wake-up
    while (next <= periodic_end && !stop_requested()) {
        const timespec target = to_timespec(next);
        if (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
            continue;  // a signal: stop when it asked to, else sleep again
        }
        const std::uint64_t woke = monotonic_ns();
        const WakeupStep step = after_wakeup(next, woke, interval_ns);
        while (next >= stretch_end) {
            result.stretches.close(result.latencies, no_windows, stretch_max);
            stretch_max = 0;
            stretch_end += result.stretches.width_ns;
        }
        result.latencies.record(next - start, step.latency_ns);
        stretch_max = std::max(stretch_max, step.latency_ns);
        result.heat.record(next - start, step.latency_ns);
        result.per_us.record(step.latency_ns);
        if (windows != nullptr) {
            if (step.latency_ns > kLateWakeupNs) {
                windows->push({next, woke, true});
            }
            windows->publish(woke);
        }
        result.missed_periods += step.missed;
        next = step.next_deadline_ns;
        const unsigned before = continues;
        // A wake-up late by the run's pause (stopped and continued) is no break.
        if (plan.break_ns != 0 && step.latency_ns > plan.break_ns && !continued_since(before)) {
            request_break({plan.cpu, true, step.latency_ns, woke});
            break;
        }
        continues = continued_count();
        if ((++n & 63U) == 0) {
            const int now_on = current_cpu();  // a change of CPU is a migration
            result.migrations += now_on != last_on ? 1 : 0;
            last_on = now_on;
            if (progress != nullptr) {
                progress->store(n, std::memory_order_relaxed);
            }
        }
    }
    result.stretches.close(result.latencies, no_windows, stretch_max);
    measure_1ms_sleeps(result, sleeps, progress, n);
    result.duration_ns = monotonic_ns() - start;
    if (plan.rt) {
        static_cast<void>(set_policy(SCHED_OTHER, 0));
    }
    return result;
}

}  // namespace tickprobe
