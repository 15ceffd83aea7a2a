// Reports as earlier versions wrote them, made from one of this version.
#pragma once

#include <nlohmann/json.hpp>

namespace tickprobe {

// `doc` as versions before 13 wrote it: the wake-ups' interval and policy
// in each CPU's wake-ups (each repeated run's too), not once for the run.
inline void with_wakeup_setup_per_cpu(nlohmann::json& doc) {
    if (!doc.contains("wakeup_setup")) return;
    const nlohmann::json setup = doc.at("wakeup_setup");
    doc.erase("wakeup_setup");
    const auto each = [&](nlohmann::json& cpus) {
        for (nlohmann::json& cpu : cpus) {
            for (const auto& [key, value] : setup.items()) cpu["wakeups"][key] = value;
        }
    };
    each(doc["cpus"]);
    if (doc.contains("runs")) {
        for (nlohmann::json& run : doc["runs"]) each(run["cpus"]);
    }
}

}  // namespace tickprobe
