#include "probe/record/report_reader.hpp"

#include "common/error.hpp"
#include "common/text.hpp"
#include "probe/base/units.hpp"
#include "probe/judge/cpu_run.hpp"
#include "probe/record/report_members.hpp"
#include "probe/record/report_schema.hpp"
#include "probe/record/saved_cpu.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <ctime>
#include <utility>
#include <vector>

namespace tickprobe {

namespace {

using saved::item;
using saved::json;
using saved::kDrawn;
using saved::kFirst;
using saved::kOptional;
using saved::Reader;
using saved::u64;

// The deepest nesting of `text`'s arrays and objects, outside strings; a
// guard so that no parser recurses without bound.
int nesting(std::string_view text) {
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') in_string = true;
        if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

// A duration the report gives in seconds, back in whole nanoseconds; no
// more than a day's runs can have measured.
u64 nanoseconds(double seconds) {
    if (!(seconds > 0.0)) return 0;
    return static_cast<u64>(std::llround(std::min(seconds, 1e9) * 1e9));
}

// "2026-12-22T18:41:51Z", as the reports write it; the clock's start where
// an older report has no time.
std::chrono::system_clock::time_point time_of(Reader& r, const json& run, const std::string& at) {
    const std::optional<std::string> text = r.maybe<std::string>(run, "started_at", at, kDrawn);
    if (!text) return {};
    std::tm utc{};
    const char* end = ::strptime(text->c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    if (end == nullptr || *end != '\0') {
        r.fail(at + "started_at '" + common::printable(*text) + "' is no time");
        return {};
    }
    return std::chrono::system_clock::from_time_t(::timegm(&utc));
}

// The signal named as signal_name names it ("SIGINT", "signal 10"); 0 for none.
int signal_named(const std::string& name) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        if (signal_name(signal) == name) return signal;
    }
    int signal = 0;
    if (!name.starts_with("signal ")) return 0;
    const std::string_view number = std::string_view(name).substr(7);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), signal);
    return error == std::errc{} && end == number.data() + number.size() && signal > 0 ? signal : 0;
}

std::optional<KernelConfig> kernel_config_of(Reader& r, const json* j, const std::string& at) {
    if (j == nullptr) return std::nullopt;
    KernelConfig config;
    config.hz = r.maybe<u64>(*j, "hz", at);
    config.no_hz_full = r.get<bool>(*j, "no_hz_full", at);
    config.rcu_nocb_cpu = r.get<bool>(*j, "rcu_nocb_cpu", at);
    config.irq_time_accounting = r.or_none<bool>(*j, "irq_time_accounting", at);
    config.preempt_dynamic = r.or_none<bool>(*j, "preempt_dynamic", at);
    config.preempt_model = r.maybe<std::string>(*j, "preempt_model", at);
    config.source = r.get<std::string>(*j, "source", at);
    return config;
}

// The host's facts; those of each CPU (its model, TSC, governor, idle
// states) are read with the CPU.
HostFacts host_of(Reader& r, const json& h) {
    const std::string at = "host.";
    HostFacts host;
    host.hostname = r.maybe<std::string>(h, "hostname", at, kFirst);
    host.kernel = r.maybe<std::string>(h, "kernel", at, kFirst);
    if (r.version() >= kRunFactsVersion) {
        host.hypervisor = r.maybe<std::string>(h, "hypervisor", at, kRunFactsVersion);
        host.load_average = r.maybe<std::vector<double>>(h, "load_average", at);
    }
    host.logical_cpus = r.maybe<int>(h, "logical_cpus", at);
    host.clocksource = r.maybe<std::string>(h, "clocksource", at);
    host.available_clocksources =
        r.maybe<std::vector<std::string>>(h, "available_clocksources", at);
    host.smt_active = r.maybe<bool>(h, "smt_active", at);
    host.isolated_cpus = r.maybe<std::vector<int>>(h, "isolated_cpus", at);
    host.nohz_full_cpus = r.maybe<std::vector<int>>(h, "nohz_full_cpus", at);
    host.kernel_config =
        kernel_config_of(r, r.nullable(h, "kernel_config", at), at + "kernel_config.");
    if (const json* p = r.nullable(h, "preemption", at)) {
        host.preemption = Preemption{r.get<std::string>(*p, "model", at + "preemption."),
                                     r.get<std::string>(*p, "source", at + "preemption.")};
    }
    const json& b = r.object(h, "boot_parameters", at);
    const std::string in = at + "boot_parameters.";
    BootParameters& boot = host.boot;
    boot.isolcpus = r.maybe<std::string>(b, "isolcpus", in);
    boot.nohz_full = r.maybe<std::string>(b, "nohz_full", in);
    boot.rcu_nocbs = r.maybe<std::string>(b, "rcu_nocbs", in);
    boot.max_cstate = r.maybe<std::string>(b, "processor.max_cstate", in);
    boot.idle = r.maybe<std::string>(b, "idle", in);
    boot.mitigations = r.maybe<std::string>(b, "mitigations", in);
    boot.preempt = r.maybe<std::string>(b, "preempt", in);
    host.timer_slack_ns = r.maybe<u64>(h, "timer_slack_ns", at);
    host.transparent_hugepages = r.maybe<std::string>(h, "transparent_hugepages", at);
    host.sys_hypervisor = r.maybe<std::string>(h, "sys_hypervisor", at);
    host.cgroup = r.maybe<std::string>(h, "cgroup", at);
    host.cpuset = r.maybe<std::vector<int>>(h, "cpuset", at);
    return host;
}

ClockCosts clocks_of(Reader& r, const json& report) {
    ClockCosts costs;
    const json& clocks = r.list(report, "clocks", "");
    for (std::size_t i = 0; i < clocks.size(); ++i) {
        const json& c = clocks[i];
        const std::string at = item("", "clocks", i);
        costs.clocks.push_back({r.get<std::string>(c, "name", at), r.get<std::string>(c, "via", at),
                                r.get<u64>(c, "p50_ns", at), r.get<u64>(c, "p99_ns", at),
                                r.maybe<u64>(c, "resolution_ns", at),
                                r.or_none<double>(c, "amortised_ns", at),
                                r.maybe<u64>(c, "seen_resolution_ns", at)});
    }
    const json* reads = r.nullable(report, "clock_reads", "");
    if (reads != nullptr) {
        costs.monotonic_p50_ns = r.or_none<u64>(*reads, "monotonic_p50_ns", "clock_reads.");
        costs.syscall_p50_ns = r.or_none<u64>(*reads, "syscall_p50_ns", "clock_reads.");
        costs.tsc_ghz = r.maybe<double>(*reads, "tsc_ghz", "clock_reads.");
    }
    return costs;
}

// "SCHED_FIFO priority 90", as policy_text writes it.
RtPolicy policy_of(const std::string& text) {
    RtPolicy policy;
    policy.round_robin = text.starts_with("SCHED_RR");
    const std::size_t at = text.rfind(' ');
    if (at != std::string::npos) {
        std::from_chars(text.data() + at + 1, text.data() + text.size(), policy.priority);
    }
    return policy;
}

TraceFacts trace_of(Reader& r, const json& t, const std::string& at) {
    TraceFacts trace;
    trace.instance = r.get<std::string>(t, "instance", at);
    trace.buffer_kib = r.get<u64>(t, "buffer_kib_per_cpu", at);
    trace.buffer_cpus = r.or_none<int>(t, "buffer_cpus", at);
    trace.private_mount = r.or_none<bool>(t, "private_mount", at);
    trace.events = r.get<u64>(t, "events", at);
    trace.lost_events = r.get<u64>(t, "lost_events", at);
    trace.dropped_windows = r.or_none<u64>(t, "dropped_windows", at);
    trace.removed_leftovers = r.or_none<u64>(t, "removed_leftovers", at);
    trace.foreign_instances = r.or_none<std::vector<std::string>>(t, "foreign_instances", at);
    trace.thread_migrations = r.or_none<u64>(t, "thread_migrations", at);
    trace.other_instances = r.or_none<std::vector<std::string>>(t, "other_instances", at);
    trace.top_level_events = r.or_none<bool>(t, "top_level_events", at);
    return trace;
}

Settings settings_of(Reader& r, const json& j) {
    const std::string at = "settings.";
    Settings s;
    const json& rows = r.list(j, "rows", at);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& row_json = rows[i];
        const std::string in = item(at, "rows", i);
        Setting& row = s.rows.emplace_back();
        row.id = r.get<std::string>(row_json, "id", in);
        row.current = r.get<std::string>(row_json, "current", in);
        row.recommended = r.get<std::string>(row_json, "recommended", in);
        row.met = r.maybe<bool>(row_json, "met", in);
        row.why = r.get<std::string>(row_json, "why", in);
        row.change = r.get<std::string>(row_json, "change", in);
        row.kind = setting_kind_named(r.get<std::string>(row_json, "kind", in))
                       .value_or(SettingKind::runtime);
        row.cannot = r.text(row_json, "cannot", in);
        row.cpu = r.maybe<int>(row_json, "cpu", in);
        row.commands = r.or_none<std::vector<std::string>>(row_json, "commands", in);
    }
    const json& keep = r.object(j, "housekeeping", at);
    const std::string kept = at + "housekeeping.";
    s.housekeeping.cpus = r.get<std::vector<int>>(keep, "cpus", kept);
    s.housekeeping.kept = r.get<std::vector<int>>(keep, "kept", kept);
    s.housekeeping.chosen = r.or_none<std::vector<int>>(keep, "chosen", kept);
    s.housekeeping.why = r.text(keep, "why", kept);
    s.housekeeping.notes = r.or_none<std::vector<std::string>>(keep, "notes", kept);
    s.current_cmdline = r.get<std::string>(j, "current_cmdline", at);
    BootChange& boot = s.boot;
    boot.cmdline_after = r.get<std::string>(j, "proposed_cmdline", at);
    boot.parameters = r.get<std::vector<std::string>>(j, "parameters", at);
    s.merges = r.get<std::vector<std::string>>(j, "merges", at);
    s.left_off = r.or_none<std::vector<std::string>>(j, "left_off", at);
    const json& b = r.object(j, "boot", at);
    const std::string in = at + "boot.";
    boot.file = r.text(b, "file", in);
    boot.text = r.text(b, "text", in);
    boot.before = r.or_none<std::vector<std::string>>(b, "before", in);
    boot.steps = r.get<std::vector<std::string>>(b, "steps", in);
    boot.notes = r.get<std::vector<std::string>>(b, "notes", in);
    const json& sysctl = r.object(j, "sysctl", at);
    s.sysctls = {r.text(sysctl, "file", at + "sysctl."), r.text(sysctl, "text", at + "sysctl."),
                 r.text(sysctl, "step", at + "sysctl.")};
    const json& files = r.list(j, "files", at, kOptional);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const json& f = files[i];
        const std::string file = item(at, "files", i);
        s.files.push_back({r.get<std::string>(f, "file", file), r.get<std::string>(f, "text", file),
                           r.get<std::vector<std::string>>(f, "before", file),
                           r.get<std::vector<std::string>>(f, "after", file)});
    }
    s.lasting = r.or_none<std::vector<std::string>>(j, "lasting", at);
    s.at_runtime = r.get<std::vector<std::string>>(j, "at_runtime", at);
    return s;
}

// The facts of a run: the report's, or of one of its repeated runs (`run`
// at `at`, with the report's host and clocks).
RunFacts facts_of(Reader& r, const json& report, const json& run, const std::string& at) {
    RunFacts facts;
    facts.started_at = time_of(r, run, at);
    if (r.version() >= kRunFactsVersion) {
        facts.requested_s = r.get<double>(run, "requested_duration_s", at, kRunFactsVersion);
    }
    facts.pm_qos_us = r.maybe<std::uint32_t>(report, "pm_qos_latency_us", "");
    if (!facts.pm_qos_us && r.or_none<bool>(report, "pm_qos", "")) facts.pm_qos_us = 0;
    // Once for the run from version 13, before that in each CPU's wake-ups.
    const bool once = r.version() >= kRunWakeupSetupVersion;
    const std::string first = first_cpu_path(r, at);
    const json& setup = once ? r.object(report, "wakeup_setup", "", kRunWakeupSetupVersion)
                             : r.object(*first_cpu(r, run, at), "wakeups", first, kFirst);
    const std::string in = once ? "wakeup_setup." : first + "wakeups.";
    facts.wakeups.interval_ns = r.get<u64>(setup, "interval_ns", in, kFirst);
    facts.wakeups.rt = r.get<bool>(setup, "rt", in, kFirst);
    if (facts.wakeups.rt) {
        facts.wakeups.policy = policy_of(r.or_none<std::string>(setup, "policy", in));
    }
    facts.host = host_of(r, r.object(report, "host", "", kFirst));
    facts.clocks = clocks_of(r, report);
    if (r.version() >= kRunFactsVersion && r.get<bool>(run, "interrupted", at, kRunFactsVersion)) {
        const auto by = r.or_none<std::string>(run, "interrupted_by", at);
        facts.stop_signal = signal_named(by);
        if (facts.stop_signal == 0 && !r.failed()) {
            r.fail(at + "interrupted_by '" + common::printable(by) + "' is no signal");
        }
    }
    if (r.version() >= kPausedVersion)
        facts.paused = r.get<unsigned>(run, "paused", at, kPausedVersion);
    if (const json* stop = r.nullable(run, "stopped_at", at)) {
        const std::string stop_at = at + "stopped_at.";
        facts.stopped_at = BreakEvent{r.get<int>(*stop, "cpu", stop_at),
                                      r.get<std::string>(*stop, "phase", stop_at) == "wakeups",
                                      r.get<u64>(*stop, "value_ns", stop_at), 0};
    }
    // The trace, or why there was none, is the run's: each CPU gives it.
    const json& causes = r.object(*first_cpu(r, run, at), "causes", first, kOptional);
    if (const json* trace = r.nullable(causes, "trace", first + "causes.")) {
        facts.trace = trace_of(r, *trace, first + "causes.trace.");
    }
    facts.not_traced = r.text(causes, "not_traced", first + "causes.");
    return facts;
}

u64 stopped_after_ns(Reader& r, const json& run, const std::string& at) {
    const json* stop = r.nullable(run, "stopped_at", at);
    return stop == nullptr ? 0 : nanoseconds(r.get<double>(*stop, "after_s", at + "stopped_at."));
}

// Where a rule was not met, in the order measured: as the report lists
// them from the version the page draws, else as its CPUs' verdicts say.
std::vector<int> failed_cpus(Reader& r, const json& run, const std::vector<CpuRun>& cpus,
                             const std::string& at) {
    if (r.version() >= kDrawn) {
        return r.get<std::vector<int>>(r.object(run, "verdict", at, kDrawn), "failed_cpus",
                                       at + "verdict.");
    }
    std::vector<int> out;
    for (const CpuRun& cpu : cpus) {
        if (!cpu.verdict.ok) out.push_back(cpu.measured.cpu);
    }
    return out;
}

std::vector<int> numbers(const std::vector<CpuRun>& cpus) {
    std::vector<int> out;
    out.reserve(cpus.size());
    for (const CpuRun& cpu : cpus) out.push_back(cpu.measured.cpu);
    std::ranges::sort(out);
    return out;
}

// The runs of a report of --repeat, from version 10: each of the CPUs the
// report pools, with the report's host.
void read_runs(Reader& r, const json& report, FinishedRun& run) {
    if (r.version() < kRepeatedRunsVersion || !report.contains("runs")) return;
    const json& runs = r.list(report, "runs", "");
    if (runs.empty() && !r.failed()) r.fail("runs is empty");
    const json& host = r.object(report, "host", "", kFirst);
    for (std::size_t i = 0; i < runs.size() && !r.failed(); ++i) {
        const std::string at = item("", "runs", i);
        if (!runs[i].is_object()) {
            r.fail("runs[" + std::to_string(i) + "] is not an object");
            break;
        }
        RepeatedRun& made = run.runs.emplace_back();
        made.facts = facts_of(r, report, runs[i], at);
        made.cpus = cpus_of(r, runs[i], host, made.facts, at);
        made.failed_cpus = failed_cpus(r, runs[i], made.cpus, at);
        made.measured_ns = nanoseconds(r.get<double>(runs[i], "duration_s", at));
        made.stopped_after_ns = stopped_after_ns(r, runs[i], at);
        if (!r.failed() && numbers(made.cpus) != numbers(run.cpus)) {
            r.fail("runs[" + std::to_string(i) + "] measured CPU " +
                   common::cpu_list_text(numbers(made.cpus)) + ", not the report's CPU " +
                   common::cpu_list_text(numbers(run.cpus)));
        }
    }
}

void read_run(Reader& r, const json& report, FinishedRun& run) {
    run.facts = facts_of(r, report, report, "");
    const json& host = r.object(report, "host", "", kFirst);
    run.cpus = cpus_of(r, report, host, run.facts, "");
    if (r.failed()) return;
    // The optional rules' limits, where they were judged; a saved report's
    // limit may be any number, and only a duration is a limit.
    for (const CpuRun& cpu : run.cpus) {
        for (const Rule& rule : cpu.verdict.rules) {
            if (rule.limit < 0.0 || rule.limit >= 1e18) continue;
            if (rule.id == "max_gap") run.limits.max_gap_ns = static_cast<u64>(rule.limit);
            if (rule.id == "max_wakeup") run.limits.max_wakeup_ns = static_cast<u64>(rule.limit);
        }
    }
    run.settings = settings_of(r, r.object(report, "settings", ""));
    const int first = run.cpus.front().measured.cpu;
    const int detail = r.version() >= kDetailCpuVersion
                           ? r.get<int>(report, "detail_cpu", "", kDetailCpuVersion)
                           : first;
    const auto shown =
        std::ranges::find(run.cpus, detail, [](const CpuRun& c) { return c.measured.cpu; });
    if (shown == run.cpus.end() && !r.failed()) {
        r.fail("detail_cpu " + std::to_string(detail) + " is none of the CPUs measured");
    }
    run.detail = shown == run.cpus.end() ? 0 : static_cast<std::size_t>(shown - run.cpus.begin());
    run.standings = stand(run.cpus);
    run.failed_cpus = failed_cpus(r, report, run.cpus, "");
    run.all_met = r.version() >= kDrawn
                      ? r.get<bool>(r.object(report, "verdict", "", kDrawn), "ok", "verdict.")
                      : run.failed_cpus.empty();
    run.measured_ns = nanoseconds(r.get<double>(report, "duration_s", ""));
    run.stopped_after_ns = stopped_after_ns(r, report, "");
    run.repeat = r.maybe<unsigned>(report, "repeat", "").value_or(1U);
    read_runs(r, report, run);
}

}  // namespace

std::expected<json, common::Error> parsed_report(std::string_view text, const std::string& name) {
    if (text.size() > kLargestReport) {
        return std::unexpected(name + ": larger than the " + std::to_string(kLargestReport >> 20U) +
                               " MiB that compare and render read");
    }
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        return std::unexpected(name + ": empty");
    }
    if (nesting(text) > kDeepestReport) {
        return std::unexpected(name + ": nested deeper than " + std::to_string(kDeepestReport) +
                               " levels, as no report of tickprobe is");
    }
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(name + ": not JSON (" + e.what() + ")");
    }
    if (!doc.is_object()) {
        return std::unexpected(name + ": not a report of tickprobe (not a JSON object)");
    }
    return doc;
}

std::expected<SavedReport, common::Error> read_saved_report(const json& doc,
                                                            const std::string& name) {
    const auto found = doc.find("schema_version");
    if (found == doc.end() || !found->is_number_integer()) {
        return std::unexpected(name + ": no schema_version, so not a report of tickprobe");
    }
    const auto v = found->get<std::int64_t>();
    if (v < 1 || v > kJsonSchemaVersion) {
        return std::unexpected(name + ": schema_version " + std::to_string(v) +
                               " is not one that tickprobe has written (1 to " +
                               std::to_string(kJsonSchemaVersion) + ")");
    }
    SavedReport saved;
    saved.schema_version = static_cast<int>(v);
    Reader r(name, saved.schema_version);
    read_run(r, doc, saved.run);
    if (r.failed()) return std::unexpected(r.error());
    return saved;
}

std::expected<SavedReport, common::Error> read_report_text(std::string_view text,
                                                           const std::string& name) {
    const auto doc = parsed_report(text, name);
    if (!doc) return std::unexpected(doc.error());
    return read_saved_report(*doc, name);
}

}  // namespace tickprobe
