#include "probe/compare/report_reader.hpp"

#include "common/error.hpp"
#include "common/numfmt.hpp"

#include "probe/judge/causes.hpp"
#include "probe/judge/rules.hpp"
#include "probe/measure/task_names.hpp"
#include "probe/record/report_schema.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tickprobe {

namespace {

using nlohmann::json;

// The deepest nesting of `text`'s arrays and objects, outside strings; a
// guard so that no parser recurses without bound.
int nesting(std::string_view text) {
    // Counts brackets without checking that they match: `{"a":[1]}` gives 2. Excess closers can
    // take depth below zero, but a parser stops with an error at the first of them, so whatever is
    // undercounted after it is not reached.
    int depth = 0;
    int deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            // The character after a backslash is skipped whatever it is, so the quote in `\"` does
            // not end the string, while the one after `\\` does.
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

// Reads members of a document, remembering the first that is missing or of
// the wrong type.
class Reader {
public:
    // `name` is put before the error, so a message tells which report it is about.
    explicit Reader(std::string name) : name_(std::move(name)) {}

    // Returns a pointer into `object`, valid as long as the document lives, or nullptr with the
    // error recorded. A member that is null counts as present. `path` is the prefix for messages
    // and carries its own trailing dot, so "host." and "kernel" give "host.kernel is missing".
    const json* at(const json& object, const char* key, const std::string& path) {
        if (!object.is_object() || !object.contains(key)) {
            fail(path + key + " is missing");
            return nullptr;
        }
        return &object.at(key);
    }
    // Accepts what the parser stored as an unsigned integer, so -1 and 3.0 are both refused. The 0
    // returned on failure looks like a real value; the recorded error tells them apart.
    std::uint64_t whole(const json& object, const char* key, const std::string& path) {
        const json* v = at(object, key, path);
        if (v == nullptr) return 0;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        fail(path + key + " is not a whole number");
        return 0;
    }
    double number(const json& object, const char* key, const std::string& path) {
        const json* v = at(object, key, path);
        if (v == nullptr) return 0.0;
        if (v->is_number()) return v->get<double>();
        fail(path + key + " is not a number");
        return 0.0;
    }
    bool boolean(const json& object, const char* key, const std::string& path) {
        const json* v = at(object, key, path);
        if (v == nullptr) return false;
        if (v->is_boolean()) return v->get<bool>();
        fail(path + key + " is not true or false");
        return false;
    }
    // Null reads as "" without an error, whereas a missing member is one.
    std::string text(const json& object, const char* key, const std::string& path) {
        const json* v = at(object, key, path);
        if (v == nullptr || v->is_null()) return "";
        if (v->is_string()) return v->get<std::string>();
        fail(path + key + " is not text");
        return "";
    }
    // Returns a reference into the document or to a shared empty list, so callers can loop over
    // the result without testing it. The empty list is static because the reference must outlive
    // this call.
    const json& array(const json& object, const char* key, const std::string& path) {
        static const json empty = json::array();
        const json* v = at(object, key, path);
        if (v == nullptr) return empty;
        if (v->is_array()) return *v;
        fail(path + key + " is not a list");
        return empty;
    }
    // Keeps the first message and drops later ones, so defaults returned after a failure cannot
    // replace the real cause with a follow-up error.
    void fail(const std::string& what) {
        if (error_.empty()) error_ = name_ + ": " + what;
    }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    std::string name_;
    std::string error_;
};

// One column of the stretches: as many whole numbers as stretches.
std::vector<std::uint64_t> column(Reader& r, const json& s, const char* key,
                                  const std::string& path) {
    std::vector<std::uint64_t> out;
    for (const json& v : r.array(s, key, path)) {
        if (!v.is_number_unsigned()) {
            r.fail(path + key + "[] is not a whole number");
            // Stopping here leaves a list shorter than its neighbours. The length check in
            // stretches then fails too, but its message is dropped because this one came first.
            break;
        }
        out.push_back(v.get<std::uint64_t>());
    }
    return out;
}

// A report without the member gives nullopt and no error. Once the member is there, its lists must
// be complete and agree in length.
std::optional<StretchFigures> stretches(Reader& r, const json& d, const std::string& path) {
    if (!d.is_object() || !d.contains("stretches")) return std::nullopt;
    const json& s = d.at("stretches");
    const std::string at = path + "stretches.";
    StretchFigures f;
    f.width_ns = r.whole(s, "width_ns", at);
    f.bounds_ns = column(r, s, "bounds_ns", at);
    f.count = column(r, s, "count", at);
    f.above_1us = column(r, s, "above_1us", at);
    f.above_10us = column(r, s, "above_10us", at);
    f.max_ns = column(r, s, "max_ns", at);
    // The two window lists are optional, but come as a pair: with "windows" present, a missing
    // "windows_failed" is an error.
    if (s.is_object() && s.contains("windows")) {
        f.windows = column(r, s, "windows", at);
        f.windows_failed = column(r, s, "windows_failed", at);
    }
    for (const json& row : r.array(s, "buckets", at)) {
        // column looks its list up by key, so each inner list is wrapped in a temporary object
        // under "row". The numbers are copied out before that object goes away.
        f.buckets.push_back(column(r, json{{"row", row}}, "row", at + "buckets[]."));
    }
    const std::size_t n = f.count.size();
    // After this check one index can be used across all the per-stretch lists. A row of buckets
    // has one entry more than there are bounds, for the values above the last: 3 bounds need 4
    // entries. Windows may be empty, otherwise they too need one entry per stretch.
    const bool whole =
        f.above_1us.size() == n && f.above_10us.size() == n && f.max_ns.size() == n &&
        f.buckets.size() == n && f.windows.size() == f.windows_failed.size() &&
        (f.windows.empty() || f.windows.size() == n) &&
        std::ranges::all_of(f.buckets,
                            [&](const auto& b) { return b.size() == f.bounds_ns.size() + 1; });
    if (!whole) r.fail(at + " has lists of different lengths");
    return f;
}

// Reads one phase, gaps or wake-ups, from `d`. "duration_ns" and "stretches" are taken when
// present, and the other members are required.
DistributionFigures distribution(Reader& r, const json& d, const std::string& path) {
    DistributionFigures f;
    f.count = r.whole(d, "count", path);
    if (d.is_object() && d.contains("duration_ns")) f.duration_ns = r.whole(d, "duration_ns", path);
    f.stretches = stretches(r, d, path);
    f.p50_ns = r.whole(d, "p50_ns", path);
    f.p99_ns = r.whole(d, "p99_ns", path);
    f.p99_9_ns = r.whole(d, "p99_9_ns", path);
    f.p99_99_ns = r.whole(d, "p99_99_ns", path);
    f.max_ns = r.whole(d, "max_ns", path);
    f.above_1us = r.whole(d, "above_1us", path);
    f.above_10us = r.whole(d, "above_10us", path);
    const json* histogram = r.at(d, "histogram", path);
    if (histogram == nullptr) return f;
    const std::string at = path + "histogram.buckets[].";
    for (const json& b : r.array(*histogram, "buckets", path + "histogram.")) {
        // Braces evaluate their elements from left to right, so with several bad members the
        // message names the first in this order.
        f.buckets.push_back(
            {r.whole(b, "lower_ns", at), r.whole(b, "upper_ns", at), r.whole(b, "count", at)});
    }
    return f;
}

// A cause of a report older than keys, matched without its ids: a task's
// " (pid N)" dropped and a kernel worker's instance as "*", as keys have it.
std::string stable_name(const std::string& name) {
    // With "ssh (pid 42)" the suffix is found at 3 and "ssh" goes to task_key. The last " (pid "
    // counts, and the name must end in ")"; other names are returned unchanged, without task_key.
    const std::size_t pid = name.rfind(" (pid ");
    return pid != std::string::npos && name.ends_with(")") ? task_key(name.substr(0, pid)) : name;
}

// One cause per key: the processes that share one ("kworker/3:*") are
// summed, their time in each stretch too; a time that one of them lacks
// leaves the sum unknown.
std::vector<CauseFigure> summed_by_key(std::vector<CauseFigure> causes) {
    std::vector<CauseFigure> out;
    for (CauseFigure& cause : causes) {
        const auto same = std::ranges::find(out, cause.name, &CauseFigure::name);
        if (same == out.end()) {
            out.push_back(std::move(cause));
            continue;
        }
        same->share += cause.share;
        same->count += cause.count;
        const bool timed = same->ns.has_value() && cause.ns.has_value();
        same->ns =
            timed ? std::optional(same->ns.value_or(0) + cause.ns.value_or(0)) : std::nullopt;
        std::optional<std::vector<std::uint64_t>>& sum = same->stretch_ns;
        const std::optional<std::vector<std::uint64_t>>& more = cause.stretch_ns;
        if (sum && more && sum->size() == more->size()) {
            for (std::size_t k = 0; k < more->size(); ++k) (*sum)[k] += (*more)[k];
        } else {
            sum.reset();
        }
    }
    return out;
}

// Before version 11 a counted cause's time was that of the whole gap
// phase. It is read as its part of the long gaps that version 11 gives it,
// from its share of all the gaps, so that reports of either side of 11
// compare; a pause, measured in its gaps, stays as it is.
void bound_counted_times(Reader& r, std::vector<CauseFigure>& causes, const json& all,
                         const json& longer, int version, const std::string& path) {
    const std::string at = path + "causes.gaps[0].";
    const GapTotals totals{r.whole(all, "gaps", at), r.whole(all, "lost_ns", at),
                           r.whole(longer, "gaps", path + "causes.gaps[1]."),
                           r.whole(longer, "lost_ns", path + "causes.gaps[1].")};
    const auto pause = std::ranges::find(causes, "pause", &CauseFigure::name);
    const std::uint64_t pause_ns = pause == causes.end() ? 0 : pause->ns.value_or(0);
    const json& lines = r.array(all, "causes", at);
    for (CauseFigure& cause : causes) {
        if (cause.evidence != "counted" || !cause.ns || cause.name == "pause") continue;
        double share = 0.0;
        for (const json& line : lines) {
            if (!line.is_object()) continue;
            const std::string name = version >= kStretchesVersion
                                         ? r.text(line, "key", at + "causes[].")
                                         : stable_name(r.text(line, "name", at));
            const json* s = r.at(line, "share", at + "causes[].");
            if (name == cause.name && s != nullptr && s->is_number()) share = s->get<double>();
        }
        const auto in_all =
            static_cast<std::uint64_t>(std::llround(share * static_cast<double>(totals.lost_ns)));
        cause.ns = long_gaps_part(
                       in_all, totals, pause_ns,
                       cause.name == kRunQueueWaitName ? std::optional(cause.count) : std::nullopt)
                       .ns;
    }
}

// A counted run-queue wait of waits too short to tell from the switches'
// cost has no share of the gaps, as this version writes it, whichever
// version gave it one: its phase's time, over its switches.
bool short_counted_wait(const json& cause, int version) {
    if (!cause.is_object()) return false;
    const char* named = cause.contains("key") ? "key" : "name";
    if (!cause.contains(named) || cause.at(named) != kRunQueueWaitName) return false;
    const char* member = version >= kBoundedCountsVersion ? "phase_ns" : "ns";
    const auto whole = [&](const char* name) {
        return cause.contains(name) && cause.at(name).is_number_unsigned()
                   ? std::optional(cause.at(name).get<std::uint64_t>())
                   : std::nullopt;
    };
    const std::optional<std::uint64_t> wait = whole(member);
    return wait && waits_are_short(*wait, whole("count").value_or(0));
}

// `value` of member `path`, held to at most `most`: what a run can measure.
void at_most(Reader& r, double value, double most, const std::string& path, const char* bound) {
    if (!(value <= most)) {
        r.fail(path + " is " + common::numfmt::plain(value) + ", beyond what a run can measure (" +
               bound + ")");
    }
}

void at_most(Reader& r, std::uint64_t value, std::uint64_t most, const std::string& path,
             const char* bound) {
    if (value > most) {
        r.fail(path + " is " + std::to_string(value) + ", beyond what a run can measure (" + bound +
               ")");
    }
}

// A phase's counts within its values, each value at least 1 ns long, and
// its max within the phase.
void check_phase(Reader& r, const DistributionFigures& d, const std::string& path) {
    const std::uint64_t count = d.count;
    at_most(r, d.above_1us, count, path + "above_1us", "its count at most");
    at_most(r, d.above_10us, d.above_1us, path + "above_10us", "above_1us at most");
    if (d.duration_ns == 0) return;  // older reports say no duration
    const std::uint64_t duration = d.duration_ns;
    at_most(r, count, duration, path + "count", "one value a nanosecond of duration_ns at most");
    at_most(r, d.max_ns, duration, path + "max_ns", "duration_ns at most");
    if (!d.stretches) return;
    const StretchFigures& s = *d.stretches;
    for (std::size_t i = 0; i < s.count.size(); ++i) {
        const std::string at = path + "stretches.";
        at_most(r, s.above_1us[i], s.count[i], at + "above_1us[" + std::to_string(i) + "]",
                "its count at most");
        at_most(r, s.above_10us[i], s.above_1us[i], at + "above_10us[" + std::to_string(i) + "]",
                "above_1us at most");
        at_most(r, s.max_ns[i], duration, at + "max_ns[" + std::to_string(i) + "]",
                "duration_ns at most");
        if (i < s.windows.size()) {
            at_most(r, s.windows_failed[i], s.windows[i],
                    at + "windows_failed[" + std::to_string(i) + "]", "its windows at most");
        }
    }
}

// Every figure within what a run can measure, so that none is judged that
// no run could have given: shares within 0 and 1, counts within the values
// measured, maxima and times within the phase.
void check_bounds(Reader& r, const CpuFigures& f, const std::string& path) {
    if (!r.error().empty()) return;  // the lists may be short: they are not read
    check_phase(r, f.gaps, path + "gaps.");
    check_phase(r, f.wakeups, path + "wakeups.");
    if (f.stability) {
        for (const auto& [value, name] :
             {std::pair{f.stability->share, "share"}, std::pair{f.stability->low, "low"},
              std::pair{f.stability->high, "high"}}) {
            at_most(r, value, 1.0, path + "gaps.stability." + name, "0 to 1");
            at_most(r, -value, 0.0, path + "gaps.stability." + name, "0 to 1");
        }
    }
    const std::string table = path + "causes.gaps[1].";
    at_most(r, f.gaps_10us, f.gaps.count, table + "gaps", "the gap count at most");
    for (const CauseFigure& cause : f.causes) {
        const std::string at = table + "causes[" + common::printable(cause.name) + "].";
        // A traced cause counts the gaps it took time in; a counted one the
        // events of its counter over the whole phase, which the gaps of 10 µs
        // or more need not hold (a switch can make a shorter gap).
        if (cause.evidence == "traced") {
            at_most(r, cause.count, f.gaps_10us, at + "count", "the table's gaps at most");
        }
        at_most(r, cause.share, 1.0, at + "share", "0 to 1");
        at_most(r, -cause.share, 0.0, at + "share", "0 to 1");
        if (cause.ns && f.gaps.duration_ns > 0) {
            at_most(r, *cause.ns, f.gaps.duration_ns, at + "ns",
                    "the gap phase's duration_ns at most");
        }
    }
}

CpuFigures cpu_figures(Reader& r, const json& c, int version, const std::string& path) {
    CpuFigures f;
    const json* cpu = r.at(c, "cpu", path);
    if (cpu != nullptr && cpu->is_number_unsigned() && cpu->get<std::uint64_t>() < 1U << 20U) {
        f.cpu = cpu->get<int>();
    } else if (cpu != nullptr) {
        r.fail(path + "cpu is not a CPU number");
    }
    const json* gaps = r.at(c, "gaps", path);
    const json* wakeups = r.at(c, "wakeups", path);
    if (gaps == nullptr || wakeups == nullptr) return f;
    f.gaps = distribution(r, *gaps, path + "gaps.");
    f.wakeups = distribution(r, *wakeups, path + "wakeups.");
    if (version >= kRunFactsVersion) {
        const json* s = r.at(*gaps, "stability", path + "gaps.");
        if (s != nullptr && !s->is_null()) {
            const std::string at = path + "gaps.stability.";
            f.stability = StabilityFigures{r.number(*s, "share", at), r.number(*s, "low", at),
                                           r.number(*s, "high", at)};
        }
    }
    if (version >= kCausesVersion) {
        const json* causes = r.at(c, "causes", path);
        if (causes != nullptr) {
            const json& tables = r.array(*causes, "gaps", path + "causes.");
            if (tables.size() >= 2) {
                const std::string at = path + "causes.gaps[1].";
                f.gaps_10us = r.whole(tables[1], "gaps", at);
                for (const json& cause : r.array(tables[1], "causes", at)) {
                    const json* count =
                        cause.is_object() && cause.contains("count") ? &cause.at("count") : nullptr;
                    // A counted cause whose time no counter sees has no share to compare.
                    if (version >= kStretchesVersion && cause.is_object() &&
                        cause.contains("share") && cause.at("share").is_null()) {
                        continue;
                    }
                    if (short_counted_wait(cause, version)) continue;
                    f.causes.push_back({version >= kStretchesVersion
                                            ? r.text(cause, "key", at + "causes[].")
                                            : stable_name(r.text(cause, "name", at + "causes[].")),
                                        r.text(cause, "evidence", at + "causes[]."),
                                        r.number(cause, "share", at + "causes[]."),
                                        count != nullptr && count->is_number_unsigned()
                                            ? count->get<std::uint64_t>()
                                            : 0,
                                        cause.contains("ns") && cause.at("ns").is_number_unsigned()
                                            ? std::optional(cause.at("ns").get<std::uint64_t>())
                                            : std::nullopt,
                                        std::nullopt});
                    if (cause.is_object() && cause.contains("stretch_ns") &&
                        cause.at("stretch_ns").is_array()) {
                        f.causes.back().stretch_ns =
                            column(r, cause, "stretch_ns", at + "causes[].");
                    }
                }
                if (version < kBoundedCountsVersion) {
                    bound_counted_times(r, f.causes, tables[0], tables[1], version, path);
                }
            }
        }
    }
    check_bounds(r, f, path);  // each cause as its line has it, before those of a key are summed
    f.causes = summed_by_key(std::move(f.causes));
    const json* verdict = r.at(c, "verdict", path);
    if (verdict != nullptr) {
        const json& rules = r.array(*verdict, "rules", path + "verdict.");
        for (std::size_t k = 0; k < rules.size(); ++k) {
            const std::string at = path + "verdict.rules[" + std::to_string(k) + "].";
            f.rules.emplace_back(r.text(rules[k], "id", at), r.boolean(rules[k], "ok", at));
            // The rules of the reports that the page draws are this table's.
            if (version >= kOldestDrawnVersion && !is_rule(f.rules.back().first) &&
                r.error().empty()) {
                r.fail(at + "id '" + common::printable(f.rules.back().first) +
                       "' is no rule of tickprobe");
            }
        }
    }
    return f;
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

namespace {

// What the run says of its host and of itself.
void read_run_facts(Reader& r, const json& doc, RunFigures& run) {
    if (doc.contains("started_at")) run.started_at = r.text(doc, "started_at", "");
    if (const json* host = r.at(doc, "host", ""); host != nullptr) {
        run.hostname = r.text(*host, "hostname", "host.");
        run.kernel = r.text(*host, "kernel", "host.");
        run.cpu_model = r.text(*host, "cpu_model", "host.");
        if (run.schema_version >= kRunFactsVersion) {
            run.hypervisor = r.text(*host, "hypervisor", "host.");
            const json* load = r.at(*host, "load_average", "host.");
            if (load != nullptr && load->is_array() && !load->empty() && load->at(0).is_number()) {
                run.load_1min = load->at(0).get<double>();
            }
        }
    }
    if (run.schema_version >= kRunFactsVersion) {
        run.requested_s = r.number(doc, "requested_duration_s", "");
        run.interrupted = r.boolean(doc, "interrupted", "");
    }
    if (run.schema_version >= kPausedVersion) run.paused = r.whole(doc, "paused", "");
}

// Each CPU's figures: those of cpus[], or of the report itself before
// version 4, which measured one CPU. `where` names `doc` in errors.
void read_cpus(Reader& r, const json& doc, RunFigures& run, const std::string& where = "") {
    if (run.schema_version < kCpusVersion) {
        run.cpus.push_back(cpu_figures(r, doc, run.schema_version, ""));
        return;
    }
    const json& cpus = r.array(doc, "cpus", where);
    for (std::size_t i = 0; i < cpus.size(); ++i) {
        run.cpus.push_back(cpu_figures(r, cpus[i], run.schema_version,
                                       where + "cpus[" + std::to_string(i) + "]."));
    }
    if (cpus.empty() && r.error().empty()) r.fail(where + "cpus is empty");
    if (run.schema_version >= kDetailCpuVersion && where.empty() && r.error().empty()) {
        const std::uint64_t detail = r.whole(doc, "detail_cpu", "");
        if (std::ranges::none_of(
                run.cpus,
                [&](const CpuFigures& f) { return static_cast<std::uint64_t>(f.cpu) == detail; }) &&
            r.error().empty()) {
            r.fail("detail_cpu " + std::to_string(detail) + " is none of the CPUs measured");
        }
    }
}

// The figures of the parsed report `doc`.
std::expected<RunFigures, common::Error> read_document(const json& doc, const std::string& name) {
    Reader r(name);
    RunFigures run;
    run.source = name;
    const json* version = r.at(doc, "schema_version", "");
    if (version == nullptr || !version->is_number_unsigned()) {
        return std::unexpected(name + ": no schema_version, so not a report of tickprobe");
    }
    const auto v = version->get<std::uint64_t>();
    if (v < 1 || v > kJsonSchemaVersion) {
        return std::unexpected(name + ": schema_version " + std::to_string(v) +
                               " is not one that tickprobe has written (1 to " +
                               std::to_string(kJsonSchemaVersion) + ")");
    }
    run.schema_version = static_cast<int>(v);
    read_run_facts(r, doc, run);
    read_cpus(r, doc, run);
    // The wake-up interval and policy: the run's from version 13, before
    // that the same in every CPU's wake-ups, and so the first's.
    if (run.schema_version >= kRunWakeupSetupVersion) {
        const json* setup = r.at(doc, "wakeup_setup", "");
        if (setup != nullptr) {
            run.interval_ns = r.whole(*setup, "interval_ns", "wakeup_setup.");
            run.rt = r.boolean(*setup, "rt", "wakeup_setup.");
        }
    } else {
        const json& first = run.schema_version >= kCpusVersion && doc.contains("cpus") &&
                                    doc.at("cpus").is_array() && !doc.at("cpus").empty()
                                ? doc.at("cpus")[0]
                                : doc;
        if (first.is_object() && first.contains("wakeups") && first.at("wakeups").is_object()) {
            run.interval_ns = r.whole(first.at("wakeups"), "interval_ns", "wakeups.");
            run.rt = r.boolean(first.at("wakeups"), "rt", "wakeups.");
        }
    }
    if (!r.error().empty()) return std::unexpected(r.error());
    return run;
}

}  // namespace

std::expected<RunFigures, common::Error> read_report(std::string_view text,
                                                     const std::string& name) {
    const auto parsed = parsed_report(text, name);
    if (!parsed) return std::unexpected(parsed.error());
    return read_document(*parsed, name);
}

std::expected<std::vector<RunFigures>, common::Error> read_report_runs(std::string_view text,
                                                                       const std::string& name) {
    const auto parsed = parsed_report(text, name);
    if (!parsed) return std::unexpected(parsed.error());
    return report_runs(*parsed, name);
}

std::expected<std::vector<RunFigures>, common::Error> report_runs(const json& doc,
                                                                  const std::string& name) {
    auto pooled = read_document(doc, name);
    if (!pooled) return std::unexpected(pooled.error());
    if (pooled->schema_version < kRepeatedRunsVersion || !doc.contains("runs")) {
        return std::vector<RunFigures>{std::move(*pooled)};
    }
    Reader r(name);
    const json& runs = r.array(doc, "runs", "");
    if (runs.empty() && r.error().empty()) r.fail("runs is empty");
    std::vector<RunFigures> out;
    for (std::size_t i = 0; i < runs.size() && r.error().empty(); ++i) {
        const std::string where = "runs[" + std::to_string(i) + "].";
        if (!runs[i].is_object()) {
            r.fail("runs[" + std::to_string(i) + "] is not an object");
            break;
        }
        // The host's facts and the wake-ups' plan are the report's; the
        // rest is the run's own.
        RunFigures run = *pooled;
        run.cpus.clear();
        run.place = i;
        run.started_at = runs[i].contains("started_at") ? r.text(runs[i], "started_at", where) : "";
        run.requested_s = r.number(runs[i], "requested_duration_s", where);
        run.interrupted = r.boolean(runs[i], "interrupted", where);
        run.paused = r.whole(runs[i], "paused", where);
        read_cpus(r, runs[i], run, where);
        // Each run measured the CPUs the report pools.
        if (r.error().empty() && cpu_numbers(run) != cpu_numbers(*pooled)) {
            r.fail("runs[" + std::to_string(i) + "] measured CPU " +
                   common::cpu_list_text(cpu_numbers(run)) + ", not the report's CPU " +
                   common::cpu_list_text(cpu_numbers(*pooled)));
        }
        out.push_back(std::move(run));
    }
    if (!r.error().empty()) return std::unexpected(r.error());
    return out;
}

std::vector<int> cpu_numbers(const RunFigures& run) {
    std::vector<int> out;
    out.reserve(run.cpus.size());
    for (const CpuFigures& f : run.cpus) out.push_back(f.cpu);
    std::ranges::sort(out);
    return out;
}

std::expected<std::string, common::Error> read_report_file(const std::string& path) {
    const std::string name = path == "-" ? "standard input" : path;
    const int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(name + ": " + common::system_io::describe_errno(errno));
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (fd != 0) ::close(fd);
        return std::unexpected(name + ": a directory");
    }
    std::string text;
    std::array<char, 65536> chunk{};
    int error = 0;
    while (text.size() <= kLargestReport) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (fd != 0) ::close(fd);
    if (error != 0) return std::unexpected(name + ": " + common::system_io::describe_errno(error));
    return text;
}

bool same_stream(const std::string& a, const std::string& b) {
    if (a == "-" && b == "-") return true;
    struct stat first {};
    struct stat second {};
    const auto status = [](const std::string& path, struct stat& info) {
        return path == "-" ? ::fstat(0, &info) == 0 : ::stat(path.c_str(), &info) == 0;
    };
    if (!status(a, first) || !status(b, second)) return false;
    return !S_ISREG(first.st_mode) && !S_ISDIR(first.st_mode) && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace tickprobe
