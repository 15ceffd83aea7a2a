// The settings checklist on the facts of several kinds of host: real
// command lines and boot set-ups, existing isolation, every CPU measured,
// managed interrupts, RT throttling and both cgroup versions. Each case
// holds the proposed parameters, the drop-in texts and the words.
#include "probe/settings/checklist.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/run/kernel_cmdline.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace tickprobe {
namespace {

// A run on `host` of the sample's CPU on each of `cpus`, their SMT siblings unknown.
Measurement run_on(const HostFacts& host, const std::vector<int>& cpus) {
    Measurement m{.facts = sample_results().facts, .cpus = {}};
    m.facts.host = host;
    for (const int cpu : cpus) {
        CpuMeasurement r = sample_results().measured;
        r.cpu = cpu;
        r.facts.smt_siblings = std::nullopt;
        m.cpus.push_back(std::move(r));
    }
    return m;
}

Settings settings_of(const Measurement& m, const std::vector<int>& housekeeping = {}) {
    return check_settings(m.facts, finish_cpus(m.facts, m.cpus, sample_limits()), housekeeping);
}

const Setting& row(const Settings& settings, std::string_view id) {
    const auto found = std::ranges::find(settings.rows, id, &Setting::id);
    EXPECT_NE(found, settings.rows.end()) << id;
    return found == settings.rows.end() ? settings.rows.front() : *found;
}

// A host with `cpus` CPUs booted with `cmdline`, its kernel built with
// nohz_full and RCU_NOCB_CPU, nothing else known.
HostFacts host_with(int cpus, const std::string& cmdline, BootSetup setup) {
    HostFacts h = sample_results().facts.host;
    h.logical_cpus = cpus;
    h.cmdline = cmdline;
    h.boot = parse_cmdline(cmdline);
    // The boot configuration gives the kernel what it runs with now.
    h.boot_config = {.setup = setup,
                     .grub_linux = {},
                     .grub_linux_default = {},
                     .grub_dropins = {},
                     .kernel_cmdline = {}};
    if (setup == BootSetup::grub) {
        // GRUB adds the image, the root and "ro" itself.
        KernelCmdline line = parse_kernel_cmdline(cmdline);
        std::erase_if(line.words, [](const KernelWord& w) {
            return w.key == "BOOT_IMAGE" || w.key == "root" || w.key == "ro" || w.key == "rw";
        });
        h.boot_config.grub_linux_default = cmdline_text(line);
    }
    if (setup == BootSetup::kernel_install) h.boot_config.kernel_cmdline = cmdline;
    h.kernel_config = KernelConfig{.hz = 250,
                                   .no_hz_full = true,
                                   .rcu_nocb_cpu = true,
                                   .preempt_model = std::nullopt,
                                   .source = "/proc/config.gz"};
    if (h.boot.isolcpus) {
        const auto isolated = parse_flagged_cpu_list(*h.boot.isolcpus, cpus);
        h.isolated_cpus = isolated ? isolated->cpus : std::vector<int>{};
    } else {
        h.isolated_cpus = std::vector<int>{};
    }
    h.nohz_full_cpus = h.boot.nohz_full ? known_cpu_list(*h.boot.nohz_full) : std::vector<int>{};
    return h;
}

struct BootCase {
    const char* name;
    HostFacts host;
    std::vector<int> measured;
    std::vector<std::string> parameters;  // to add or change
    std::string file;
    std::string text;  // the file's text, whole
    std::vector<std::string> merges;
    std::vector<std::string> notes;
};

TEST(Settings, ProposesOnlyTheChangeInTheFormOfTheHostsBootSetUp) {
    const std::string debian =
        "BOOT_IMAGE=/vmlinuz-6.1.0-18-amd64 root=UUID=2f7c ro quiet isolcpus=nohz,domain,2-3 "
        "rcu_nocbs=2-3";
    HostFacts kernel_install = host_with(8, "root=UUID=2f7c rw quiet", BootSetup::kernel_install);
    const std::vector<BootCase> cases = {
        {"a Debian GRUB host with isolation: merged, flags kept, only the change pasted",
         host_with(8, debian, BootSetup::grub),
         {7},
         {"isolcpus=nohz,domain,managed_irq,2-3,7", "nohz_full=2-3,7", "rcu_nocbs=2-3,7",
          "irqaffinity=0-1,4-6", "skew_tick=1", "nosoftlockup"},
         "/etc/default/grub.d/zz-tickprobe.cfg",
         "# The kernel parameters that tickprobe proposed. update-grub reads this file\n"
         "# after /etc/default/grub and the other drop-ins; it sets both variables\n"
         "# whole, as they were read, with each proposed parameter once.\n"
         "GRUB_CMDLINE_LINUX=\"isolcpus=nohz,domain,managed_irq,2-3,7 nohz_full=2-3,7 "
         "rcu_nocbs=2-3,7 irqaffinity=0-1,4-6 skew_tick=1 nosoftlockup\"\n"
         "GRUB_CMDLINE_LINUX_DEFAULT=\"quiet\"\n",
         {"isolcpus: keeps CPU 2-3 and the flags nohz,domain, and adds the flag managed_irq, "
          "which then applies to CPU 2-3 too: they stay out of housekeeping"},
         {}},
        {"an Ubuntu line: BOOT_IMAGE, root and ro stay GRUB's",
         host_with(4,
                   "BOOT_IMAGE=/boot/vmlinuz-6.8.0-31-generic root=/dev/mapper/ubuntu--vg-root ro "
                   "quiet splash vt.handoff=7",
                   BootSetup::grub),
         {3},
         {"isolcpus=managed_irq,domain,3", "nohz_full=3", "rcu_nocbs=3", "irqaffinity=0-2",
          "skew_tick=1", "nosoftlockup"},
         "/etc/default/grub.d/zz-tickprobe.cfg",
         "# The kernel parameters that tickprobe proposed. update-grub reads this file\n"
         "# after /etc/default/grub and the other drop-ins; it sets both variables\n"
         "# whole, as they were read, with each proposed parameter once.\n"
         "GRUB_CMDLINE_LINUX=\"isolcpus=managed_irq,domain,3 nohz_full=3 rcu_nocbs=3 "
         "irqaffinity=0-2 skew_tick=1 nosoftlockup\"\n"
         "GRUB_CMDLINE_LINUX_DEFAULT=\"quiet splash vt.handoff=7\"\n",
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
          "neither /etc/default/grub nor /etc/kernel/cmdline), each once, then reboot"}},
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
          "managed_irq, which then applies to CPU 0-1,4-5,8-9,12-13 too: they stay out of "
          "housekeeping"},
         {"set these in the boot configuration of this machine's VM or loader (this host has "
          "neither /etc/default/grub nor /etc/kernel/cmdline), each once, then reboot"}},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Settings s = settings_of(run_on(c.host, c.measured));
        EXPECT_EQ(s.boot.parameters, c.parameters);
        EXPECT_EQ(s.boot.file, c.file);
        EXPECT_EQ(s.boot.text, c.text);
        EXPECT_EQ(s.merges, c.merges);
        EXPECT_EQ(s.boot.notes, c.notes);
        // What /proc/cmdline would read: the host's own words kept, once.
        for (const std::string word : {"BOOT_IMAGE=", "root=", " ro "}) {
            const std::string line = " " + s.boot.cmdline_after + " ";
            const std::size_t first = line.find(word);
            EXPECT_EQ(first == std::string::npos ? 0 : line.find(word, first + 1),
                      first == std::string::npos ? 0 : std::string::npos)
                << word;
            EXPECT_EQ(
                s.boot.text.find(word),
                s.boot.file == "/etc/kernel/cmdline" && word == "root=" ? 0 : std::string::npos)
                << word;
        }
        if (c.host.boot_config.setup != BootSetup::grub) {
            for (const std::string& step : s.boot.steps) {
                EXPECT_EQ(step.find("update-grub"), std::string::npos);
            }
        }
    }
}

TEST(Settings, EveryCpuMeasuredKeepsHousekeepingCpus) {
    const struct {
        int cpus;
        std::vector<std::vector<int>> nodes;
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
        h.numa_nodes.clear();
        for (std::size_t n = 0; n < c.nodes.size(); ++n) {
            h.numa_nodes.push_back({static_cast<int>(n), c.nodes[n]});
        }
        std::vector<int> all;
        all.reserve(static_cast<std::size_t>(c.cpus));
        for (int cpu = 0; cpu < c.cpus; ++cpu) all.push_back(cpu);
        const Settings s = settings_of(run_on(h, all));
        EXPECT_EQ(s.housekeeping.kept, c.kept);
        if (c.cpus == 1) {
            EXPECT_EQ(s.housekeeping.why, "this host has one CPU: there is nothing to isolate");
            EXPECT_EQ(row(s, "isolcpus").cannot, s.housekeeping.why);
            continue;
        }
        EXPECT_EQ(s.housekeeping.cpus, c.kept);
        EXPECT_NE(s.housekeeping.why.find("kept for the kernel's own work, not isolated: CPU 0"),
                  std::string::npos)
            << s.housekeeping.why;
        // Every other CPU isolated: the checklist says the kernel's work is left to these.
        ASSERT_EQ(s.housekeeping.notes.size(), 1U);
        EXPECT_NE(s.housekeeping.notes[0].find("to CPU " + cpu_list_text(c.kept) + " alone"),
                  std::string::npos)
            << s.housekeeping.notes[0];
        // The routing lists point at the kept CPUs alone, never at none.
        const std::string kept = cpu_list_text(c.kept);
        EXPECT_EQ(row(s, "irqaffinity").recommended, kept);
        EXPECT_EQ(row(s, "kernel.watchdog_cpumask").recommended, kept);
        EXPECT_EQ(row(s, "workqueue cpumask").recommended, hex_mask(c.kept, c.cpus));
    }
}

// The housekeeping CPU is chosen on purpose, the same on every run of the
// host: CPU 0 and its SMT siblings whatever the run measured on them, or
// the CPUs of --housekeeping.
TEST(Settings, TheHousekeepingCpuIsChosenOnPurposeNotByTheRunsNoise) {
    HostFacts h = host_with(4, "quiet", BootSetup::grub);
    h.boot_cpu_siblings = std::vector<int>{0, 2};
    Measurement run = run_on(h, {0, 1, 2, 3});
    for (CpuMeasurement& r : run.cpus) {
        r.gap_interference.interrupts.largest = {{"24", "virtio0-input", r.cpu == 3 ? 900U : 3U}};
    }
    const Settings s = settings_of(run);
    EXPECT_EQ(s.housekeeping.kept, (std::vector<int>{0, 2}));
    EXPECT_EQ(s.housekeeping.isolate, (std::vector<int>{1, 3}));
    EXPECT_EQ(row(s, "isolcpus").recommended, "managed_irq,domain,1,3");
    EXPECT_NE(s.housekeeping.why.find("CPU 0,2, the housekeeping CPU 0,2 (the boot CPU and its "
                                      "SMT siblings; --housekeeping chooses others)"),
              std::string::npos)
        << s.housekeeping.why;
    // The boot CPU and its siblings stay beside the CPUs --housekeeping names.
    const Settings chosen = settings_of(run, {3});
    EXPECT_EQ(chosen.housekeeping.isolate, (std::vector<int>{1}));
    EXPECT_EQ(chosen.housekeeping.cpus, (std::vector<int>{0, 2, 3}));
    EXPECT_NE(chosen.housekeeping.why.find("(chosen by --housekeeping)"), std::string::npos);
    EXPECT_NE(std::ranges::find(chosen.housekeeping.notes,
                                "CPU 0,2, the boot CPU and its SMT siblings, stay for "
                                "housekeeping beside --housekeeping: the boot CPU keeps the "
                                "kernel's timekeeping on many kernels"),
              chosen.housekeeping.notes.end());
    // Only CPU 0 measured: nothing to isolate, and the row says why.
    const Settings alone = settings_of(run_on(h, {0}));
    EXPECT_TRUE(alone.housekeeping.isolate.empty());
    EXPECT_EQ(row(alone, "isolcpus").cannot,
              "CPU 0 stays for the kernel's own work, as the housekeeping CPU 0,2 (the boot CPU "
              "and its SMT siblings; --housekeeping chooses others): measure on other CPUs to "
              "isolate them");
}

// Over random hosts and CPU sets, no proposal isolates every CPU or empties
// a routing list.
TEST(Settings, NoProposalIsolatesEveryCpuOrEmptiesAMask) {
    std::mt19937 random(20261225);
    for (int trial = 0; trial < 300; ++trial) {
        const int cpus = 2 + static_cast<int>(random() % 63);
        std::vector<int> isolated;
        std::vector<int> measured;
        for (int cpu = 0; cpu < cpus; ++cpu) {
            if (random() % 4 == 0) isolated.push_back(cpu);
            if (random() % 2 == 0) measured.push_back(cpu);
        }
        if (measured.empty()) measured.push_back(static_cast<int>(random() % cpus));
        // A host that isolated every CPU itself has no housekeeping CPU to keep.
        if (isolated.size() == static_cast<std::size_t>(cpus)) isolated.pop_back();
        const std::string cmdline =
            isolated.empty() ? "quiet" : "quiet isolcpus=" + cpu_list_text(isolated);
        const HostFacts h = host_with(cpus, cmdline, BootSetup::grub);
        const Settings s = settings_of(run_on(h, measured));
        SCOPED_TRACE(std::to_string(cpus) + " CPUs, isolated " + cpu_list_text(isolated) +
                     ", measured " + cpu_list_text(measured));
        const auto proposed = parse_flagged_cpu_list(row(s, "isolcpus").recommended, cpus);
        ASSERT_TRUE(proposed.has_value());
        EXPECT_LT(proposed->cpus.size(), static_cast<std::size_t>(cpus));
        // Nothing the host isolated is dropped.
        EXPECT_EQ(cpu_difference(isolated, proposed->cpus), std::vector<int>{});
        for (const char* id : {"irqaffinity", "kernel.watchdog_cpumask"}) {
            const auto list = parse_cpu_list(row(s, id).recommended);
            ASSERT_TRUE(list.has_value()) << id;
            EXPECT_FALSE(list->empty()) << id;
            EXPECT_EQ(cpu_intersection(*list, proposed->cpus), std::vector<int>{}) << id;
        }
        EXPECT_NE(row(s, "workqueue cpumask").recommended, "0");
    }
}

// The proposed lists and masks of a checklist, parsed back as the kernel reads them.
struct Proposed {
    std::vector<int> isolated;             // isolcpus=, nohz_full= and rcu_nocbs= together
    std::vector<std::vector<int>> routed;  // each routing list and mask
};

Proposed proposed_lists(const Settings& s, int count) {
    Proposed out;
    for (const Setting& r : s.rows) {
        if (r.id == "isolcpus") {
            out.isolated =
                cpu_union(out.isolated, parse_flagged_cpu_list(r.recommended, count)->cpus);
        } else if (r.id == "nohz_full" || r.id == "rcu_nocbs") {
            out.isolated = cpu_union(out.isolated, *parse_cpu_list(r.recommended, count));
        } else if (r.id == "irqaffinity" || r.id == "kernel.watchdog_cpumask") {
            out.routed.push_back(*parse_cpu_list(r.recommended, count));
        } else if (r.id == "workqueue cpumask" || r.id == "writeback cpumask") {
            out.routed.push_back(mask_cpus(r.recommended).value_or(std::vector<int>{}));
        }
    }
    return out;
}

// Shapes of host on which a pasted checklist went wrong: each keeps a
// housekeeping CPU out of every isolation list, names only online CPUs in
// what it adds, never empties a mask, and keeps the old lists.
TEST(Settings, StaySafeOnEveryShapeOfHost) {
    struct Shape {
        const char* name;
        HostFacts host;
        std::vector<int> measured;
        std::vector<int> housekeeping;  // --housekeeping
        std::vector<int> expected;      // the housekeeping CPUs left
        std::string merge;              // a line the merges must hold, or none
    };
    HostFacts managed_only = host_with(15, "quiet isolcpus=managed_irq,0-11", BootSetup::grub);
    managed_only.isolated_cpus = std::vector<int>{};  // the file lists domain isolation only
    HostFacts nohz = host_with(15, "quiet nohz_full=12-14", BootSetup::grub);
    HostFacts hotplug = host_with(20, "quiet", BootSetup::grub);
    hotplug.online_cpus = std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    hotplug.tuning.workqueue_cpumask = "fffff";
    hotplug.tuning.writeback_cpumask = "fffff";
    hotplug.tuning.default_smp_affinity = "fffff";
    HostFacts partitioned = host_with(8, "quiet", BootSetup::grub);
    partitioned.partition_isolated_cpus = std::vector<int>{0, 1};
    const std::vector<int> all15 = *parse_cpu_list("0-14");
    const std::vector<Shape> shapes = {
        {"an existing managed_irq-only list",
         managed_only,
         {12, 13, 14},
         {},
         {12},
         "isolcpus: keeps CPU 0-11 and the flags managed_irq, and adds the flag domain, which "
         "then applies to CPU 0-11 too: they stay out of housekeeping"},
        {"an existing nohz_full list, every CPU measured", nohz, all15, {}, {0}, ""},
        {"hotplug slots: 20 possible, 15 online", hotplug, all15, {}, {0}, ""},
        {"nohz_full on the boot CPU",
         host_with(8, "quiet nohz_full=0-3", BootSetup::grub),
         {4, 5, 6, 7},
         {},
         {4},
         ""},
        {"an isolated cpuset partition holding CPU 0", partitioned, {4, 5}, {}, {2, 3, 6, 7}, ""},
        {"--housekeeping 3,4 with every CPU measured",
         host_with(8, "quiet", BootSetup::grub),
         {0, 1, 2, 3, 4, 5, 6, 7},
         {3, 4},
         {0, 3, 4},
         ""},
    };
    for (const Shape& c : shapes) {
        SCOPED_TRACE(c.name);
        const int count = c.host.logical_cpus.value_or(0);
        const std::vector<int> online =
            c.host.online_cpus.value_or(*parse_cpu_list("0-" + std::to_string(count - 1)));
        const Settings s = settings_of(run_on(c.host, c.measured), c.housekeeping);
        EXPECT_EQ(s.housekeeping.cpus, c.expected);
        const Proposed p = proposed_lists(s, count);
        EXPECT_EQ(cpu_intersection(p.isolated, s.housekeeping.cpus), std::vector<int>{});
        EXPECT_EQ(cpu_difference(p.isolated, online), std::vector<int>{});
        for (const std::vector<int>& list : p.routed) {
            EXPECT_FALSE(list.empty());
            EXPECT_EQ(cpu_difference(list, s.housekeeping.cpus), std::vector<int>{});
        }
        for (const std::string& command : s.at_runtime) {
            for (const int cpu : cpu_difference(*parse_cpu_list("0-19"), online)) {
                EXPECT_EQ(command.find(" " + std::to_string(cpu) + " >"), std::string::npos)
                    << command;
            }
        }
        if (!c.merge.empty()) {
            EXPECT_NE(std::ranges::find(s.merges, c.merge), s.merges.end())
                << (s.merges.empty() ? "" : s.merges.front());
        }
    }
    // The hotplug host names its offline CPUs once, as offline.
    const Settings plugged = settings_of(run_on(hotplug, all15));
    EXPECT_EQ(row(plugged, "workqueue cpumask").recommended, "00001");
    EXPECT_NE(std::ranges::find(plugged.housekeeping.notes,
                                "CPU 15-19 can be plugged in but are offline: no list names them"),
              plugged.housekeeping.notes.end());
    // Every CPU isolated already: nothing is proposed, and the reason is given.
    const Settings none = settings_of(run_on(host_with(4, "isolcpus=0-3", BootSetup::grub), {2}));
    EXPECT_TRUE(none.housekeeping.cpus.empty());
    for (const std::string& parameter : none.boot.parameters) {
        for (const char* key : {"isolcpus=", "nohz_full=", "rcu_nocbs=", "irqaffinity="}) {
            EXPECT_FALSE(parameter.starts_with(key)) << parameter;
        }
    }
    EXPECT_NE(row(none, "irqaffinity").cannot.find("every CPU of this host is isolated already"),
              std::string::npos);
}

// irqbalance's ban list always holds the CPUs isolated already, which it
// bans by itself only while no list is set, and replaces a mask it reads
// first; the edit lasts, with the restart.
TEST(Settings, IrqbalanceKeepsItsOwnBanAndReplacesAMask) {
    const struct {
        const char* name;
        std::optional<std::string> list;
        std::optional<std::string> mask;
        std::optional<bool> met;
        std::vector<std::string> lasting;
    } cases[] = {
        {"no list: its own ban of 2-5 covers nothing measured",
         std::nullopt,
         std::nullopt,
         false,
         {"sed -i '/^[[:space:]]*IRQBALANCE_BANNED_CPULIST=/d' /etc/default/irqbalance",
          "echo 'IRQBALANCE_BANNED_CPULIST=2-5,14' >> /etc/default/irqbalance",
          "systemctl restart irqbalance"}},
        {"a mask, replaced",
         "1",
         "2",
         false,
         {"sed -i '/^[[:space:]]*IRQBALANCE_BANNED_CPUS=/d' /etc/default/irqbalance",
          "sed -i '/^[[:space:]]*IRQBALANCE_BANNED_CPULIST=/d' /etc/default/irqbalance",
          "echo 'IRQBALANCE_BANNED_CPULIST=1-5,14' >> /etc/default/irqbalance",
          "systemctl restart irqbalance"}},
        {"a list that bans it already", "2-5,14", std::nullopt, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostFacts h = host_with(15, "quiet isolcpus=2-5", BootSetup::grub);
        h.tuning.irqbalance = true;
        h.tuning.irqbalance_banned = c.list;
        h.tuning.irqbalance_banned_mask = c.mask;
        const Settings s = settings_of(run_on(h, {14}));
        EXPECT_EQ(row(s, "irqbalance").met, c.met);
        EXPECT_EQ(s.lasting, c.lasting);
        if (c.mask) {
            EXPECT_NE(row(s, "irqbalance").change.find("in place of IRQBALANCE_BANNED_CPUS=2"),
                      std::string::npos);
        }
    }
}

// The PM QoS row says what the run held: 0 is what the scheduler needs, a
// looser target (--latency) or none is not.
TEST(Settings, ThePmQosRowSaysWhatTheRunHeld) {
    const std::tuple<std::optional<std::uint32_t>, bool, const char*> cases[] = {
        {0U, true, "held at 0 (--pm-qos) by this run"},
        {50U, false, "held at 50 µs (--latency) by this run"},
        {std::nullopt, false, "not held by this run"}};
    for (const auto& [held, met, current] : cases) {
        Measurement run = run_on(host_with(4, "quiet", BootSetup::grub), {3});
        run.facts.pm_qos_us = held;
        const Setting pm_qos = row(settings_of(run), "PM QoS");
        EXPECT_EQ(pm_qos.met, met) << current;
        EXPECT_EQ(pm_qos.current, current);
        EXPECT_EQ(pm_qos.cannot, "");
    }
    // Without a cpuidle driver no latency target changes how a CPU idles.
    Measurement run = run_on(host_with(4, "quiet", BootSetup::grub), {2, 3});
    run.cpus[1].facts.cpuidle = {"none", "menu", {}};
    EXPECT_EQ(row(settings_of(run), "PM QoS").cannot, "");
    run.cpus[0].facts.cpuidle = {"none", "menu", {}};
    EXPECT_EQ(row(settings_of(run), "PM QoS").cannot,
              "no cpuidle driver: the CPUs idle the architecture's way, which no latency target "
              "changes");
}

// A setting that is per CPU has a row for each measured CPU: the fair
// server, with its caution, the governor and the interrupts counted.
TEST(Settings, EachMeasuredCpuHasItsOwnRowWhereASettingIsPerCpu) {
    HostFacts h = host_with(8, "quiet", BootSetup::grub);
    h.irq_affinities = {{23, {0, 1, 2, 3, 4, 5, 6, 7}, IrqKind::movable},
                        {24, {0, 1, 2, 3, 4, 5, 6, 7}, IrqKind::movable}};
    Measurement run = run_on(h, {3, 4});
    for (CpuMeasurement& r : run.cpus) {
        r.facts.governor = "powersave";
        r.facts.fair_server_runtime_ns = 50'000'000;
        r.gap_interference.interrupts.largest = {{std::to_string(20 + r.cpu), "virtio", 5}};
    }
    const Settings s = settings_of(run);
    for (const char* id : {"fair server", "cpufreq governor", "interrupt affinity"}) {
        std::vector<int> cpus;
        for (const Setting& r : s.rows) {
            if (r.id == id) cpus.push_back(r.cpu.value_or(-1));
        }
        EXPECT_EQ(cpus, (std::vector<int>{3, 4})) << id;
    }
    for (const std::string command : {"echo 0 > /sys/kernel/debug/sched/fair_server/cpu3/runtime",
                                      "echo 0 > /sys/kernel/debug/sched/fair_server/cpu4/runtime",
                                      "cpupower -c 4 frequency-set -g performance",
                                      "echo 0-2,5-7 > /proc/irq/23/smp_affinity_list",
                                      "echo 0-2,5-7 > /proc/irq/24/smp_affinity_list"}) {
        EXPECT_NE(std::ranges::find(s.at_runtime, command), s.at_runtime.end()) << command;
    }
    EXPECT_NE(row(s, "fair server").why.find("starves the CPU's kernel threads"),
              std::string::npos);
    EXPECT_EQ(setting_name(row(s, "fair server")), "fair server (CPU 3)");
}

// A row that cannot work here is no unmet row to act on, and the host side
// is claimed only from what was measured.
TEST(Settings, WordsFollowTheEvidence) {
    HostFacts h = host_with(4, "quiet", BootSetup::grub);
    h.kernel_config = KernelConfig{.hz = 250,
                                   .rcu_nocb_cpu = true,
                                   .preempt_model = std::nullopt,
                                   .source = "/proc/config.gz"};
    h.hypervisor = "KVM";
    Measurement run = run_on(h, {3});
    run.cpus[0].gap_interference.steal_ns = 0;
    const Settings s = settings_of(run);
    EXPECT_EQ(row(s, "nohz_full").cannot, "not built: # CONFIG_NO_HZ_FULL is not set");
    EXPECT_NE(
        std::ranges::find(s.left_off, "nohz_full=3: not built: # CONFIG_NO_HZ_FULL is not set"),
        s.left_off.end());
    EXPECT_EQ(row(s, "host-side settings").why,
              "whether other work shares these vCPUs' host cores is unknown from inside the "
              "guest: no steal time was counted, and time outside the guest did not dominate the "
              "gaps");
    // GRUB's drop-in directory need not exist: the change makes it first.
    EXPECT_EQ(s.boot.before, std::vector<std::string>{"mkdir -p /etc/default/grub.d"});
    // Steal time, read in ticks, is claimed a tick less a CPU.
    run = run_on(h, {2, 3});
    for (CpuMeasurement& cpu : run.cpus) {
        cpu.gap_interference.steal_ns = 10'000'000;
        cpu.gap_interference.tick_ns = 10'000'000;
    }
    EXPECT_EQ(row(settings_of(run), "host-side settings").why,
              "whether other work shares these vCPUs' host cores is unknown from inside the "
              "guest: the steal time read (20 ms, in ticks) may be almost none, and time outside "
              "the guest did not dominate the gaps");
    // Where interrupts, accounted exactly, fill the gaps, steal time is no
    // main cause, but what it certainly took still stands.
    if (auto& config = run.facts.host.kernel_config) config->irq_time_accounting = true;
    for (CpuMeasurement& cpu : run.cpus) cpu.gap_interference.interrupt_ns = 1'000'000'000;
    run.cpus[1].gap_interference.steal_ns = 30'000'000;
    EXPECT_EQ(row(settings_of(run), "host-side settings").why,
              "the hypervisor took at least 20 ms of these vCPUs' time in the gap phase (steal, "
              "counted): other work shares their host cores");
    // A main cause outside the guest is one CPU's figure: the row says whose.
    if (auto& config = run.facts.host.kernel_config) config->irq_time_accounting = false;
    const std::string cause =
        "about 100% of the time lost in gaps ≥ 10 µs went to steal time (inferred from the "
        "counters, which saw 20 ms of it over the whole gap phase); no setting inside this guest "
        "removes it";
    EXPECT_EQ(row(settings_of(run), "host-side settings").why, "on CPU 3: " + cause);
    run.cpus[0].gap_interference.steal_ns = 30'000'000;
    EXPECT_EQ(row(settings_of(run), "host-side settings").why,
              "time outside the guest was the main cause of the long gaps on CPU 2-3; on CPU 2: " +
                  cause);
}

TEST(Settings, AManagedInterruptIsNamedAndNeverWritten) {
    HostFacts h = host_with(4, "quiet", BootSetup::grub);
    h.managed_irqs = std::vector<int>{36};
    Measurement run = run_on(h, {3});
    run.cpus[0].gap_interference.interrupts.largest = {{"24", "virtio0-input", 40},
                                                       {"36", "nvme0q3", 12}};
    const Settings s = settings_of(run);
    const Setting& affinity = row(s, "interrupt affinity");
    EXPECT_EQ(affinity.change, "echo 0-2 > /proc/irq/24/smp_affinity_list");
    EXPECT_NE(affinity.why.find("irq 36's affinity is managed by the kernel (debugfs): no write "
                                "moves it"),
              std::string::npos)
        << affinity.why;
    // Where neither debugfs nor /proc/irq tells, no write is offered.
    h.managed_irqs.reset();
    run = run_on(h, {3});
    run.cpus[0].gap_interference.interrupts.largest = {{"24", "virtio0-input", 40}};
    const Setting unknown = row(settings_of(run), "interrupt affinity");
    EXPECT_TRUE(unknown.commands.empty());
    EXPECT_NE(unknown.why.find("whether irq 24 may be moved is unknown (neither debugfs nor "
                               "/proc/irq tells): no write is proposed"),
              std::string::npos)
        << unknown.why;
    // Before 6.12 a managed interrupt's file is writable too: without
    // debugfs such an interrupt is unknown, and neither row writes it.
    h.irq_affinities = {{24, {0, 1, 2, 3}, IrqKind::movable}, {36, {3}, IrqKind::unknown}};
    h.tuning.default_smp_affinity = "f";
    run = run_on(h, {3});
    run.cpus[0].gap_interference.interrupts.largest = {{"36", "nvme0q3", 12}};
    const Settings old_kernel = settings_of(run);
    EXPECT_TRUE(row(old_kernel, "interrupt affinity").commands.empty());
    EXPECT_EQ(row(old_kernel, "default interrupt affinity").commands,
              (std::vector<std::string>{
                  "echo 7 > /proc/irq/default_smp_affinity",
                  "for irq in 24; do echo 0-2 > /proc/irq/$irq/smp_affinity_list; done"}));
    // The file's mode tells too: a read-only smp_affinity is never written.
    h.irq_affinities = {{24, {0, 1, 2, 3}, IrqKind::movable}, {36, {3}, IrqKind::managed}};
    run = run_on(h, {3});
    run.cpus[0].gap_interference.interrupts.largest = {{"24", "virtio0-input", 40},
                                                       {"36", "nvme0q3", 12}};
    const Setting by_mode = row(settings_of(run), "interrupt affinity");
    EXPECT_EQ(by_mode.commands,
              std::vector<std::string>{"echo 0-2 > /proc/irq/24/smp_affinity_list"});
    EXPECT_NE(by_mode.why.find("irq 36's affinity is read-only (/proc/irq/36/smp_affinity is "
                               "mode 0444): no write moves it"),
              std::string::npos)
        << by_mode.why;
    EXPECT_EQ(by_mode.why.find("where the kernel manages"), std::string::npos) << by_mode.why;
}

// The default affinity of new interrupts is met only where no movable
// interrupt still goes to a CPU to isolate: the mask alone is not enough.
TEST(Settings, TheDefaultAffinityRowCountsTheInterruptsAlreadyThere) {
    HostFacts h = host_with(4, "quiet", BootSetup::grub);
    h.tuning.default_smp_affinity = "7";  // CPU 0-2: new interrupts avoid CPU 3
    h.irq_affinities = {{24, {0, 1, 2}, IrqKind::movable}};
    EXPECT_EQ(row(settings_of(run_on(h, {3})), "default interrupt affinity").met, true);
    h.irq_affinities = {{24, {0, 1, 2, 3}, IrqKind::movable}};
    const Settings s = settings_of(run_on(h, {3}));
    const Setting& still = row(s, "default interrupt affinity");
    EXPECT_EQ(still.met, false);
    EXPECT_NE(still.current.find("1 movable interrupts may go to CPU 3"), std::string::npos)
        << still.current;
}

// RT throttling is named as the sysctl sets it: on, throttling nothing, or off.
TEST(Settings, TheRealTimeRowSaysWhatThrottlingDoes) {
    const struct {
        const char* name;
        std::string runtime;
        std::string period;
        std::string words;
    } throttling[] = {
        {"on", "950000", "1000000",
         "kernel.sched_rt_runtime_us 950000 of a 1000000 µs period: real-time tasks that have "
         "run 950000 µs of a period are stopped for the rest of it, 5.0%; -1 turns that off for "
         "every CPU of the host (the sysctl is global), wise only where every real-time thread "
         "sleeps"},
        {"runtime equal to the period", "1000000", "1000000",
         "kernel.sched_rt_runtime_us 1000000 of a 1000000 µs period throttles nothing"},
        {"off", "-1", "1000000",
         "kernel.sched_rt_runtime_us is -1: real-time tasks are never throttled, on any CPU of "
         "the host"},
    };
    for (const auto& t : throttling) {
        HostFacts h = host_with(4, "quiet", BootSetup::grub);
        h.tuning.sched_rt_runtime_us = t.runtime;
        h.tuning.sched_rt_period_us = t.period;
        const Setting rt = row(settings_of(run_on(h, {3})), "real-time priority");
        EXPECT_NE(rt.change.find(t.words), std::string::npos) << t.name << ": " << rt.change;
    }
}

// cgroup v1's quota is read as v2's cpu.max; a partition is offered only
// with cgroup v2's cpuset.
TEST(Settings, TheCgroupRowsFollowTheHierarchy) {
    HostFacts v1 = host_with(4, "quiet", BootSetup::grub);
    v1.cgroup = "/";
    v1.tuning.cpu_max = v1_cpu_max("-1", "100000");
    v1.tuning.cpu_max_source = "cgroup v1 cpu.cfs_quota_us";
    const Settings one = settings_of(run_on(v1, {3}));
    EXPECT_EQ(row(one, "cgroup CPU quota").met, true);
    EXPECT_EQ(row(one, "cgroup CPU quota").current, "max 100000 (cgroup v1 cpu.cfs_quota_us)");
    EXPECT_EQ(row(one, "isolcpus").change.find("cpuset"), std::string::npos);
    HostFacts v2 = v1;
    v2.tuning.cpu_max = "50000 100000";
    v2.tuning.cpu_max_source = "cgroup v2 cpu.max";
    v2.tuning.cpuset_partitions = true;
    const Settings two = settings_of(run_on(v2, {3}));
    EXPECT_EQ(row(two, "cgroup CPU quota").met, false);
    EXPECT_EQ(row(two, "cgroup CPU quota").change, "echo max > /sys/fs/cgroup/cpu.max");
    EXPECT_NE(row(two, "isolcpus").change.find("cgroup v2 cpuset partition"), std::string::npos);
}

// preempt=full where the kernel can choose its model at boot; where it
// cannot, the row says so.
TEST(Settings, PreemptFullOnlyWhereTheKernelCanChoose) {
    HostFacts dynamic = host_with(4, "preempt=none", BootSetup::grub);
    dynamic.kernel_config = KernelConfig{.hz = 250,
                                         .no_hz_full = true,
                                         .rcu_nocb_cpu = true,
                                         .preempt_dynamic = true,
                                         .preempt_model = std::nullopt,
                                         .source = "/proc/config.gz"};
    dynamic.preemption = Preemption{"none", "preempt= on the command line"};
    const Settings full = settings_of(run_on(dynamic, {3}));
    EXPECT_EQ(row(full, "preempt").met, false);
    EXPECT_NE(std::ranges::find(full.boot.parameters, "preempt=full"), full.boot.parameters.end());
    dynamic.kernel_config = KernelConfig{.hz = 250,
                                         .no_hz_full = true,
                                         .rcu_nocb_cpu = true,
                                         .preempt_model = std::nullopt,
                                         .source = "/proc/config.gz"};
    EXPECT_FALSE(row(settings_of(run_on(dynamic, {3})), "preempt").cannot.empty());
}

// irqbalance running without the measured CPUs banned is not met: the
// change bans them beside its own.
TEST(Settings, IrqbalanceMustBanTheMeasuredCpus) {
    HostFacts balanced = host_with(4, "quiet", BootSetup::grub);
    balanced.tuning.irqbalance = true;
    balanced.tuning.irqbalance_banned = "2";
    const Setting irqbalance = row(settings_of(run_on(balanced, {3})), "irqbalance");
    EXPECT_EQ(irqbalance.met, false);
    EXPECT_EQ(irqbalance.change,
              "IRQBALANCE_BANNED_CPULIST=2-3 in /etc/default/irqbalance, then systemctl restart "
              "irqbalance");
    EXPECT_EQ(irqbalance.kind, SettingKind::file);
}

// Sysctls come as a file for /etc/sysctl.d, apart from the other commands.
TEST(Settings, SysctlsComeAsAFileApartFromTheCommands) {
    HostFacts guest = host_with(4, "quiet", BootSetup::grub);
    guest.tuning.timer_migration = "1";
    guest.tuning.workqueue_cpumask = "f";
    const Settings sysctl = settings_of(run_on(guest, {3}));
    EXPECT_EQ(sysctl.sysctls.file, "/etc/sysctl.d/90-tickprobe.conf");
    EXPECT_NE(sysctl.sysctls.text.find("kernel.timer_migration = 0\n"), std::string::npos);
    EXPECT_EQ(sysctl.sysctls.step, "sysctl --system");
    EXPECT_NE(
        std::ranges::find(sysctl.at_runtime, "echo 7 > /sys/devices/virtual/workqueue/cpumask"),
        sysctl.at_runtime.end());
}

TEST(Settings, ParametersReplaceTheirKeyAndInitsArgumentsStayLast) {
    EXPECT_EQ(with_parameters("quiet nohz_full=1 -- init", {"nohz_full=3", "skew_tick=1"}),
              "quiet nohz_full=3 skew_tick=1 -- init");
    EXPECT_EQ(with_parameters("", {"isolcpus=2"}), "isolcpus=2");
    EXPECT_EQ(with_parameters("  a  b ", {}), "a b");
    // A parameter already on the line as it is needs no change.
    const BootChange change =
        plan_boot_change("quiet a=2 b=1", {"b=1", "a=3"}, BootConfig{.setup = BootSetup::other});
    EXPECT_EQ(change.parameters, std::vector<std::string>{"a=3"});
    EXPECT_EQ(change.cmdline_after, "quiet a=3 b=1");
    EXPECT_TRUE(plan_boot_change("quiet", {"quiet"},
                                 BootConfig{.setup = BootSetup::grub, .grub_linux = "quiet"})
                    .file.empty());
}

TEST(HostFacts, CgroupV1QuotasAndManagedInterrupts) {
    EXPECT_EQ(parse_cgroup_v1_path("4:memory:/a\n1:cpu,cpuacct:/user.slice\n0::/\n", "cpu"),
              "/user.slice");
    EXPECT_EQ(parse_cgroup_v1_path("0::/\n", "cpu"), std::nullopt);
    EXPECT_EQ(v1_cpu_max("-1", "100000\n"), "max 100000");
    EXPECT_EQ(v1_cpu_max("50000", "100000"), "50000 100000");
    EXPECT_EQ(v1_cpu_max("x", "100000"), std::nullopt);
    EXPECT_TRUE(
        managed_in_debugfs("handler:  handle_edge_irq\ndstate:   0x3640a200\n"
                           "            IRQD_AFFINITY_MANAGED\n"));
    EXPECT_FALSE(managed_in_debugfs("dstate:   0x00402200\n"));
}

}  // namespace
}  // namespace tickprobe
