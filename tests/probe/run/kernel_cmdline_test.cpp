// The command line as the kernel reads it: quotes, repeated parameters,
// init's part, and a composed line that holds each parameter once.
#include "probe/run/kernel_cmdline.hpp"
#include "probe/run/host_facts.hpp"
#include "probe/settings/boot_change.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tickprobe {
namespace {

TEST(KernelCmdline, ValuesInForceByTheKernelsRules) {
    const struct {
        const char* line;
        const char* key;
        std::optional<std::string> in_force;
        std::vector<std::string> ignored;
    } cases[] = {
        {"quiet isolcpus=2-3", "isolcpus", "2-3", {}},
        // The kernel keeps the first isolcpus= and nohz_full=, the last of the others.
        {"isolcpus=1-3 quiet isolcpus=5-6", "isolcpus", "1-3", {"5-6"}},
        {"nohz_full=4 nohz_full=4-5", "nohz_full", "4", {"4-5"}},
        {"rcu_nocbs=2-3 rcu_nocbs=4", "rcu_nocbs", "4", {"2-3"}},
        {"irqaffinity=0 irqaffinity=0-1", "irqaffinity", "0-1", {"0"}},
        // Quotes around the word or the value are not part of it.
        {"\"isolcpus=2-3\" quiet", "isolcpus", "2-3", {}},
        {"isolcpus=\"nohz,2-3\"", "isolcpus", "nohz,2-3", {}},
        {"dyndbg=\"file a.c +p\" isolcpus=4", "dyndbg", "file a.c +p", {}},
        {"dyndbg=\"file a.c +p\" isolcpus=4", "isolcpus", "4", {}},
        // A bare word is set without a value; what follows "--" is init's.
        {"nosoftlockup", "nosoftlockup", "", {}},
        {"quiet -- isolcpus=3", "isolcpus", std::nullopt, {}},
        {"\tquiet\n isolcpus=7 \n", "isolcpus", "7", {}},
        {"", "isolcpus", std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " / " + c.key);
        const KernelCmdline line = parse_kernel_cmdline(c.line);
        EXPECT_EQ(value_in_force(line, c.key), c.in_force);
        EXPECT_EQ(values_ignored(line, c.key), c.ignored);
    }
    const BootParameters boot =
        parse_cmdline("\"isolcpus=2-3\" isolcpus=9 rcu_nocbs=1 rcu_nocbs=3");
    EXPECT_EQ(boot.isolcpus, "2-3");
    EXPECT_EQ(boot.rcu_nocbs, "3");
}

TEST(KernelCmdline, AComposedLineHoldsEachParameterOnce) {
    const struct {
        const char* line;
        std::vector<std::string> parameters;
        const char* composed;
    } cases[] = {
        {"quiet nohz_full=1 -- init",
         {"nohz_full=3", "skew_tick=1"},
         "quiet nohz_full=3 skew_tick=1 -- init"},
        {"isolcpus=1-3 quiet isolcpus=5-6", {"isolcpus=1-3,7"}, "isolcpus=1-3,7 quiet"},
        {"a \"isolcpus=2\" b", {"isolcpus=2,4"}, "a isolcpus=2,4 b"},
        // Words it does not set stay as written, quotes and all.
        {"dyndbg=\"file a.c +p\"  x", {"y"}, "dyndbg=\"file a.c +p\" x y"},
        {"", {"isolcpus=2"}, "isolcpus=2"},
        {"  a  b ", {}, "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(with_parameters(c.line, c.parameters), c.composed);
    }
    EXPECT_EQ(word_text("dyndbg", "file a.c +p"), "dyndbg=\"file a.c +p\"");
    EXPECT_EQ(word_text("nosmt", std::nullopt), "nosmt");
}

// A parameter in force as it is, once, on the running line and in the
// boot configuration needs no change; a duplicate or a pending value does.
TEST(KernelCmdline, AChangeIsNeededWhereTheLinesDisagree) {
    const BootConfig install{.setup = BootSetup::kernel_install,
                             .kernel_cmdline = "root=/dev/sda isolcpus=4-6"};
    const struct {
        const char* running;
        BootConfig config;
        std::vector<std::string> parameters;
    } cases[] = {
        {"isolcpus=4-6", install, {}},
        {"isolcpus=4-5", install, {"isolcpus=4-6"}},  // booted before the file changed
        {"isolcpus=4-6 isolcpus=4-6", install, {"isolcpus=4-6"}},
        {"isolcpus=4-6", BootConfig{.setup = BootSetup::other}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running);
        const BootChange change = plan_boot_change(c.running, {"isolcpus=4-6"}, c.config);
        EXPECT_EQ(change.parameters, c.parameters);
    }
    const BootChange edited = plan_boot_change("isolcpus=4-5", {"isolcpus=4-6"}, install);
    EXPECT_EQ(edited.text, "root=/dev/sda isolcpus=4-6\n");
}

// GRUB's drop-in sets both variables whole, each parameter once, and names
// a drop-in that update-grub reads after it; values are quoted for the shell.
TEST(KernelCmdline, GrubsDropInSetsBothVariablesWhole) {
    const BootConfig grub{.setup = BootSetup::grub,
                          .grub_linux = "console=ttyS0 isolcpus=2-3",
                          .grub_linux_default = "quiet isolcpus=9 x=\"a $b\"",
                          .grub_dropins = {"50-cloud.cfg", "zzz-late.cfg"}};
    const BootChange change = plan_boot_change("quiet", {"isolcpus=2-3,5", "nosoftlockup"}, grub);
    EXPECT_EQ(change.file, "/etc/default/grub.d/zz-tickprobe.cfg");
    EXPECT_NE(change.text.find("\nGRUB_CMDLINE_LINUX=\"console=ttyS0 isolcpus=2-3,5 "
                               "nosoftlockup\"\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet "
                               "x=\\\"a \\$b\\\"\"\n"),
              std::string::npos)
        << change.text;
    EXPECT_EQ(change.notes, (std::vector<std::string>{
                                "/etc/default/grub.d/zzz-late.cfg is read after "
                                "/etc/default/grub.d/zz-tickprobe.cfg: take the command line out "
                                "of it, or it changes what this file sets"}));
}

}  // namespace
}  // namespace tickprobe
