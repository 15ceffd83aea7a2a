// The host model's readers, each by the rules of the program that reads
// the same file: the shell for GRUB and irqbalance, systemd for
// CPUAffinity=, the kernel for an interrupt's mode; and a small host tree
// read through its root.
#include "probe/run/host_model.hpp"
#include "tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tickprobe {
namespace {

TEST(HostModel, ShellAssignmentsAsTheShellSourcesThem) {
    const struct {
        const char* text;
        const char* name;
        const char* value;
    } cases[] = {
        {"A=1\nA=2\n", "A", "2"},  // the last assignment wins
        {"A=\"x y\"", "A", "x y"},
        {"A='$B x'", "A", "$B x"},
        {"B=1\nA=\"$B ${B}2\"", "A", "1 12"},
        {R"(A="a\"b\$c")", "A", "a\"b$c"},
        {"  export A=\"v\"  # a comment", "A", "v"},
        {"#A=1\nA=2", "A", "2"},
        {"A=\"one \\\ntwo\"", "A", "one two"},
        {"if true; then\n  A=inside\nfi", "A", "inside"},
        {"A=x y", "A", "x"},  // "y" is a command the assignment is given to
        {"A=\"unterminated", "A", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ShellVariables variables = shell_assignments(c.text, {});
        EXPECT_EQ(variables[c.name], c.value);
    }
    // A drop-in reads the variables the files before it left.
    ShellVariables grub = shell_assignments("GRUB_CMDLINE_LINUX=\"quiet\"", {});
    grub = shell_assignments("GRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX isolcpus=2-3\"", grub);
    EXPECT_EQ(grub["GRUB_CMDLINE_LINUX"], "quiet isolcpus=2-3");
}

TEST(HostModel, AnInterruptIsMovableOnlyWhereThatIsKnown) {
    const struct {
        std::optional<bool> debugfs;
        bool writable;
        bool mode_tells;
        IrqKind kind;
    } cases[] = {
        {true, true, false, IrqKind::managed},
        {false, true, false, IrqKind::movable},
        {false, false, true, IrqKind::unknown},
        {std::nullopt, false, false, IrqKind::managed},
        {std::nullopt, true, true, IrqKind::movable},
        {std::nullopt, true, false, IrqKind::unknown},  // before 6.12: a managed one is 0644 too
    };
    for (const auto& c : cases) {
        EXPECT_EQ(irq_kind(c.debugfs, c.writable, c.mode_tells), c.kind);
    }
    for (const auto& [release, read_only] :
         std::vector<std::pair<std::string, bool>>{{"6.12.0", true},
                                                   {"6.11.9-amd64", false},
                                                   {"7.3.0-fc", true},
                                                   {"5.15.0-91", false},
                                                   {"6.1", false},
                                                   {"junk", false}}) {
        EXPECT_EQ(managed_affinity_read_only(release), read_only) << release;
    }
}

TEST(HostModel, SystemdsCpuAffinityAddsUpAndAnEmptyOneClears) {
    EXPECT_EQ(
        systemd_cpu_affinity({"[Manager]\nCPUAffinity=0-3\n", "[Manager]\nCPUAffinity=8 9\n"}),
        (std::vector<int>{0, 1, 2, 3, 8, 9}));
    EXPECT_EQ(systemd_cpu_affinity(
                  {"[Manager]\nCPUAffinity=0-3\n", "[Manager]\nCPUAffinity=\nCPUAffinity=1\n"}),
              std::vector<int>{1});
    EXPECT_EQ(systemd_cpu_affinity({"[Manager]\n#CPUAffinity=1\n", "[Unit]\nCPUAffinity=2\n"}),
              std::nullopt);
}

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A copy of a host read through its root: sparse NUMA nodes, the SMT
// cores, GRUB with drop-ins in their order, irqbalance in both spellings.
TEST(HostModel, AHostTreeReadsThroughItsRoot) {
    const TempDir dir;
    const std::filesystem::path& root = dir.path();
    write(root / "sys/devices/system/node/node0/cpulist", "0-1\n");
    write(root / "sys/devices/system/node/node2/cpulist", "2-3\n");
    write(root / "sys/devices/system/node/online", "0,2\n");
    for (int cpu = 0; cpu < 4; ++cpu) {
        write(root / ("sys/devices/system/cpu/cpu" + std::to_string(cpu) +
                      "/topology/thread_siblings_list"),
              cpu % 2 == 0 ? std::to_string(cpu) + "-" + std::to_string(cpu + 1) + "\n"
                           : std::to_string(cpu - 1) + "-" + std::to_string(cpu) + "\n");
    }
    write(root / "etc/default/grub", "GRUB_CMDLINE_LINUX_DEFAULT=\"quiet\"\n");
    write(root / "etc/default/grub.d/10-iso.cfg",
          "GRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX isolcpus=2-3\"\n");
    write(root / "etc/default/grub.d/20-reset.cfg", "GRUB_CMDLINE_LINUX=\"console=ttyS0\"\n");
    write(root / "etc/default/grub.d/notes.txt", "GRUB_CMDLINE_LINUX=ignored\n");
    write(root / "etc/default/irqbalance",
          "IRQBALANCE_BANNED_CPUS=\"00000030\"\nIRQBALANCE_BANNED_CPULIST=2-3\n");
    HostFacts facts;
    facts.online_cpus = std::vector<int>{0, 1, 2, 3};
    read_settings_facts(facts, HostRoot{root.string()});
    EXPECT_EQ(facts.numa_nodes, (std::vector<NumaNode>{{0, {0, 1}}, {2, {2, 3}}}));
    EXPECT_EQ(facts.smt_cores, (std::vector<std::vector<int>>{{0, 1}, {2, 3}}));
    EXPECT_EQ(facts.boot_config.setup, BootSetup::grub);
    EXPECT_EQ(facts.boot_config.grub_dropins,
              (std::vector<std::string>{"10-iso.cfg", "20-reset.cfg"}));
    EXPECT_EQ(configured_cmdline(facts.boot_config), "console=ttyS0 quiet");
    EXPECT_EQ(facts.tuning.irqbalance_banned, "2-3");
    EXPECT_EQ(facts.tuning.irqbalance_banned_mask, "00000030");
}

}  // namespace
}  // namespace tickprobe
