// The settings checklist on the facts of several kinds of host, with the
// kernel command line it composes.
#include "probe/settings.hpp"
#include "tests/probe/sample_results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tickprobe {
namespace {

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

const Setting& row(const Settings& settings, std::string_view id) {
    const auto found = std::ranges::find(settings.rows, id, &Setting::id);
    EXPECT_NE(found, settings.rows.end()) << id;
    return found == settings.rows.end() ? settings.rows.front() : *found;
}

HostFacts bare_metal_isolated() {
    HostFacts h = sample_results().host;
    h.hypervisor = "none";
    h.logical_cpus = 4;
    h.isolated_cpus = std::vector<int>{2, 3};
    h.nohz_full_cpus = std::vector<int>{2, 3};
    h.kernel_config =
        KernelConfig{250, true, true, false, false, std::nullopt, "/boot/config-6.1.0"};
    h.cmdline =
        "BOOT_IMAGE=/vmlinuz root=/dev/sda1 isolcpus=managed_irq,domain,2-3 nohz_full=2-3 "
        "rcu_nocbs=2-3 irqaffinity=0-1 skew_tick=1 nosoftlockup nmi_watchdog=0";
    h.boot = parse_cmdline(*h.cmdline);
    h.smt_siblings = std::vector<int>{2};
    h.cpuidle = {"intel_idle", "menu", {{"POLL", 0, false}, {"C1", 2, false}}};
    h.tuning = {"3", "0-1", "0", "1", "0", "10", "950000", std::nullopt, "1", "max 100000"};
    return h;
}

TEST(Settings, AnIsolatedBareMetalHostIsMetWhereItIsSet) {
    const Settings s = check_settings(runs_on(bare_metal_isolated(), {2, 3}));
    for (const char* id :
         {"isolcpus", "nohz_full", "rcu_nocbs", "irqaffinity", "workqueue cpumask",
          "kernel.watchdog_cpumask", "skew_tick", "kernel.timer_migration", "vm.stat_interval",
          "idle states", "nmi_watchdog", "nosoftlockup", "turbo", "cgroup cpu.max"}) {
        EXPECT_EQ(row(s, id).met, true) << id;
    }
    EXPECT_TRUE(std::ranges::none_of(
        s.rows, [](const Setting& r) { return r.id == "host-side settings"; }));
    EXPECT_EQ(s.proposed_cmdline, s.current_cmdline);  // nothing to add
    EXPECT_TRUE(s.left_off.empty());
    EXPECT_TRUE(s.at_runtime.empty());
}

TEST(Settings, AGuestWithoutNohzFullRecommendsOnlyWhatCanWork) {
    HostFacts h = sample_results().host;
    h.hypervisor = "KVM";
    h.logical_cpus = 15;
    h.isolated_cpus = std::vector<int>{};
    h.kernel_config = KernelConfig{250, false, true, false, false, std::nullopt, "/proc/config.gz"};
    h.cmdline = "console=ttyS0 quiet -- --init-arg";
    h.boot = parse_cmdline(*h.cmdline);
    h.tuning = {"7fff", "0-14",   "0",          "1",          "1",
                "1",    "950000", std::nullopt, std::nullopt, std::nullopt};
    const Settings s = check_settings(runs_on(h, {3}));
    const Setting& nohz = row(s, "nohz_full");
    EXPECT_EQ(nohz.met, false);
    EXPECT_EQ(nohz.cannot, "not built: # CONFIG_NO_HZ_FULL is not set");
    EXPECT_EQ(s.left_off,
              std::vector<std::string>{"nohz_full=3: not built: # CONFIG_NO_HZ_FULL is not set"});
    EXPECT_EQ(s.proposed_cmdline,
              "console=ttyS0 quiet isolcpus=managed_irq,domain,3 rcu_nocbs=3 irqaffinity=0-2,4-14 "
              "skew_tick=1 nosoftlockup -- --init-arg");
    EXPECT_EQ(s.proposed_cmdline.find("nohz_full"), std::string::npos);
    EXPECT_EQ(row(s, "workqueue cpumask").change,
              "echo 7ff7 > /sys/devices/virtual/workqueue/cpumask");
    EXPECT_EQ(row(s, "host-side settings").kind, SettingKind::host);
    EXPECT_EQ(row(s, "host-side settings").cannot, "set on the host, not in this guest");
    EXPECT_NE(std::ranges::find(s.at_runtime, "sysctl kernel.timer_migration=0"),
              s.at_runtime.end());
}

TEST(Settings, DeepIdleStatesAreDisabledStateByState) {
    HostFacts h = bare_metal_isolated();
    h.cpuidle = {"intel_idle", "menu", {{"POLL", 0, false}, {"C1", 2, false}, {"C6", 133, false}}};
    const Settings s = check_settings(runs_on(h, {3}));
    const Setting& idle = row(s, "idle states");
    EXPECT_EQ(idle.met, false);
    EXPECT_EQ(idle.current, "C6 133 µs");
    EXPECT_EQ(s.at_runtime, std::vector<std::string>{
                                "echo 1 > /sys/devices/system/cpu/cpu3/cpuidle/state2/disable (or "
                                "processor.max_cstate=1 intel_idle.max_cstate=1)"});
    h.cpuidle.states[2].disabled = true;  // already disabled: met
    EXPECT_EQ(row(check_settings(runs_on(h, {3})), "idle states").met, true);
    h.cpuidle = {};  // no idle states at all: nothing to disable, nothing offered
    EXPECT_EQ(row(check_settings(runs_on(h, {3})), "idle states").cannot,
              "this host has no cpuidle states");
}

TEST(Settings, UnknownFactsAreUnknownAndIsolationIsStillProposed) {
    HostFacts h;
    h.logical_cpus = 2;
    const Settings s = check_settings(runs_on(h, {1}));
    for (const char* id : {"isolcpus", "nohz_full", "workqueue cpumask", "kernel.timer_migration",
                           "cpufreq governor", "turbo", "transparent huge pages", "nmi_watchdog"}) {
        EXPECT_EQ(row(s, id).met, std::nullopt) << id;
    }
    EXPECT_EQ(row(s, "isolcpus").current, "unset");
    EXPECT_EQ(s.current_cmdline, "");
    EXPECT_EQ(s.proposed_cmdline.rfind("isolcpus=managed_irq,domain,1 ", 0), 0U)
        << s.proposed_cmdline;
}

TEST(Settings, ParametersReplaceTheirKeyAndInitsArgumentsStayLast) {
    EXPECT_EQ(with_parameters("quiet nohz_full=1 -- init", {"nohz_full=3", "skew_tick=1"}),
              "quiet nohz_full=3 skew_tick=1 -- init");
    EXPECT_EQ(with_parameters("", {"isolcpus=2"}), "isolcpus=2");
    EXPECT_EQ(with_parameters("  a  b ", {}), "a b");
}

}  // namespace
}  // namespace tickprobe
