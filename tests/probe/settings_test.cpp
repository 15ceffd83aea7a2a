// The settings checklist on the facts of several kinds of host: real
// command lines and boot set-ups, existing isolation, every CPU measured,
// managed interrupts, RT throttling and both cgroup versions. Each case
// holds the proposed parameters, the drop-in texts and the words.
#include "probe/settings.hpp"
#include "probe/cpu_list.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tickprobe {
namespace {

// Gives each CPU in `cpus` the same sample figures and the same host, so the proposals can differ
// only through the host's facts and the set of measured CPUs. A test whose CPUs need figures of
// their own builds its list by hand and calls finish_runs itself.
std::vector<CpuRun> runs_on(const HostFacts& host, const std::vector<int>& cpus) {
    std::vector<ProbeResults> results;
    for (const int cpu : cpus) {
        ProbeResults r = sample_results();
        r.cpu = cpu;
        r.host = host;
        results.push_back(r);
    }
    return finish_runs(std::move(results), sample_limits());
}

// Finds a row by its id. EXPECT_NE does not stop a test, so for an unknown id the failure is
// recorded and the first row is returned in place of the end iterator, which must not be
// dereferenced; this needs at least one row. The reference points into `settings`: a caller that
// passes a temporary has to copy the row or use it within the same statement.
const Setting& row(const Settings& settings, std::string_view id) {
    const auto found = std::ranges::find(settings.rows, id, &Setting::id);
    EXPECT_NE(found, settings.rows.end()) << id;
    return found == settings.rows.end() ? settings.rows.front() : *found;
}

// A host with `cpus` CPUs booted with `cmdline`, its kernel built with
// nohz_full and RCU_NOCB_CPU, nothing else known.
HostFacts host_with(int cpus, const std::string& cmdline, BootSetup setup) {
    // Starts from the sample host and overwrites the facts that the boot cases depend on. The raw
    // command line, its parsed form and the two CPU lists below all come from one string, so they
    // agree as they would on a host booted with it.
    HostFacts h = sample_results().host;
    h.logical_cpus = cpus;
    h.cmdline = cmdline;
    h.boot = parse_cmdline(cmdline);
    h.boot_setup = setup;
    // The fourth value is the one that the preempt case further down turns on, for a kernel that
    // can choose its preemption model at boot. It is off here, so the other cases see a kernel
    // without that choice.
    h.kernel_config = KernelConfig{250, true, true, false, false, std::nullopt, "/proc/config.gz"};
    // Unset and not inherited, as the sample host's CPU numbers need not fit a host of `cpus`
    // CPUs.
    h.smt_siblings = std::nullopt;
    if (h.boot.isolcpus) {
        // isolcpus may carry flags before its CPUs, so it needs the parser that separates them:
        // nohz,domain,2-3 gives CPUs 2 and 3. A value that does not parse leaves an empty list.
        const auto isolated = parse_flagged_cpu_list(*h.boot.isolcpus, cpus);
        h.isolated_cpus = isolated ? isolated->cpus : std::vector<int>{};
    } else {
        // An empty list says that no CPU is isolated; leaving the field alone would keep the
        // sample host's answer.
        h.isolated_cpus = std::vector<int>{};
    }
    // nohz_full takes a plain CPU list without flags, so the simpler parser is enough here.
    h.nohz_full_cpus = h.boot.nohz_full ? known_cpu_list(*h.boot.nohz_full) : std::vector<int>{};
    return h;
}

// One row of the table below. `host` and `measured` are the input; the fields after them are
// compared whole with what check_settings returns, so a change of wording or order in a proposal
// has to be made here too.
struct BootCase {
    const char* name;
    HostFacts host;
    std::vector<int> measured;
    std::vector<std::string> parameters;  // to add or change
    // Empty where no file is offered: on a host that boots neither through GRUB nor
    // kernel-install, and on one that needs no change.
    std::string file;
    std::string text;  // the file's text, whole
    // One sentence for an isolcpus that was merged with the host's own. A merged rcu_nocbs adds no
    // sentence here, as the Debian case shows.
    std::vector<std::string> merges;
    // What is left to do by hand, such as removing an old parameter that the merged one replaces.
    std::vector<std::string> notes;
};

// Each case goes through check_settings once, and its parameters, file, text, merges and notes are
// compared in full. The loop then checks rules that hold for every kind of host: the host's own
// words stay on the resulting line once, and update-grub is named on GRUB hosts alone.
TEST(Settings, ProposesOnlyTheChangeInTheFormOfTheHostsBootSetUp) {
    // CPUs 2-3 are isolated already and CPU 7 is measured, so isolcpus and rcu_nocbs become 2-3,7
    // and irqaffinity gets the rest of the 8 CPUs, 0-1,4-6. nohz_full was not set, so it holds CPU
    // 7 alone. The host's flags keep their order and managed_irq follows them, whereas a host
    // without isolcpus gets managed_irq,domain.
    const std::string debian =
        "BOOT_IMAGE=/vmlinuz-6.1.0-18-amd64 root=UUID=2f7c ro quiet isolcpus=nohz,domain,2-3 "
        "rcu_nocbs=2-3";
    // The file's text is set to the same words as the running command line. The expected result is
    // that text with the parameters appended and a final newline, since /etc/kernel/cmdline holds
    // the whole line and not an addition to one.
    HostFacts kernel_install = host_with(8, "root=UUID=2f7c rw quiet", BootSetup::kernel_install);
    kernel_install.kernel_cmdline_file = "root=UUID=2f7c rw quiet";
    // In the strides case 0-15:2/4 means the first two CPUs of each group of four: 0-1, 4-5, 8-9
    // and 12-13. Adding the measured CPU 14 makes the last range 12-14, and irqaffinity is left
    // with 2-3, 6-7, 10-11 and 15. In the tuned-like case CPUs 4 and 5 lie inside 2-7 in every
    // list, so there is nothing to add and no file, though the host boots through GRUB.
    const std::vector<BootCase> cases = {
        {"a Debian GRUB host with isolation: merged, flags kept, only the change pasted",
         host_with(8, debian, BootSetup::grub),
         {7},
         {"isolcpus=nohz,domain,managed_irq,2-3,7", "nohz_full=7", "rcu_nocbs=2-3,7",
          "irqaffinity=0-1,4-6", "skew_tick=1", "nosoftlockup"},
         "/etc/default/grub.d/tickprobe.cfg",
         "# The kernel parameters that tickprobe proposed; update-grub reads this file\n"
         "# after /etc/default/grub.\n"
         "GRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX isolcpus=nohz,domain,managed_irq,2-3,7 "
         "nohz_full=7 rcu_nocbs=2-3,7 irqaffinity=0-1,4-6 skew_tick=1 nosoftlockup\"\n",
         {"isolcpus: keeps CPU 2-3 and the flags nohz,domain, and adds the flag managed_irq"},
         {"remove isolcpus=nohz,domain,2-3 where it is set (GRUB_CMDLINE_LINUX or "
          "GRUB_CMDLINE_LINUX_DEFAULT in /etc/default/grub): the kernel takes one isolcpus=, and "
          "the file above holds the merged value",
          "remove rcu_nocbs=2-3 where it is set (GRUB_CMDLINE_LINUX or "
          "GRUB_CMDLINE_LINUX_DEFAULT in /etc/default/grub): the kernel takes one rcu_nocbs=, and "
          "the file above holds the merged value"}},
        {"an Ubuntu line: BOOT_IMAGE, root and ro stay GRUB's",
         host_with(4,
                   "BOOT_IMAGE=/boot/vmlinuz-6.8.0-31-generic root=/dev/mapper/ubuntu--vg-root ro "
                   "quiet splash vt.handoff=7",
                   BootSetup::grub),
         {3},
         {"isolcpus=managed_irq,domain,3", "nohz_full=3", "rcu_nocbs=3", "irqaffinity=0-2",
          "skew_tick=1", "nosoftlockup"},
         "/etc/default/grub.d/tickprobe.cfg",
         "# The kernel parameters that tickprobe proposed; update-grub reads this file\n"
         "# after /etc/default/grub.\n"
         "GRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX isolcpus=managed_irq,domain,3 nohz_full=3 "
         "rcu_nocbs=3 irqaffinity=0-2 skew_tick=1 nosoftlockup\"\n",
         {},
         {}},
        {"a kernel-install host: the edited /etc/kernel/cmdline",
         kernel_install,
         {5},
         {"isolcpus=managed_irq,domain,5", "nohz_full=5", "rcu_nocbs=5", "irqaffinity=0-4,6-7",
          "skew_tick=1", "nosoftlockup"},
         "/etc/kernel/cmdline",
         "root=UUID=2f7c rw quiet isolcpus=managed_irq,domain,5 nohz_full=5 rcu_nocbs=5 "
         "irqaffinity=0-4,6-7 skew_tick=1 nosoftlockup\n",
         {},
         {}},
        {"a VM booted by its VMM, init's arguments after --: no file, no update-grub",
         host_with(2, "console=ttyS0 reboot=k panic=1 rdinit=/init -- --addr 0.0.0.0",
                   BootSetup::other),
         {1},
         {"isolcpus=managed_irq,domain,1", "nohz_full=1", "rcu_nocbs=1", "irqaffinity=0",
          "skew_tick=1", "nosoftlockup"},
         "",
         "",
         {},
         {"set these in the boot configuration of this machine's VM or loader (this host has "
          "neither /etc/default/grub nor /etc/kernel/cmdline), then reboot"}},
        {"a host a tuned-like profile isolated: the measured CPUs are met, nothing to isolate",
         host_with(8,
                   "root=/dev/sda1 isolcpus=managed_irq,domain,2-7 nohz_full=2-7 rcu_nocbs=2-7 "
                   "irqaffinity=0-1 skew_tick=1 nosoftlockup",
                   BootSetup::grub),
         {4, 5},
         {},
         "",
         "",
         {},
         {}},
        {"strides and flags in the existing lists",
         host_with(16, "isolcpus=domain,0-15:2/4 rcu_nocbs=0-15:2/4", BootSetup::other),
         {14},
         {"isolcpus=domain,managed_irq,0-1,4-5,8-9,12-14", "nohz_full=14",
          "rcu_nocbs=0-1,4-5,8-9,12-14", "irqaffinity=2-3,6-7,10-11,15", "skew_tick=1",
          "nosoftlockup"},
         "",
         "",
         {"isolcpus: keeps CPU 0-1,4-5,8-9,12-13 and the flags domain, and adds the flag "
          "managed_irq"},
         {"set these in the boot configuration of this machine's VM or loader (this host has "
          "neither /etc/default/grub nor /etc/kernel/cmdline), then reboot"}},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings s = check_settings(runs_on(c.host, c.measured));
        // The vectors are compared as they stand, so the order of the parameters counts as well as
        // their values.
        EXPECT_EQ(s.boot.parameters, c.parameters);
        EXPECT_EQ(s.boot.file, c.file);
        EXPECT_EQ(s.boot.text, c.text);
        EXPECT_EQ(s.merges, c.merges);
        EXPECT_EQ(s.boot.notes, c.notes);
        // What /proc/cmdline would read: the host's own words kept, once.
        for (const std::string word : {"BOOT_IMAGE=", "root=", " ro "}) {
            // A blank at each end lets " ro " match as a word at the start or end of the line too.
            // The blanks in the pattern keep it from matching the beginning of root=.
            const std::string line = " " + s.boot.cmdline_after + " ";
            const std::size_t first = line.find(word);
            // If the word is absent, both sides are 0 and the check passes. If it is present, a
            // second search from just after the first hit has to find nothing, so a doubled word
            // fails.
            EXPECT_EQ(first == std::string::npos ? 0 : line.find(word, first + 1),
                      first == std::string::npos ? 0 : std::string::npos)
                << word;
            // A GRUB drop-in adds to the line, so it must hold none of these words.
            // /etc/kernel/cmdline replaces the line, so there root= has to be the very first word,
            // at position 0.
            EXPECT_EQ(
                s.boot.text.find(word),
                s.boot.file == "/etc/kernel/cmdline" && word == "root=" ? 0 : std::string::npos)
                << word;
        }
        if (c.host.boot_setup != BootSetup::grub) {
            for (const std::string& step : s.boot.steps) {
                EXPECT_EQ(step.find("update-grub"), std::string::npos);
            }
        }
    }
}

// With every CPU measured, isolating what was measured would leave no CPU for interrupts and
// kernel threads. The cases check that one CPU is held back, or one on each NUMA node, and that
// the routing rows name exactly those.
TEST(Settings, EveryCpuMeasuredKeepsHousekeepingCpus) {
    const struct {
        int cpus;
        // The CPUs of each NUMA node; empty where the host has told of none.
        std::vector<std::vector<int>> nodes;
        // The CPUs expected to be held back. All runs carry the same sample figures, so no CPU
        // stands out by its work and the lowest number wins: 0, and with two nodes of 32 CPUs also
        // 32, the first of the second node.
        std::vector<int> kept;
    } cases[] = {
        {1, {}, {}},
        {2, {}, {0}},
        {15, {}, {0}},
        {64,
         {{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
           16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31},
          {32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47,
           48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63}},
         {0, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cpus) + " CPUs");
        HostFacts h = host_with(c.cpus, "quiet", BootSetup::grub);
        h.numa_nodes = c.nodes;
        std::vector<int> all;
        all.reserve(static_cast<std::size_t>(c.cpus));
        for (int cpu = 0; cpu < c.cpus; ++cpu) all.push_back(cpu);
        const Settings s = check_settings(runs_on(h, all));
        EXPECT_EQ(s.housekeeping.kept, c.kept);
        // A single CPU cannot be both isolated and kept. The isolcpus row gives the same sentence
        // as the housekeeping plan, and the checks after this block do not apply, as no CPU is
        // kept.
        if (c.cpus == 1) {
            EXPECT_EQ(s.housekeeping.why, "this host has one CPU: there is nothing to isolate");
            EXPECT_EQ(row(s, "isolcpus").cannot, s.housekeeping.why);
            continue;
        }
        // Each CPU was measured, so the kept ones are the only housekeeping CPUs there are.
        EXPECT_EQ(s.housekeeping.cpus, c.kept);
        EXPECT_NE(s.housekeeping.why.find("kept CPU 0"), std::string::npos) << s.housekeeping.why;
        // The routing lists point at the kept CPUs alone, never at none.
        const std::string kept = cpu_list_text(c.kept);
        EXPECT_EQ(row(s, "irqaffinity").recommended, kept);
        EXPECT_EQ(row(s, "kernel.watchdog_cpumask").recommended, kept);
        // This row takes a hexadecimal mask where the two above take a list, so the same CPUs are
        // compared in the other notation.
        EXPECT_EQ(row(s, "workqueue cpumask").recommended, hex_mask(c.kept));
    }
}

// The runs are alike except for one interrupt count, which shows that the choice follows the work
// done: CPU 2 is kept here, where equal figures would keep CPU 0.
TEST(Settings, ThePickedHousekeepingCpuIsTheOneThatTookTheMostKernelWork) {
    HostFacts h = host_with(4, "quiet", BootSetup::grub);
    std::vector<ProbeResults> results;
    for (int cpu = 0; cpu < 4; ++cpu) {
        ProbeResults r = sample_results();
        r.cpu = cpu;
        r.host = h;
        // 900 interrupts on CPU 2 against 3 on each of the others.
        r.gap_interference.interrupts.largest = {{"24", "virtio0-input", cpu == 2 ? 900U : 3U}};
        results.push_back(r);
    }
    const Settings s = check_settings(finish_runs(std::move(results), sample_limits()));
    EXPECT_EQ(s.housekeeping.kept, std::vector<int>{2});
    EXPECT_EQ(s.housekeeping.isolate, (std::vector<int>{0, 1, 3}));
    // The three CPUs left over, 0, 1 and 3, are written as a range and a single number.
    EXPECT_EQ(row(s, "isolcpus").recommended, "managed_irq,domain,0-1,3");
}

// Over random hosts and CPU sets, no proposal isolates every CPU or empties
// a routing list.
TEST(Settings, NoProposalIsolatesEveryCpuOrEmptiesAMask) {
    // The seed is fixed and the values are taken with % straight from the generator, whose
    // sequence the C++ standard defines. The same 300 hosts come up on every run, so a failure can
    // be repeated; the standard distributions may differ between libraries.
    std::mt19937 random(20261225);
    for (int trial = 0; trial < 300; ++trial) {
        // From 2 to 64 CPUs. One CPU is left out, because there nothing can be isolated and the
        // list checks below would not hold.
        const int cpus = 2 + static_cast<int>(random() % 63);
        std::vector<int> isolated;
        std::vector<int> measured;
        for (int cpu = 0; cpu < cpus; ++cpu) {
            // About a quarter of the CPUs are isolated and half are measured, drawn apart, so the
            // two sets may overlap, be equal or have nothing in common.
            if (random() % 4 == 0) isolated.push_back(cpu);
            if (random() % 2 == 0) measured.push_back(cpu);
        }
        if (measured.empty()) measured.push_back(static_cast<int>(random() % cpus));
        // A host that isolated every CPU itself has no housekeeping CPU to keep.
        if (isolated.size() == static_cast<std::size_t>(cpus)) isolated.pop_back();
        // With nothing isolated the parameter is left out entirely, as an isolcpus= without CPUs
        // would be a different input.
        const std::string cmdline =
            isolated.empty() ? "quiet" : "quiet isolcpus=" + cpu_list_text(isolated);
        const HostFacts h = host_with(cpus, cmdline, BootSetup::grub);
        const Settings s = check_settings(runs_on(h, measured));
        SCOPED_TRACE(std::to_string(cpus) + " CPUs, isolated " + cpu_list_text(isolated) +
                     ", measured " + cpu_list_text(measured));
        // The proposal carries flags before its CPUs. The ASSERT ends the test on a value that
        // does not parse, because the optional is dereferenced from here on.
        const auto proposed = parse_flagged_cpu_list(row(s, "isolcpus").recommended, cpus);
        ASSERT_TRUE(proposed.has_value());
        EXPECT_LT(proposed->cpus.size(), static_cast<std::size_t>(cpus));
        // Nothing the host isolated is dropped.
        EXPECT_EQ(cpu_difference(isolated, proposed->cpus), std::vector<int>{});
        // Both lists have to parse, name at least one CPU and share none with the isolated set;
        // otherwise interrupts or the watchdog would be sent to a CPU that is meant to be quiet.
        for (const char* id : {"irqaffinity", "kernel.watchdog_cpumask"}) {
            const auto list = parse_cpu_list(row(s, id).recommended);
            ASSERT_TRUE(list.has_value()) << id;
            EXPECT_FALSE(list->empty()) << id;
            EXPECT_EQ(cpu_intersection(*list, proposed->cpus), std::vector<int>{}) << id;
        }
        // As a mask, 0 would name no CPU at all.
        EXPECT_NE(row(s, "workqueue cpumask").recommended, "0");
    }
}

// The kernel refuses writes to the affinity of a managed interrupt, so the row may offer a command
// only for the others. Two states are covered: the managed interrupts are known, and they are not.
TEST(Settings, AManagedInterruptIsNamedAndNeverWritten) {
    HostFacts h = host_with(4, "quiet", BootSetup::grub);
    h.managed_irqs = std::vector<int>{36};
    std::vector<ProbeResults> results{sample_results()};
    results[0].host = h;
    // Both interrupts hit the measured CPU, but only 36 is in the managed list set above.
    results[0].gap_interference.interrupts.largest = {{"24", "virtio0-input", 40},
                                                      {"36", "nvme0q3", 12}};
    const Settings s = check_settings(finish_runs(std::move(results), sample_limits()));
    const Setting& affinity = row(s, "interrupt affinity");
    // The comparison is of the whole string, so a second command for irq 36 would fail it. CPUs
    // 0-2 are what is left of the four once the measured one is taken out.
    EXPECT_EQ(affinity.change, "echo 0-2 > /proc/irq/24/smp_affinity_list");
    EXPECT_NE(affinity.why.find("irq 36 managed by the kernel: no write moves it, "
                                "isolcpus=managed_irq keeps it off"),
              std::string::npos)
        << affinity.why;
    // Where debugfs cannot tell, the write is offered with what to do when it fails.
    h.managed_irqs.reset();
    // The list was moved from above; assigning to it gives it a known content again before it is
    // indexed.
    results = {sample_results()};
    results[0].host = h;
    results[0].gap_interference.interrupts.largest = {{"24", "virtio0-input", 40}};
    // Held as a copy, since the Settings that owns the row is a temporary that ends with this
    // statement.
    const Setting unknown =
        row(check_settings(finish_runs(std::move(results), sample_limits())), "interrupt affinity");
    EXPECT_NE(unknown.why.find("the write fails, and isolcpus=managed_irq keeps it off"),
              std::string::npos)
        << unknown.why;
}

TEST(Settings, RowsSayWhatTheHostReallyDoes) {
    // Runtime and period are in microseconds, as strings like those the kernel's files give.
    // 950000 of 1000000 leaves 50000, the 5.0% in which real-time tasks are stopped; a runtime
    // equal to the period leaves nothing, and -1 switches the limit off.
    const struct {
        const char* name;
        std::string runtime;
        std::string period;
        std::string words;
    } throttling[] = {
        {"on", "950000", "1000000", "stops real-time tasks for the rest of each period, 5.0%"},
        {"runtime equal to the period", "1000000", "1000000", "throttles nothing"},
        {"off", "-1", "1000000", "real-time tasks are never throttled"},
    };
    for (const auto& t : throttling) {
        HostFacts h = host_with(4, "quiet", BootSetup::grub);
        h.tuning.sched_rt_runtime_us = t.runtime;
        h.tuning.sched_rt_period_us = t.period;
        const Setting rt = row(check_settings(runs_on(h, {3})), "real-time priority");
        EXPECT_NE(rt.change.find(t.words), std::string::npos) << t.name << ": " << rt.change;
    }
    // cgroup v1's quota is read as v2's cpu.max; a partition is offered only with cgroup v2's
    // cpuset.
    HostFacts v1 = host_with(4, "quiet", BootSetup::grub);
    v1.cgroup = "/";
    // In cgroup v1 a quota of -1 means no limit. It is turned into v2's word for that, so the row
    // reads max 100000 and the requirement is met.
    v1.tuning.cpu_max = v1_cpu_max("-1", "100000");
    v1.tuning.cpu_max_source = "cgroup v1 cpu.cfs_quota_us";
    const Settings one = check_settings(runs_on(v1, {3}));
    EXPECT_EQ(row(one, "cgroup CPU quota").met, true);
    EXPECT_EQ(row(one, "cgroup CPU quota").current, "max 100000 (cgroup v1 cpu.cfs_quota_us)");
    EXPECT_EQ(row(one, "isolcpus").change.find("cpuset"), std::string::npos);
    // A copy of the v1 host, so only the three fields set below differ. 50000 of every 100000 µs
    // is half a CPU, which the row must report as not met.
    HostFacts v2 = v1;
    v2.tuning.cpu_max = "50000 100000";
    v2.tuning.cpu_max_source = "cgroup v2 cpu.max";
    v2.tuning.cpuset_partitions = true;
    const Settings two = check_settings(runs_on(v2, {3}));
    EXPECT_EQ(row(two, "cgroup CPU quota").met, false);
    EXPECT_EQ(row(two, "cgroup CPU quota").change, "echo max > /sys/fs/cgroup/cpu.max");
    EXPECT_NE(row(two, "isolcpus").change.find("cgroup v2 cpuset partition"), std::string::npos);
    // preempt=full where the kernel can choose its model at boot.
    HostFacts dynamic = host_with(4, "preempt=none", BootSetup::grub);
    // The fourth value is on: this kernel can take its preemption model from the command line, so
    // preempt=full is among the parameters to add.
    dynamic.kernel_config =
        KernelConfig{250, true, true, true, false, std::nullopt, "/proc/config.gz"};
    dynamic.preemption = Preemption{"none", "preempt= on the command line"};
    const Settings full = check_settings(runs_on(dynamic, {3}));
    EXPECT_EQ(row(full, "preempt").met, false);
    EXPECT_NE(std::ranges::find(full.boot.parameters, "preempt=full"), full.boot.parameters.end());
    // The same host with that value off. The command line cannot change the model now, so the row
    // has to fill `cannot` with a reason.
    dynamic.kernel_config =
        KernelConfig{250, true, true, false, false, std::nullopt, "/proc/config.gz"};
    EXPECT_FALSE(row(check_settings(runs_on(dynamic, {3})), "preempt").cannot.empty());
    // irqbalance: running without the measured CPUs banned is not met.
    HostFacts balanced = host_with(4, "quiet", BootSetup::grub);
    balanced.tuning.irqbalance = true;
    // CPU 2 is banned already and CPU 3 is measured. The proposal is 2-3, so the host's own ban is
    // kept and not replaced.
    balanced.tuning.irqbalance_banned = "2";
    const Setting irqbalance = row(check_settings(runs_on(balanced, {3})), "irqbalance");
    EXPECT_EQ(irqbalance.met, false);
    EXPECT_EQ(irqbalance.change,
              "IRQBALANCE_BANNED_CPULIST=2-3 in /etc/default/irqbalance, then systemctl restart "
              "irqbalance");
    // Sysctls come as a file for /etc/sysctl.d, apart from the other commands.
    HostFacts guest = host_with(4, "quiet", BootSetup::grub);
    // A sysctl, so its new value goes into the file for /etc/sysctl.d.
    guest.tuning.timer_migration = "1";
    // The mask f stands for CPUs 0-3. Without the measured CPU 3 it becomes 7, CPUs 0-2. It is a
    // file under /sys and no sysctl, so it is expected among the runtime commands.
    guest.tuning.workqueue_cpumask = "f";
    const Settings sysctl = check_settings(runs_on(guest, {3}));
    EXPECT_EQ(sysctl.sysctls.file, "/etc/sysctl.d/90-tickprobe.conf");
    EXPECT_NE(sysctl.sysctls.text.find("kernel.timer_migration = 0\n"), std::string::npos);
    EXPECT_EQ(sysctl.sysctls.step, "sysctl --system");
    EXPECT_NE(
        std::ranges::find(sysctl.at_runtime, "echo 7 > /sys/devices/virtual/workqueue/cpumask"),
        sysctl.at_runtime.end());
}

// The kernel hands everything after -- to init, so a parameter appended behind it would not take
// effect. New parameters therefore go in front of the --, and one whose key is on the line already
// takes the old one's place.
TEST(Settings, ParametersReplaceTheirKeyAndInitsArgumentsStayLast) {
    EXPECT_EQ(with_parameters("quiet nohz_full=1 -- init", {"nohz_full=3", "skew_tick=1"}),
              "quiet nohz_full=3 skew_tick=1 -- init");
    EXPECT_EQ(with_parameters("", {"isolcpus=2"}), "isolcpus=2");
    // Without parameters the line is still tidied: runs of blanks become one, and those at the
    // ends go.
    EXPECT_EQ(with_parameters("  a  b ", {}), "a b");
    // A parameter already on the line as it is needs no change.
    const BootChange change =
        plan_boot_change("quiet a=2 b=1", {"b=1", "a=3"}, BootSetup::other, "");
    // b=1 is on the line as asked and drops out, so only a=3 is left; it is written where a=2
    // stood, ahead of b=1.
    EXPECT_EQ(change.parameters, std::vector<std::string>{"a=3"});
    EXPECT_EQ(change.cmdline_after, "quiet a=3 b=1");
    // Nothing changes here, so no file is offered even though the host boots through GRUB.
    EXPECT_TRUE(plan_boot_change("quiet", {"quiet"}, BootSetup::grub, "").file.empty());
}

TEST(HostFacts, CgroupV1QuotasAndIrqbalancesBannedCpus) {
    // Each line is number:controllers:path. The cpu controller is found inside the list
    // cpu,cpuacct, the memory line is passed over, and 0::, the line of cgroup v2, names no
    // controller and so gives no path.
    EXPECT_EQ(parse_cgroup_v1_path("4:memory:/a\n1:cpu,cpuacct:/user.slice\n0::/\n", "cpu"),
              "/user.slice");
    EXPECT_EQ(parse_cgroup_v1_path("0::/\n", "cpu"), std::nullopt);
    // The arguments may come straight from the kernel's files: the newline at the end is dropped.
    // A quota that is no number gives no result, as the third case shows.
    EXPECT_EQ(v1_cpu_max("-1", "100000\n"), "max 100000");
    EXPECT_EQ(v1_cpu_max("50000", "100000"), "50000 100000");
    EXPECT_EQ(v1_cpu_max("x", "100000"), std::nullopt);
    // A commented-out assignment does not count, and the quotes around the value are removed.
    EXPECT_EQ(parse_irqbalance_banned(
                  "#IRQBALANCE_BANNED_CPULIST=1\nIRQBALANCE_BANNED_CPULIST=\"2-3\"\n"),
              "2-3");
    // The older variable holds a hexadecimal mask: c is binary 1100, so bits 2 and 3 are set and
    // the CPUs are 2-3. A file with neither variable gives no value.
    EXPECT_EQ(parse_irqbalance_banned("IRQBALANCE_BANNED_CPUS=0000000c\n"), "2-3");
    EXPECT_EQ(parse_irqbalance_banned("IRQBALANCE_ONESHOT=0\n"), std::nullopt);
    // debugfs prints the names of the set flags under dstate. The first text holds
    // IRQD_AFFINITY_MANAGED, the second does not.
    EXPECT_TRUE(
        managed_in_debugfs("handler:  handle_edge_irq\ndstate:   0x3640a200\n"
                           "            IRQD_AFFINITY_MANAGED\n"));
    EXPECT_FALSE(managed_in_debugfs("dstate:   0x00402200\n"));
}

}  // namespace
}  // namespace tickprobe
