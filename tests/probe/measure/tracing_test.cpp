// The decisions around the tracing instance, on text as the kernel writes it.
#include "probe/measure/tracing.hpp"
#include "probe/measure/interference.hpp"
#include "probe/measure/trace_instances.hpp"
#include "probe/measure/trace_stats.hpp"
#include "probe/measure/window_queue.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace tickprobe {
namespace {

// Checks how a tracing instance is named, judged dead or alive, sized and read for losses, along
// with the queue that hands windows over. An instance's name carries its owner's pid namespace,
// pid and process start time; that owner is then judged against the start time of whatever process
// has the pid now. The parsers work on fixed strings, and one test builds a small directory tree
// of its own.
TEST(InstanceName, RoundTripsAndRefusesOtherNames) {
    const InstanceOwner owner{4026531836, 4242, 1102809};
    EXPECT_EQ(instance_name(owner), "tickprobe-4026531836-4242-1102809");
    EXPECT_EQ(parse_instance_name(instance_name(owner)), owner);
    // Numbers have one accepted spelling, so leading zeros, a sign or an empty field are refused.
    // So are a pid of 0 and one too large for 32 bits.
    for (const char* other :
         {"tickprobe-4026531836-4242", "tickprobe-1-2-3-4", "tickprobe-1-0-3", "tickprobe-1-x-3",
          "trace-cmd-1-2-3", "tickprobe--2-3", "tickprobe-1-99999999999-3", "tickprobe-fixture",
          "tickprobe-01-2-3", "tickprobe-1-02-3", "tickprobe-1-2-03", "tickprobe-1-+2-3"}) {
        EXPECT_EQ(parse_instance_name(other), std::nullopt) << other;
    }
}

TEST(OtherTracing, ListsEveryInstanceButOurOwnAndTheTopLevelEvents) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("tickprobe-tracing-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same pid may have left.
    std::filesystem::remove_all(dir);
    for (const char* name : {"tickprobe-1-2-3", "perf", "tickprobe-1-9-9"}) {
        std::filesystem::create_directories(dir / "instances" / name);
    }
    // Directory order is unspecified, so the result has to come sorted. Another tickprobe's
    // instance counts as other too.
    EXPECT_EQ(other_instances(dir.string(), "tickprobe-1-2-3"),
              (std::vector<std::string>{"perf", "tickprobe-1-9-9"}));
    EXPECT_FALSE(top_level_events(dir.string()));  // no set_event
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call reads it.
    std::ofstream(dir / "set_event") << "\n";
    EXPECT_FALSE(top_level_events(dir.string()));
    std::ofstream(dir / "set_event") << "sched:sched_switch\n";
    EXPECT_TRUE(top_level_events(dir.string()));
    std::filesystem::remove_all(dir);
}

// The start time is field 22 of the whole line, hence the twentieth after the command, with "S" as
// the first. The command ends at the last ")"; the first one lies inside "(a (b) c)".
TEST(ProcessStartTime, IsTheTwentySecondFieldAfterTheCommand) {
    // A command with blanks and parentheses must not shift the fields.
    const std::string stat =
        "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 1102809 2 3 4\n";
    EXPECT_EQ(parse_start_time(stat), 1102809U);
    EXPECT_EQ(parse_start_time("4242 (x) S 1 2 3"), std::nullopt);
    EXPECT_EQ(parse_start_time("no command"), std::nullopt);
}

// A pid has meaning only inside its own namespace, so another namespace gives foreign even when
// pid and start time both match a process here. Within ours, an equal start time means the owner
// lives, and 2000 against 1000 means the pid was reused.
TEST(Leftovers, OnlySurelyDeadInstancesOfThisNamespaceAreRemoved) {
    constexpr std::uint64_t kOurs = 4026531836;
    const InstanceOwner old{kOurs, 4242, 1000};
    const struct {
        const char* name;
        InstanceOwner owner;
        std::optional<std::uint64_t> live_start;
        Leftover expected;
    } cases[] = {
        {"no such process", old, std::nullopt, Leftover::remove},
        {"the pid was reused by another process", old, 2000, Leftover::remove},
        {"its process still runs", old, 1000, Leftover::live},
        {"another pid namespace, whatever runs here",
         {4026532200, 4242, 1000},
         std::nullopt,
         Leftover::foreign},
        {"another pid namespace, a live pid here",
         {4026532200, 4242, 1000},
         1000,
         Leftover::foreign},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_leftover(c.owner, kOurs, c.live_start), c.expected) << c.name;
    }
}

// A smaller argument means more wake-ups. The expected sizes fit 400,000 + 120,000,000 / argument
// bytes in whole KiB: 100 gives 1,600,000 / 1024 = 1562, while 10 would give 12,109 and is held at
// 8192.
TEST(TraceBuffer, FollowsTheWakeupRateWithinItsBounds) {
    EXPECT_EQ(trace_buffer_kib(1'000'000), 390U);  // background alone
    EXPECT_EQ(trace_buffer_kib(1'000), 507U);
    EXPECT_EQ(trace_buffer_kib(100), 1562U);
    EXPECT_EQ(trace_buffer_kib(10), 8192U);  // capped
    EXPECT_GE(trace_buffer_kib(0), 256U);
}

TEST(LostEvents, AreTheOverrunAndTheDroppedEvents) {
    const std::string stats =
        "entries: 120\noverrun: 37\ncommit overrun: 0\nbytes: 5000\noldest event ts: 1.0\n"
        "now ts: 2.0\ndropped events: 5\nread events: 300\n";
    // 37 overrun plus 5 dropped; a text with neither line counts as 0.
    EXPECT_EQ(parse_lost_events(stats), 42U);
    EXPECT_EQ(parse_lost_events("entries: 1\n"), 0U);
}

TEST(CountedCauses, ReadTheKernelsFiles) {
    EXPECT_EQ(parse_cgroup_path("0::/user.slice/user-0.slice/session-1.scope\n"),
              "/user.slice/user-0.slice/session-1.scope");
    EXPECT_EQ(parse_cgroup_path("12:cpu,cpuacct:/\n"), std::nullopt);  // cgroup v1 only
    // Zeros in place of a failed parse make the checks below fail without reading an empty
    // optional.
    const CgroupThrottling throttled =
        parse_throttling("usage_usec 100\nnr_periods 9\nnr_throttled 3\nthrottled_usec 4500\n")
            .value_or(CgroupThrottling{});
    EXPECT_EQ(throttled.periods, 3U);
    EXPECT_EQ(throttled.us, 4500U);
    EXPECT_EQ(parse_throttling("usage_usec 100\n"), std::nullopt);  // no cpu controller
    const std::string stat =
        "cpu  1 2 3 4 5 6 7 8 9 10\ncpu0 1 2 3 4 5 6 7 8 9 10\ncpu3 10 0 20 900 1 30 12 5 0 0\n";
    // In cpu3's line the sixth and seventh numbers are irq and softirq time, 30 + 12 = 42, and the
    // eighth, 5, is steal.
    EXPECT_EQ(parse_interrupt_ticks(stat, 3), 42U);
    EXPECT_EQ(parse_steal_ticks(stat, 3), 5U);
    EXPECT_EQ(parse_interrupt_ticks(stat, 7), std::nullopt);
    const std::string task =
        "211 (kworker/3:1 (x)) R 2 0 0 0 -1 69238880 0 0 0 0 0 5 0 0 20 0 1 0 190 0 0 "
        "18446744073709551615 0 0 0 0 0 0 0 2147483647 0 0 0 0 17 3 0 0 0 0 0\n";
    // The CPU is field 39 of the line, the 3 after 17; the state follows the command's last ")".
    const TaskPlace place = parse_task_place(task).value_or(TaskPlace{});
    EXPECT_EQ(place.state, 'R');
    EXPECT_EQ(place.cpu, 3);
    EXPECT_EQ(parse_task_place("211 (short) R 2 0"), std::nullopt);
}

TEST(WindowQueue, HandsOverInOrderAndCountsWhatFindsItFull) {
    static WindowQueue queue;  // too large for the stack
    std::vector<Window> out;
    queue.push({1, 2, false});
    queue.push({3, 5, true});
    queue.publish(5);
    queue.drain(out);
    ASSERT_EQ(out.size(), 2U);
    EXPECT_EQ(out[1].start_ns, 3U);
    EXPECT_TRUE(out[1].wakeup);
    EXPECT_EQ(queue.watermark(), 5U);
    out.clear();
    // The queue starts empty here, so starts 0 to kCapacity - 1 fit and the last three are
    // refused.
    for (std::uint64_t i = 0; i < WindowQueue::kCapacity + 3; ++i) queue.push({i, i + 1, false});
    EXPECT_EQ(queue.dropped(), 3U);
    queue.drain(out);
    EXPECT_EQ(out.size(), WindowQueue::kCapacity);
    EXPECT_EQ(out.back().start_ns, WindowQueue::kCapacity - 1);  // the newest are the dropped
    queue.push({7, 8, false});                                   // room again once drained
    out.clear();
    queue.drain(out);
    EXPECT_EQ(out.size(), 1U);
}

}  // namespace
}  // namespace tickprobe
