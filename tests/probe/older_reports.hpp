// Reports as earlier versions wrote them, made from one of this version.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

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

// Every member named `key`, at any depth.
inline void erase_all(nlohmann::json& j, const std::string& key) {
    if (j.is_object()) {
        j.erase(key);
        for (const auto& [name, member] : j.items()) erase_all(member, key);
    } else if (j.is_array()) {
        for (nlohmann::json& item : j) erase_all(item, key);
    }
}

// `doc`, a report of this version, as version `version` wrote it: without
// each member that came after it, and with what it held otherwise.
inline nlohmann::json as_version(nlohmann::json doc, int version) {
    using nlohmann::json;
    // The members each version added, newest first.
    const std::vector<std::pair<int, std::vector<std::string>>> added{
        {12,
         {"sum_ns", "below_1us", "above_1us_ns", "above_10us_ns", "equal_to_powers_of_two",
          "tick_ns", "clock_reads", "paused_gaps", "paused_wakeups", "pause_in_gaps"}},
        {11, {"phase_ns", "owned_uncovered_ns"}},
        {10, {"repeat", "runs"}},
        {9, {"pm_qos_latency_us", "stopped_at"}},
        {8, {"commands", "lasting", "files"}},
        {7, {"paused"}},
        {6, {"detail_cpu", "heat", "timeline"}},
        {5, {"key", "stretches", "stretch_ns"}}};
    if (version < 13) with_wakeup_setup_per_cpu(doc);
    for (const auto& [since, members] : added) {
        if (version >= since) continue;
        for (const std::string& key : members) erase_all(doc, key);
    }
    if (version < 12) {
        for (json& cpu : doc["cpus"]) {
            cpu.erase("cpu_model");
            cpu.erase("tsc");
        }
    }
    if (version < 8) {
        json& settings = doc["settings"];
        for (json& row : settings["rows"]) row.erase("cpu");
        settings["housekeeping"].erase("chosen");
        settings["housekeeping"].erase("notes");
        settings["boot"].erase("before");
    }
    if (version < 5) {
        // Before keys, a task's cause was named by its process as "(pid N)".
        for (json& cpu : doc["cpus"]) {
            for (json& table : cpu["causes"]["gaps"]) {
                for (json& cause : table["causes"]) {
                    std::string name = cause["name"];
                    const std::size_t at = name.find(" (process ");
                    if (at != std::string::npos) name.replace(at, 10, " (pid ");
                    cause["name"] = name;
                }
            }
        }
    }
    if (version < 4) {
        // One CPU, the first, at the top level.
        const json cpu = doc["cpus"][0];
        doc.erase("cpus");
        for (const auto& [key, value] : cpu.items()) doc[key] = value;
    }
    if (version < 3) erase_all(doc, "causes");
    if (version < 2) {
        for (const char* key : {"stability", "hypervisor", "load_average", "requested_duration_s",
                                "interrupted", "interrupted_by"}) {
            erase_all(doc, key);
        }
    }
    doc["schema_version"] = version;
    return doc;
}

}  // namespace tickprobe
