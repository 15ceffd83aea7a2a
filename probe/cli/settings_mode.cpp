#include "probe/cli/settings_mode.hpp"

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/text.hpp"
#include "probe/base/cpu_list.hpp"
#include "probe/cli/mode.hpp"
#include "probe/cli/output_paths.hpp"
#include "probe/report/console_report.hpp"
#include "probe/report/json_report.hpp"
#include "probe/run/cpu_selection.hpp"
#include "probe/settings/checklist.hpp"

#include <nlohmann/json.hpp>

#include <variant>

namespace tickprobe {

namespace {

struct SettingsOptions {
    std::string cpus;  // as given; empty: what --cpus auto chooses
    std::string housekeeping;
    HostRoot root;
    std::optional<std::string> json_path;
};

constexpr const char* kSettingsFooter =
    "Prints the settings checklist of a run without measuring: every setting that\n"
    "bears on the result, whether it is met, and the change, merged with what the\n"
    "host has. Rows that need a measurement (the interrupts seen on a CPU, the main\n"
    "cause, what the run's process held) say \"measure to know\". --sysroot reads\n"
    "/proc, /sys, /etc and /boot under DIR alone, never the live host's: a copy of a\n"
    "host, such as a support bundle, reads as that host. tickprobe changes none of\n"
    "these settings.\n"
    "\n"
    "Exit status: 0 when the checklist is printed, 2 on a usage error or a file\n"
    "that cannot be written.";

ModeLine<SettingsOptions> parse_settings_line(const std::vector<std::string>& args) {
    CLI::App app{
        "Prints the settings checklist of this host, or of a copy of one, for the CPUs "
        "given, without measuring.",
        "tickprobe settings"};
    app.footer(kSettingsFooter);
    SettingsOptions options;
    std::string sysroot;
    std::string json_path;
    app.add_option("--cpus", options.cpus,
                   "The CPUs the scheduler would use, as a list, all, or auto (default: what "
                   "auto chooses: the isolated CPUs, else the highest outside housekeeping)")
        ->type_name("LIST");
    app.add_option("--housekeeping", options.housekeeping,
                   "The CPUs kept for the kernel's own work (default: the boot CPU and its SMT "
                   "siblings)")
        ->type_name("LIST");
    app.add_option("--sysroot", sysroot, "Read the host's files under DIR, not the live host's")
        ->type_name("DIR");
    app.add_option("--json", json_path,
                   "Write the checklist as JSON to FILE (- for standard "
                   "output)")
        ->type_name("FILE");
    auto help = parse_arguments(app, args, app.get_name() + " --help");
    if (!help) return std::unexpected(help.error());
    if (std::optional<std::string>& text = *help; text) return std::move(*text);
    if (app.count("--sysroot") > 0) {
        options.root = HostRoot{sysroot};
        if (sysroot.empty() || !HostRoot{}.is_directory(sysroot)) {
            return refused("--sysroot must be a directory, not " + common::in_quotes(sysroot));
        }
    }
    if (app.count("--json") > 0) {
        if (json_path != "-") {
            if (auto ok = writable_file("--json", json_path); !ok)
                return std::unexpected(ok.error());
        }
        options.json_path = json_path;
    }
    return options;
}

// The CPUs of --cpus and --housekeeping, each of them a CPU the host has.
std::expected<std::pair<std::vector<int>, std::vector<int>>, common::Error> chosen_cpus(
    const SettingsOptions& options, const HostFacts& host) {
    const int existing = nr_cpu_ids(host);
    if (existing <= 0) return refused("the host's CPUs cannot be read");
    std::vector<int> all(static_cast<std::size_t>(existing));
    for (int cpu = 0; cpu < existing; ++cpu) all[static_cast<std::size_t>(cpu)] = cpu;
    const std::vector<int> online = host.online_cpus.value_or(all);
    std::vector<int> housekeeping;
    if (!options.housekeeping.empty()) {
        auto cpus = parse_housekeeping(options.housekeeping, existing);
        if (!cpus) return std::unexpected(cpus.error());
        housekeeping = std::move(*cpus);
    }
    if (options.cpus.empty() || options.cpus == "auto") {
        const std::vector<int> isolated =
            cpu_union(host.isolated_cpus.value_or(std::vector<int>{}),
                      host.nohz_full_cpus.value_or(std::vector<int>{}));
        std::vector<int> boot{0};
        if (host.boot_cpu_siblings) boot = cpu_union(boot, *host.boot_cpu_siblings);
        return std::pair{
            automatic_cpus(isolated, housekeeping.empty() ? boot : housekeeping, online),
            housekeeping};
    }
    auto cpus = parse_cpu_selection(options.cpus, options.cpus == "all" ? online : all, existing);
    if (!cpus) return std::unexpected(common::prefixed("--cpus: ", cpus.error()));
    return std::pair{std::move(*cpus), housekeeping};
}

int print_checklist(const SettingsOptions& options, common::StandardOutput& standard_output) {
    RunFacts facts;
    facts.host = read_host_facts(options.root);
    const auto chosen = chosen_cpus(options, facts.host);
    if (!chosen) return fail(chosen.error());
    const auto& [cpus, housekeeping] = *chosen;
    const std::vector<CpuFacts> cpu_facts = read_cpu_facts(cpus, options.root);
    std::vector<CpuRun> runs(cpus.size());
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        runs[i].measured.cpu = cpus[i];
        runs[i].measured.facts = cpu_facts[i];
    }
    const Settings settings = check_settings(facts, runs, housekeeping, false);
    const HostFacts& host = facts.host;
    return print_with_json(
        standard_output, options.json_path, 0,
        [&](std::ostream& console) {
            console << "Settings of " << host.hostname.value_or("an unnamed host") << " (kernel "
                    << host.kernel.value_or("unknown") << ")"
                    << (options.root.live() ? "" : ", read from " + options.root.dir) << ", for "
                    << cpu_words(cpus) << ", without measuring\n\n";
            print_settings_report(console, settings, ConsoleStyle{});
        },
        [&] {
            const auto or_null = [](const std::optional<std::string>& text) {
                return text ? nlohmann::json(*text) : nlohmann::json();
            };
            return render_json_report(
                {{"hostname", or_null(host.hostname)},
                 {"kernel", or_null(host.kernel)},
                 {"sysroot",
                  options.root.live() ? nlohmann::json() : nlohmann::json(options.root.dir)},
                 {"cpus", cpus},
                 {"settings", settings_json(settings)}});
        });
}

}  // namespace

int run_settings(const std::vector<std::string>& args, const std::vector<int>& /*allowed*/,
                 common::StandardOutput& standard_output) {
    return run_mode(
        parse_settings_line(args), standard_output,
        [&](const SettingsOptions& options) { return print_checklist(options, standard_output); });
}

}  // namespace tickprobe
