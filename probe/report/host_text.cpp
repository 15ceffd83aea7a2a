#include "probe/report/host_text.hpp"

#include "common/numfmt.hpp"
#include "common/text.hpp"
#include "probe/base/units.hpp"

namespace tickprobe {

std::string yes_no(bool value) { return value ? "yes" : "no"; }

std::string smt_text(std::optional<bool> active) {
    if (!active) return "unknown";
    return *active ? "active" : "inactive";
}

std::string cpus_text(const std::optional<std::vector<int>>& cpus) {
    if (!cpus) return "unknown";
    if (cpus->empty()) return "none";
    std::vector<std::string> numbers;
    numbers.reserve(cpus->size());
    for (const int cpu : *cpus) numbers.push_back(std::to_string(cpu));
    return common::join(numbers, ",");
}

std::string tsc_text(const std::optional<TscFlags>& tsc) {
    if (!tsc) return "unknown";
    return "constant_tsc " + yes_no(tsc->constant_tsc) + ", nonstop_tsc " +
           yes_no(tsc->nonstop_tsc) + ", tsc_known_freq " + yes_no(tsc->tsc_known_freq) +
           ", rdtscp " + yes_no(tsc->rdtscp);
}

std::string kernel_config_text(const std::optional<KernelConfig>& config) {
    if (!config) return "unknown (no /proc/config.gz or /boot/config-*)";
    const auto built = [](bool yes) { return yes ? "built" : "not built"; };
    return "CONFIG_HZ=" + (config->hz ? std::to_string(*config->hz) : std::string("unknown")) +
           ", NO_HZ_FULL " + built(config->no_hz_full) + ", RCU_NOCB_CPU " +
           built(config->rcu_nocb_cpu) + " (" + config->source + ")";
}

std::string idle_text(const CpuIdle& idle) {
    std::string text = "driver " + idle.driver.value_or("unknown") + ", governor " +
                       idle.governor.value_or("unknown");
    if (idle.states.empty()) return text + ": no states";
    std::vector<std::string> states;
    states.reserve(idle.states.size());
    for (const IdleState& s : idle.states) {
        states.push_back(s.name + " " + format_duration(s.exit_latency_us * 1000) +
                         (s.disabled ? " (disabled)" : ""));
    }
    return text + ": " + common::join(states, ", ");
}

std::string load_text(const std::vector<double>& averages) {
    std::vector<std::string> texts;
    texts.reserve(averages.size());
    for (const double a : averages) texts.push_back(common::numfmt::fixed(a, 2));
    return common::join(texts, " ");
}

std::string parameter_text(std::string_view name, const std::optional<std::string>& value) {
    if (!value) return std::string(name) + " unset";
    return value->empty() ? std::string(name) : std::string(name) + "=" + *value;
}

}  // namespace tickprobe
