#include "probe/measure/cpu.hpp"

#include "common/text.hpp"

#include <cerrno>
#include <string>

#include <sched.h>

namespace tickprobe {

std::vector<int> allowed_cpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
        return cpus;
    }
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

std::vector<int> helper_cpus(const std::vector<int>& allowed, int measured) {
    std::vector<int> others;
    for (const int cpu : allowed) {
        if (cpu != measured) others.push_back(cpu);
    }
    return others.empty() ? allowed : others;
}

std::expected<void, common::Error> pin_current_thread(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus) CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        return std::unexpected(
            common::Error{"cannot pin to CPUs " + common::cpu_list_text(cpus), errno});
    }
    return {};
}

std::expected<void, common::Error> pin_current_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        return std::unexpected(common::Error{"cannot pin to CPU " + std::to_string(cpu), errno});
    }
    return {};
}

int current_cpu() { return ::sched_getcpu(); }

}  // namespace tickprobe
