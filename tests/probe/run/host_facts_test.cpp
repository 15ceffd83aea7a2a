// The parsers of /proc and /sys texts, on fixture files: real samples, and
// empty, truncated and malformed ones. A missing or odd text is unknown.
#include "probe/run/host_facts.hpp"
#include "probe/measure/interference.hpp"
#include "tests/golden.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tickprobe {
namespace {

std::string fixture(const std::string& name) { return read_file(FIXTURE_DIR "/" + name); }

TEST(ParseCpuinfo, TakesTheEntryOfTheMeasuredCpu) {
    const std::string text = fixture("cpuinfo_two_cpus.txt");
    const CpuInfo first = parse_cpuinfo(text, 0);
    EXPECT_EQ(first.model, "AMD EPYC");
    EXPECT_EQ(
        first.tsc,
        (TscFlags{
            .constant_tsc = true, .nonstop_tsc = true, .tsc_known_freq = true, .rdtscp = true}));
    const CpuInfo second = parse_cpuinfo(text, 1);
    EXPECT_EQ(second.model, "AMD EPYC <second> & co");
    EXPECT_EQ(
        second.tsc,
        (TscFlags{
            .constant_tsc = true, .nonstop_tsc = false, .tsc_known_freq = true, .rdtscp = true}));
    // A CPU without an entry of its own takes the first.
    EXPECT_EQ(parse_cpuinfo(text, 7).model, "AMD EPYC");
}

TEST(ParseCpuinfo, EmptyOrTruncatedTextsLeaveWhatIsMissingUnknown) {
    const CpuInfo empty = parse_cpuinfo(fixture("empty.txt"), 0);
    EXPECT_FALSE(empty.model);
    EXPECT_FALSE(empty.tsc);
    const CpuInfo truncated = parse_cpuinfo(fixture("cpuinfo_truncated.txt"), 0);
    EXPECT_EQ(truncated.model, "AMD EPYC");
    EXPECT_FALSE(truncated.tsc);  // the text ends before the flags
    EXPECT_FALSE(parse_cpuinfo("flags : constant_tsc\nmodel name : x\n", 0).model);  // no entry
}

TEST(KnownCpuList, ASysfsListOrUnknown) {
    EXPECT_EQ(known_cpu_list("0-3,8,10-11\n"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
    EXPECT_EQ(known_cpu_list("\n"), std::vector<int>{});
    EXPECT_FALSE(known_cpu_list("3-1"));
}

TEST(ParseCmdline, PicksTheParametersThatBearOnTimerNoise) {
    const BootParameters isolated = parse_cmdline(fixture("cmdline_isolated.txt"));
    EXPECT_EQ(isolated.isolcpus, "2-3");
    EXPECT_EQ(isolated.nohz_full, "2-3");
    EXPECT_EQ(isolated.rcu_nocbs, "2-3");
    EXPECT_EQ(isolated.max_cstate, "1");
    EXPECT_EQ(isolated.idle, "poll");
    EXPECT_EQ(isolated.mitigations, "off");

    const BootParameters vm = parse_cmdline(fixture("cmdline_vm.txt"));
    EXPECT_FALSE(vm.isolcpus);
    EXPECT_FALSE(vm.nohz_full);
    EXPECT_EQ(vm.mitigations, "auto,no_guest_host,no_guest_guest");
    // What follows "--" goes to init, not to the kernel.
    EXPECT_FALSE(parse_cmdline("quiet -- nohz_full=1").nohz_full);
    EXPECT_EQ(parse_cmdline("nohz_full").nohz_full, "");  // given bare
    EXPECT_FALSE(parse_cmdline(fixture("empty.txt")).idle);
}

TEST(ParseSysfsValues, SelectorsLinesAndNumbers) {
    EXPECT_EQ(parse_selected("always [madvise] never\n"), "madvise");
    EXPECT_FALSE(parse_selected("always madvise never"));
    EXPECT_FALSE(parse_selected("[]"));
    EXPECT_EQ(parse_line("  tsc \nhpet\n"), "tsc");
    EXPECT_FALSE(parse_line(" \n"));
    EXPECT_EQ(parse_sysfs_number("2800000\n"), 2800000u);
    EXPECT_FALSE(parse_sysfs_number("<unknown>"));
    EXPECT_FALSE(parse_sysfs_number(""));
    EXPECT_EQ(parse_nohz_full("(null)\n"), std::vector<int>{});
    EXPECT_EQ(parse_nohz_full("2-3\n"), (std::vector<int>{2, 3}));
    EXPECT_EQ(parse_nohz_full("\n"), std::vector<int>{});
    EXPECT_FALSE(parse_nohz_full("(nil)"));
}

TEST(HostText, HypervisorsByName) {
    const std::pair<std::string_view, const char*> vendors[] = {
        {std::string_view("KVMKVMKVM\0\0\0", 12), "KVM"},
        {"Microsoft Hv", "Hyper-V"},
        {"VMwareVMware", "VMware"},
        {"XenVMMXenVMM", "Xen"},
        {"TCGTCGTCGTCG", "QEMU (TCG)"},
        {"NewVisor\x1b[2J", "NewVisor\\x1b[2J"},  // unknown: as it is, printable
        {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", 12), "unknown"},
    };
    for (const auto& [vendor, name] : vendors) {
        EXPECT_EQ(hypervisor_name(true, vendor), name);
    }
    EXPECT_EQ(hypervisor_name(false, "KVMKVMKVM"), "none");  // no CPUID bit: bare metal
    // Driver names from /proc/interrupts are host text too.
    const std::vector<IrqSource> sources =
        parse_cpu_column(
            "           CPU0\n  24:   7   PCI-MSI  virtio\x1b]0;x\x07-input\nL\xff"
            "C:   3   Local\n",
            0)
            .value_or(std::vector<IrqSource>{});
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].description, "PCI-MSI virtio\\x1b]0;x\\x07-input");
    EXPECT_EQ(sources[1].name, "L\\xffC");
}

TEST(Preemption, DebugfsThenTheCommandLineThenTheBuiltInDefault) {
    KernelConfig dynamic;
    dynamic.preempt_dynamic = true;
    dynamic.preempt_model = "none";
    KernelConfig fixed;
    fixed.preempt_model = "voluntary";
    using Text = std::optional<std::string>;
    const struct {
        Text debugfs;
        Text cmdline;
        std::optional<KernelConfig> config;
        const char* model;  // nullptr: unknown
        const char* source;
    } cases[] = {
        {"none voluntary (full)\n", "none", dynamic, "full", "debugfs"},
        {"none voluntary full", "full", dynamic, "full", "preempt= on the command line"},
        {std::nullopt, "voluntary", dynamic, "voluntary", "preempt= on the command line"},
        {std::nullopt, std::nullopt, dynamic, "none", "the built-in default"},
        // Without PREEMPT_DYNAMIC the kernel ignores preempt=.
        {std::nullopt, "full", fixed, "voluntary", "the built-in default"},
        {std::nullopt, "full", std::nullopt, "full", "preempt= on the command line"},
        {std::nullopt, std::nullopt, std::nullopt, nullptr, ""},
    };
    for (const auto& c : cases) {
        const auto p = preemption_in_force(c.debugfs, c.cmdline, c.config);
        ASSERT_EQ(p.has_value(), c.model != nullptr) << c.debugfs.value_or("-");
        if (c.model != nullptr) {
            const Preemption found = p.value_or(Preemption{});
            EXPECT_EQ(found.model, c.model);
            EXPECT_EQ(found.source, c.source);
        }
    }
    const KernelConfig built =
        parse_kernel_config("CONFIG_PREEMPT_NONE=y\nCONFIG_PREEMPT_DYNAMIC=y\n", "f");
    EXPECT_EQ(built.preempt_model, "none");
    EXPECT_TRUE(built.preempt_dynamic);
    EXPECT_EQ(parse_kernel_config("CONFIG_PREEMPT=y\n", "f").preempt_model, "full");
    EXPECT_EQ(parse_kernel_config("CONFIG_PREEMPT_RT=y\n", "f").preempt_model, "rt");
    EXPECT_EQ(parse_cmdline("quiet preempt=full").preempt, "full");
}

TEST(ParseCounters, SchedstatWaitAndStealTicks) {
    EXPECT_EQ(parse_schedstat_wait("351438 7800000 12\n"), 7'800'000u);
    EXPECT_FALSE(parse_schedstat_wait("351438\n"));
    EXPECT_FALSE(parse_schedstat_wait(""));
    const std::string stat =
        "cpu  1 2 3 4 5 6 7 900 0 0\ncpu0 115359 0 8433 535281 119 0 2316 41 0 0\n"
        "cpu1 5 0 5 5 0 0 0 7 0 0\nintr 123\n";
    EXPECT_EQ(parse_steal_ticks(stat, 0), 41u);
    EXPECT_EQ(parse_steal_ticks(stat, 1), 7u);
    EXPECT_FALSE(parse_steal_ticks(stat, 2));
    EXPECT_FALSE(parse_steal_ticks("cpu3 1 2 3\n", 3));  // an old kernel without steal
}

TEST(ParseLoadavg, ThreeAveragesOrUnknown) {
    EXPECT_EQ(parse_loadavg("0.84 2.55 3.91 2/220 28874\n"),
              (std::vector<double>{0.84, 2.55, 3.91}));
    EXPECT_FALSE(parse_loadavg("0.84 2.55"));
    EXPECT_FALSE(parse_loadavg("a b c d"));
    EXPECT_FALSE(parse_loadavg(""));
}

TEST(ParseKernelConfig, BuiltOrNotAndTheTick) {
    const KernelConfig vm = parse_kernel_config(
        "#\n# Automatically generated file; DO NOT EDIT.\nCONFIG_NO_HZ_COMMON=y\n"
        "# CONFIG_NO_HZ_FULL is not set\nCONFIG_HZ_250=y\nCONFIG_HZ=250\n"
        "CONFIG_RCU_NOCB_CPU=y\n"
        "CONFIG_IRQ_TIME_ACCOUNTING=y\n",
        "/proc/config.gz");
    EXPECT_EQ(vm.hz, 250u);
    EXPECT_FALSE(vm.no_hz_full);
    EXPECT_TRUE(vm.rcu_nocb_cpu);
    EXPECT_TRUE(vm.irq_time_accounting);
    EXPECT_EQ(vm.source, "/proc/config.gz");
    const KernelConfig isolated =
        parse_kernel_config("CONFIG_HZ=1000\nCONFIG_NO_HZ_FULL=y\n", "/boot/config-6.1.0-28-amd64");
    EXPECT_EQ(isolated.hz, 1000u);
    EXPECT_TRUE(isolated.no_hz_full);
    EXPECT_FALSE(isolated.rcu_nocb_cpu);  // absent: not built
    EXPECT_FALSE(isolated.irq_time_accounting);
    const KernelConfig module = parse_kernel_config("CONFIG_NO_HZ_FULL=m\nCONFIG_HZ=x\n", "f");
    EXPECT_FALSE(module.no_hz_full);  // only a built-in counts
    EXPECT_FALSE(module.hz);
    EXPECT_FALSE(parse_kernel_config("", "f").hz);
}

TEST(ParseCpuColumn, ReadsTheColumnOfTheMeasuredCpu) {
    const std::vector<IrqSource> interrupts =
        parse_cpu_column(fixture("interrupts_four_cpus.txt"), 2).value_or(std::vector<IrqSource>{});
    ASSERT_EQ(interrupts.size(), 5u);  // ERR and MIS hold one total, not a column
    EXPECT_EQ(interrupts[0].name, "24");
    EXPECT_EQ(interrupts[0].description, "IO-APIC 5-edge ACPI:Ged");
    EXPECT_EQ(interrupts[1].name, "LOC");
    EXPECT_EQ(interrupts[1].count, 904010u);
    EXPECT_EQ(interrupts[1].description, "Local timer interrupts");
    EXPECT_EQ(interrupts[4].name, "TLB");
    EXPECT_EQ(interrupts[4].count, 1552u);

    const std::vector<IrqSource> softirqs =
        parse_cpu_column(fixture("softirqs_four_cpus.txt"), 3).value_or(std::vector<IrqSource>{});
    ASSERT_EQ(softirqs.size(), 6u);
    EXPECT_EQ(softirqs[1].name, "TIMER");
    EXPECT_EQ(softirqs[1].count, 4404u);
    EXPECT_EQ(softirqs[1].description, "");
}

TEST(ParseCpuColumn, MissingColumnEmptyTruncatedAndMalformedTexts) {
    EXPECT_FALSE(parse_cpu_column(fixture("interrupts_four_cpus.txt"), 7));  // no CPU7 column
    EXPECT_FALSE(parse_cpu_column(fixture("empty.txt"), 0));
    EXPECT_FALSE(parse_cpu_column(fixture("interrupts_malformed.txt"), 0));
    // A text cut inside a line keeps the lines that are whole up to the column.
    const std::vector<IrqSource> truncated =
        parse_cpu_column(fixture("interrupts_truncated.txt"), 3).value_or(std::vector<IrqSource>{});
    ASSERT_EQ(truncated.size(), 2u);
    EXPECT_EQ(truncated[1].name, "LOC");
    EXPECT_EQ(truncated[1].count, 900072u);
    // The header alone, and a line cut inside its counts.
    EXPECT_FALSE(parse_cpu_column("           CPU0       CPU1\n", 0));
    EXPECT_FALSE(parse_cpu_column("           CPU0       CPU1\nLOC:  75", 0));
}

TEST(InterferenceBetween, CountsWhatArrivedAndNamesTheThreeLargest) {
    std::vector<IrqSource> sources =
        parse_cpu_column(fixture("interrupts_four_cpus.txt"), 0).value_or(std::vector<IrqSource>{});
    ASSERT_EQ(sources.size(), 5u);
    InterferenceSnapshot before;
    before.interrupts = sources;
    before.voluntary_switches = 5;
    before.involuntary_switches = 1;
    sources[1].count += 1834;  // LOC
    sources[2].count += 3;     // RES
    sources[3].count += 40;    // CAL
    sources[4].count += 40;    // TLB, tied with CAL: the file's order decides
    sources.push_back({"NMI", "Non-maskable interrupts", 2});  // new since before
    InterferenceSnapshot after = before;
    after.interrupts = sources;
    after.involuntary_switches = 13;
    const Interference seen = interference_between(before, after, 0);
    EXPECT_EQ(seen.interrupts.total, 1834u + 3 + 40 + 40 + 2);
    ASSERT_EQ(seen.interrupts.largest.size(), 3u);
    EXPECT_EQ(seen.interrupts.largest[0].name, "LOC");
    EXPECT_EQ(seen.interrupts.largest[1].name, "CAL");
    EXPECT_EQ(seen.interrupts.largest[2].name, "TLB");
    EXPECT_FALSE(seen.softirqs.total);  // neither snapshot could read it
    EXPECT_EQ(seen.voluntary_switches, 0u);
    EXPECT_EQ(seen.involuntary_switches, 12u);
}

}  // namespace
}  // namespace tickprobe

namespace tickprobe {
namespace {

// Each CPU listed has its own facts, in the order listed.
TEST(ReadCpuFacts, EachCpuListedHasItsOwn) {
    const std::vector<CpuFacts> facts = read_cpu_facts({0, 0});
    ASSERT_EQ(facts.size(), 2U);
    EXPECT_EQ(facts[0].model, facts[1].model);
    // A CPU's siblings hold the CPU itself, where the host tells them.
    const std::vector<int> siblings = facts[0].smt_siblings.value_or(std::vector<int>{0});
    EXPECT_NE(std::ranges::find(siblings, 0), siblings.end());
    EXPECT_TRUE(read_cpu_facts({}).empty());
}

// PID 1's CPUs as its status file writes them.
TEST(ParseSettingsFiles, CpusAllowed) {
    EXPECT_EQ(
        parse_cpus_allowed("Name:\tsystemd\nCpus_allowed:\tffff\nCpus_allowed_list:\t0-3,8\n"),
        (std::vector<int>{0, 1, 2, 3, 8}));
    EXPECT_EQ(parse_cpus_allowed("Name:\tsystemd\n"), std::nullopt);
}

}  // namespace
}  // namespace tickprobe
