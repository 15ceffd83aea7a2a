// The running totals that tickprobe's metrics file carries from run to run:
// the earlier file's text read back by the text exposition format's own
// rules. Reading the file and its lock are the measure mode's
// (probe/metrics_lock).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tickprobe {

using Labels = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kMetricsPrefix = "kestrel_tickprobe_";

// A family whose samples are totals (all of a counter or a histogram, the
// sum and count of a summary), as the earlier file declared it.
struct EarlierFamily {
    std::string name;
    std::string type;
    std::string head;  // its HELP and TYPE lines, each with its line end
};

// The running totals that an earlier metrics file holds, or why there are none.
struct PreviousTotals {
    std::map<std::string, double> series;  // each total's series_key, its value
    std::vector<EarlierFamily> families;   // the families of those totals, in the file's order
    std::optional<double> started_s;       // when the totals began, in Unix seconds
    std::string afresh;                    // why they start afresh; empty when carried on
};

// The families whose samples this tickprobe keeps as totals, with their
// types and label names: only these are carried from an earlier file, and
// a total of one with other labels (an earlier layout of the series)
// starts the totals afresh rather than mix with this one's.
struct CountingFamily {
    std::string_view name;  // without the prefix
    std::string_view type;
    std::vector<std::string_view> labels;  // sorted; a histogram's `le` aside
};
extern const std::vector<CountingFamily> kCountingFamilies;

// The totals of an earlier file's text. Each line must be what the format
// allows (names, label values of valid UTF-8 with its three escapes, one
// sample a line, each series once); a total must be finite and not
// negative, and the start marker a time from 2000 to 100 years after `now`.
// Any line that is not starts the totals afresh, naming it.
PreviousTotals read_previous_totals(std::string_view text,
                                    std::chrono::system_clock::time_point now);

// Totals that start afresh, for `why` ("no earlier file at PATH").
PreviousTotals fresh_totals(std::string why);

// The line the console report ends with where metrics are written: where
// their totals come from.
std::string totals_note(const std::string& path, const PreviousTotals& previous);

// A series as one text whatever the order of its labels: the name, then
// the labels sorted by name, each value escaped.
std::string series_key(std::string_view name, Labels labels);

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace tickprobe
