#include "probe/settings/checklist.hpp"

#include "probe/settings/plan.hpp"
#include "probe/settings/rows.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

// The parameters, sysctls and commands of the rows that are not met and can work.
void collect_changes(Settings& out, const HostFacts& host) {
    std::vector<std::string> parameters;
    std::vector<std::pair<std::string, std::string>> sysctls;
    const auto add = [](std::vector<std::string>& to, const std::string& command) {
        if (std::ranges::find(to, command) == to.end()) to.push_back(command);
    };
    for (const Setting& s : out.rows) {
        if (s.met == true || s.change.empty()) continue;
        if (s.kind == SettingKind::parameter) {
            const std::string parameter = s.change.substr(0, s.change.find(' '));
            if (!s.cannot.empty()) {
                out.left_off.push_back(parameter + ": " + s.cannot);
            } else if (!s.by_choice) {
                parameters.push_back(parameter);
            }
        }
        if (!s.cannot.empty() || s.met != false) continue;
        const std::vector<std::string> commands =
            s.commands.empty() ? std::vector<std::string>{s.change} : s.commands;
        if (s.kind == SettingKind::sysctl) {
            const std::size_t equals = s.change.find('=');
            sysctls.emplace_back(s.change.substr(0, equals), s.change.substr(equals + 1));
        } else if (s.kind == SettingKind::runtime) {
            for (const std::string& command : commands) add(out.at_runtime, command);
        } else if (s.kind == SettingKind::file && !s.commands.empty()) {
            for (const std::string& command : commands) add(out.lasting, command);
        }
    }
    out.current_cmdline = host.cmdline.value_or("");
    out.boot = plan_boot_change(out.current_cmdline, parameters, host.boot_config);
    out.sysctls = plan_sysctls(sysctls);
}

}  // namespace

std::string_view kind_name(SettingKind kind) {
    switch (kind) {
        case SettingKind::parameter: return "kernel parameter";
        case SettingKind::runtime: return "at run time";
        case SettingKind::file: return "in a file";
        case SettingKind::sysctl: return "sysctl";
        case SettingKind::process: return "in the process";
        case SettingKind::host: return "on the host";
    }
    return "at run time";
}

std::optional<SettingKind> setting_kind_named(std::string_view name) {
    for (const SettingKind kind : {SettingKind::parameter, SettingKind::runtime, SettingKind::file,
                                   SettingKind::sysctl, SettingKind::process, SettingKind::host}) {
        if (kind_name(kind) == name) return kind;
    }
    return std::nullopt;
}

std::string setting_name(const Setting& setting) {
    return setting.cpu ? setting.id + " (CPU " + std::to_string(*setting.cpu) + ")" : setting.id;
}

Settings check_settings(const RunFacts& facts, const std::vector<CpuRun>& cpus,
                        const std::vector<int>& housekeeping, bool measured) {
    Settings out;
    const Plan plan = make_plan(facts, cpus, housekeeping, measured);
    out.housekeeping = plan.keep;
    isolation_rows(out, plan);
    routing_rows(out, plan);
    smt_row(out, plan);
    tick_rows(out, plan);
    idle_rows(out, plan);
    frequency_and_noise_rows(out, plan);
    process_rows(out, plan);
    numa_row(out, plan);
    host_rows(out, plan);
    collect_changes(out, plan.host);
    return out;
}

}  // namespace tickprobe
