#include "probe/record/metrics_totals.hpp"

#include "common/error.hpp"
#include "common/numfmt.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cmath>
#include <expected>
#include <set>

namespace tickprobe {

const std::vector<CountingFamily> kCountingFamilies = {
    {"measured_seconds_total", "counter", {}},
    {"runs_total", "counter", {}},
    {"gap_seconds", "histogram", {}},
    {"wakeup_latency_seconds", "histogram", {}},
    {"gap_lost_seconds_total", "counter", {"above"}},
    {"gap_cause_kind_seconds_total", "counter", {"above", "evidence", "kind"}},
    {"late_wakeup_seconds_total", "counter", {"part"}},
    {"trace_lost_events_total", "counter", {}},
    {"above_total", "counter", {"above", "cpu", "phase"}},
    {"cpu_gap_cause_kind_seconds_total", "counter", {"cpu", "kind"}},
    {"cpu_gap_seconds", "histogram", {"cpu"}},
    {"cpu_wakeup_latency_seconds", "histogram", {"cpu"}},
    {"interrupts_total", "counter", {"cpu", "phase"}},
    {"softirqs_total", "counter", {"cpu", "phase"}},
    {"context_switches_total", "counter", {"cpu", "kind", "phase"}},
    {"migrations_total", "counter", {"cpu", "phase"}},
    {"run_queue_wait_seconds_total", "counter", {"cpu", "phase"}},
    {"steal_seconds_total", "counter", {"cpu", "phase"}},
    {"stability_windows_total", "counter", {"cpu", "result"}},
    {"sleeps_1ms_total", "counter", {"cpu", "result"}},
    {"missed_periods_total", "counter", {"cpu"}},
    {"warp_comparisons_total", "counter", {"cpu", "partner"}},
    {"warps_total", "counter", {"cpu", "partner"}},
};

namespace {

constexpr std::string_view kStartMarker = "kestrel_tickprobe_totals_start_timestamp_seconds";
constexpr std::size_t kLargestPrevious = std::size_t{16} << 20U;
constexpr double kEarliestStart = 946'684'800.0;  // 2000-01-01T00:00:00Z
constexpr double kLatestStartAhead = 100 * 365.25 * 86'400.0;

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Reads one line of the format, token by token, from its start.
class LineReader {
public:
    explicit LineReader(std::string_view line) : line_(line) {}

    void blanks() {
        while (at_ < line_.size() && (line_[at_] == ' ' || line_[at_] == '\t')) ++at_;
    }
    bool take(char c) {
        if (at_ >= line_.size() || line_[at_] != c) return false;
        ++at_;
        return true;
    }
    [[nodiscard]] bool done() const { return at_ >= line_.size(); }
    // A metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) or, without colons, a label name.
    std::string_view name(bool colons) {
        const std::size_t from = at_;
        const auto ok = [&](char c, bool first) {
            return (first ? name_start(c) : name_char(c)) || (colons && c == ':');
        };
        while (at_ < line_.size() && ok(line_[at_], at_ == from)) ++at_;
        return line_.substr(from, at_ - from);
    }
    // The raw text of a quoted label value, its escapes left as written, or
    // nothing where it is not one.
    std::optional<std::string_view> quoted() {
        if (!take('"')) return std::nullopt;
        const std::size_t from = at_;
        while (at_ < line_.size() && line_[at_] != '"') {
            if (line_[at_] == '\\') {
                if (at_ + 1 >= line_.size() ||
                    std::string_view("\\\"n").find(line_[at_ + 1]) == std::string_view::npos) {
                    return std::nullopt;
                }
                ++at_;
            }
            ++at_;
        }
        const std::string_view raw = line_.substr(from, at_ - from);
        if (!take('"')) return std::nullopt;
        return raw;
    }
    // The next run of characters that are not blanks.
    std::string_view word() {
        const std::size_t from = at_;
        while (at_ < line_.size() && line_[at_] != ' ' && line_[at_] != '\t') ++at_;
        return line_.substr(from, at_ - from);
    }
    [[nodiscard]] std::string_view rest() const { return line_.substr(at_); }

private:
    std::string_view line_;
    std::size_t at_ = 0;
};

// Valid UTF-8 without control characters: what the format's text may hold.
bool plain_text(std::string_view text) { return common::printable(text) == text; }

std::string unescape(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            ++i;
            out += raw[i] == 'n' ? '\n' : raw[i];
        } else {
            out += raw[i];
        }
    }
    return out;
}

// A sample's value as the format writes floats: a decimal, NaN or an infinity.
std::optional<double> sample_value(std::string_view text) {
    if (text == "NaN") return std::nan("");
    if (text == "+Inf" || text == "Inf") return HUGE_VAL;
    if (text == "-Inf") return -HUGE_VAL;
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;  // one sign at most
    const auto magnitude = common::parse_double(text);
    if (!magnitude) return std::nullopt;
    return negative ? -*magnitude : *magnitude;
}

struct Sample {
    std::string name;
    Labels labels;
    double value = 0;
};

// A sample line, or why it is not one.
std::expected<Sample, common::Error> sample_line(std::string_view line) {
    LineReader in(line);
    Sample sample;
    sample.name = std::string(in.name(true));
    if (sample.name.empty()) return std::unexpected(common::Error("a metric name is malformed"));
    in.blanks();
    if (in.take('{')) {
        for (in.blanks(); !in.take('}'); in.blanks()) {
            const std::string_view label = in.name(false);
            in.blanks();
            if (label.empty() || !in.take('=')) {
                return std::unexpected(common::Error("a label is not name=\"value\""));
            }
            in.blanks();
            const auto raw = in.quoted();
            if (!raw) return std::unexpected(common::Error("a label is not name=\"value\""));
            if (!plain_text(*raw)) {
                return std::unexpected(common::Error("a label value is not valid UTF-8 text"));
            }
            if (std::ranges::find(sample.labels, label, &Labels::value_type::first) !=
                sample.labels.end()) {
                return std::unexpected(common::Error("a label comes twice"));
            }
            sample.labels.emplace_back(std::string(label), unescape(*raw));
            in.blanks();
            if (!in.take(',')) {
                in.blanks();
                if (!in.take('}'))
                    return std::unexpected(common::Error("a label is not name=\"value\""));
                break;
            }
        }
        in.blanks();
    }
    const auto value = sample_value(in.word());
    if (!value) return std::unexpected(common::Error("its value is not a number"));
    sample.value = *value;
    in.blanks();
    if (!in.done()) {  // a time stamp, which the totals do not need
        std::string_view stamp = in.word();
        if (stamp.starts_with('-')) stamp.remove_prefix(1);
        in.blanks();
        if (!common::parse_unsigned(stamp) || !in.done()) {
            return std::unexpected(common::Error("it holds more than one sample"));
        }
    }
    return sample;
}

// The family of totals that a sample named `name` belongs to, among those declared.
const EarlierFamily* family_of(const std::vector<EarlierFamily>& families, std::string_view name) {
    for (const EarlierFamily& f : families) {
        if (!name.starts_with(f.name)) continue;
        const std::string_view suffix = name.substr(f.name.size());
        if (suffix.empty() && f.type == "counter") return &f;
        if ((suffix == "_sum" || suffix == "_count") && f.type != "counter") return &f;
        if (suffix == "_bucket" && f.type == "histogram") return &f;
    }
    return nullptr;
}

const CountingFamily* counted_by_this_version(std::string_view name, std::string_view type) {
    if (!name.starts_with(kMetricsPrefix)) return nullptr;
    const auto found = std::ranges::find_if(kCountingFamilies, [&](const CountingFamily& f) {
        return name.substr(kMetricsPrefix.size()) == f.name && type == f.type;
    });
    return found == kCountingFamilies.end() ? nullptr : &*found;
}

// Whether a sample's labels are the ones its family has now (a bucket's
// `le` aside).
bool labelled_as(const Labels& labels, const CountingFamily& family) {
    std::vector<std::string_view> names;
    for (const auto& [name, value] : labels) {
        if (name != "le") names.emplace_back(name);
    }
    std::ranges::sort(names);
    return names == family.labels;
}

}  // namespace

std::string escape_label_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

std::string series_key(std::string_view name, Labels labels) {
    std::string key(name);
    if (labels.empty()) return key;
    std::ranges::sort(labels);
    key += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
        key += (i == 0 ? "" : ",") + labels[i].first + "=\"" +
               escape_label_value(labels[i].second) + "\"";
    }
    return key + '}';
}

PreviousTotals fresh_totals(std::string why) { return {{}, {}, std::nullopt, std::move(why)}; }

namespace {

// What has been read of an earlier file so far.
struct EarlierFile {
    PreviousTotals totals;
    std::vector<EarlierFamily> declared;  // every family a TYPE line names
    std::map<std::string, std::string, std::less<>> help;
    std::set<std::string, std::less<>> sampled_names;
    std::set<std::string, std::less<>> keys;
};

// A HELP or TYPE line taken into `file` (other comments are left); why
// it is not what the format allows, or nothing.
std::optional<std::string> take_comment(std::string_view line, EarlierFile& file) {
    LineReader in(line.substr(1));
    in.blanks();
    const std::string_view keyword = in.word();
    if (keyword != "HELP" && keyword != "TYPE") return std::nullopt;  // a comment
    in.blanks();
    const std::string name(in.name(true));
    if (name.empty()) return "a " + std::string(keyword) + " line names no metric";
    in.blanks();
    const std::string_view rest = in.rest();
    if (keyword == "HELP") {
        if (!plain_text(rest)) return "a HELP text is not valid UTF-8 text";
        if (!file.help.emplace(name, std::string(line) + "\n").second) {
            return "a metric has a second HELP line";
        }
        return std::nullopt;
    }
    static constexpr std::string_view kTypes[] = {"counter", "gauge", "histogram", "summary",
                                                  "untyped"};
    if (std::ranges::find(kTypes, common::trim(rest)) == std::end(kTypes)) {
        return "a TYPE line names no type of the format";
    }
    if (std::ranges::find(file.declared, name, &EarlierFamily::name) != file.declared.end() ||
        file.sampled_names.contains(name)) {
        return "a TYPE line comes twice or after its samples";
    }
    const auto own_help = file.help.find(name);
    file.declared.push_back(
        {name, std::string(common::trim(rest)),
         (own_help == file.help.end() ? "" : own_help->second) + std::string(line) + "\n"});
    return std::nullopt;
}

// Why the file starts afresh at a start marker of `seconds`, if it does:
// no time between 2000 and a little after `now`.
std::optional<std::string> start_out_of_range(double seconds,
                                              std::chrono::system_clock::time_point now) {
    const double latest =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) +
        kLatestStartAhead;
    if (std::isfinite(seconds) && seconds >= kEarliestStart && seconds <= latest) {
        return std::nullopt;
    }
    return "says the totals began at " +
           (std::abs(seconds) >= 1e15 ? common::numfmt::sci(seconds)
                                      : common::numfmt::plain(seconds)) +
           " s, which is no time between 2000 and 100 years from now";
}

// A sample line taken into `file`: the start marker, or a total this
// version counts. Why it is not what the format allows, or nothing.
std::optional<std::string> take_sample(const Sample& sample, std::string key, EarlierFile& file) {
    if (!file.keys.insert(key).second) return "its series comes twice";
    file.sampled_names.insert(sample.name);
    const EarlierFamily* family = family_of(file.declared, sample.name);
    if (family == nullptr) return std::nullopt;  // a gauge: the last run's own
    if (!std::isfinite(sample.value) || sample.value < 0) {
        return "a total is negative or not finite";
    }
    if (counted_by_this_version(family->name, family->type) == nullptr) return std::nullopt;
    if (std::ranges::find(file.totals.families, family->name, &EarlierFamily::name) ==
        file.totals.families.end()) {
        file.totals.families.push_back(*family);
    }
    file.totals.series.emplace(std::move(key), sample.value);
    return std::nullopt;
}

// Whether a total of the file has labels other than its family has now:
// a layout of the series that an earlier tickprobe wrote, whose totals
// cannot carry on into this one's.
bool of_another_layout(const Sample& sample, const EarlierFile& file) {
    const EarlierFamily* family = family_of(file.declared, sample.name);
    if (family == nullptr) return false;
    const CountingFamily* counted = counted_by_this_version(family->name, family->type);
    return counted != nullptr && !labelled_as(sample.labels, *counted);
}

}  // namespace

PreviousTotals read_previous_totals(std::string_view text,
                                    std::chrono::system_clock::time_point now) {
    if (text.size() > kLargestPrevious) return fresh_totals("it is larger than 16 MiB");
    EarlierFile file;
    std::size_t line_number = 0;
    const auto fail = [&](std::string_view why) {
        return fresh_totals("its line " + std::to_string(line_number) +
                            " is not what the format allows: " + std::string(why));
    };
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        if (common::trim(line).empty()) continue;
        if (line.starts_with('#')) {
            if (const auto why = take_comment(line, file)) return fail(*why);
            continue;
        }
        auto sample = sample_line(line);
        if (!sample) return fail(sample.error().context);
        std::string key = series_key(sample->name, sample->labels);
        if (sample->name == kStartMarker && sample->labels.empty()) {
            if (!file.keys.insert(key).second) return fail("its series comes twice");
            file.sampled_names.insert(sample->name);
            if (const auto why = start_out_of_range(sample->value, now)) {
                return fresh_totals("its line " + std::to_string(line_number) + " " + *why);
            }
            file.totals.started_s = sample->value;
            continue;
        }
        if (of_another_layout(*sample, file)) {
            return fresh_totals("its line " + std::to_string(line_number) + " (" + sample->name +
                                ") has the labels of another layout of the series, which an "
                                "earlier tickprobe wrote");
        }
        if (const auto why = take_sample(*sample, std::move(key), file)) return fail(*why);
    }
    if (!file.totals.started_s) {
        return fresh_totals("it was written by an older tickprobe, without running totals");
    }
    return file.totals;
}

std::string totals_note(const std::string& path, const PreviousTotals& previous) {
    if (previous.afresh.empty()) {
        return "Metrics: the counters in " + path + " carry on from the totals it held, begun " +
               common::rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(
                   static_cast<std::int64_t>(previous.started_s.value_or(0.0))))) +
               ".";
    }
    return "Metrics: the counters in " + path + " start afresh: " + previous.afresh + ".";
}

}  // namespace tickprobe
