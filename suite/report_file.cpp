/*
 * Builds the JSON report as one string and writes it to a file named after the current time.
 * Saving reads the clock once, renders the document with that reading, hands the text to the
 * atomic writer and announces the name only when the write succeeded. The small append helpers
 * each add one complete value to the shared output string, while the renderer supplies the keys,
 * commas and indentation around them, so the layout depends on the order of the calls.
 */
#include "suite/report_file.hpp"

#include "common/atomic_file.hpp"
#include "common/numfmt.hpp"

#include <cstdio>
#include <ostream>

namespace kestrel {

namespace {

// Appends `text` as a JSON string. The system's own texts need no escaping,
// so for them this is the text between quotes, byte for byte.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (const char ch : text) {
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8
                // text, would be negative, compare below 0x20 and be escaped wrongly. With it they
                // are copied unchanged.
                if (static_cast<unsigned char>(ch) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(ch));
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

const char* flag(bool value) { return value ? "true" : "false"; }

// The `success` of the result under `key`; false when the key is absent.
bool validation_flag(const TestReport& report, std::string_view key) {
    // A category that never ran is reported like one that failed, so the summary holds true or
    // false and never null.
    const TestCategoryResult* result = report.find(key);
    return result != nullptr && result->success;
}

// Writes the object from its opening to its closing brace without a trailing comma, so the caller
// can put it wherever a value may stand. The indentation assumes a member of the top-level object.
void append_metrics(std::string& out, const PerformanceMetrics& metrics) {
    out += "{\n    \"avg_tick_time_ns\": ";
    out += common::numfmt::fixed(metrics.avg_tick_time_ns, 2);
    out += ",\n    \"max_tick_time_ns\": ";
    out += std::to_string(metrics.max_tick_time_ns);
    out += ",\n    \"throughput_tps\": ";
    out += common::numfmt::fixed(metrics.throughput_tps, 0);
    out += ",\n    \"memory_usage_mb\": ";
    out += common::numfmt::fixed(metrics.memory_usage_mb(), 2);
    out += ",\n    \"target_1us_met\": ";
    out += flag(metrics.meets_1us_target());
    out += "\n  }";
}

void append_category(std::string& out, const CategoryEntry& entry) {
    out += "{\n      \"category\": ";
    append_quoted(out, entry.key);
    out += ",\n      \"success\": ";
    out += flag(entry.result.success);
    out += ",\n      \"duration_ms\": ";
    out += common::numfmt::fixed(entry.result.duration_ms, 2);
    out += ",\n      \"assertions\": ";
    out += std::to_string(entry.result.assertions);
    out += ",\n      \"failures\": ";
    // Failure messages are free text and may hold quotes or line breaks, so they have to go
    // through the escaping.
    append_quoted(out, entry.result.failures);
    out += "\n    }";
}

}  // namespace

std::string render_report_json(const TestReport& report, std::chrono::nanoseconds total_duration,
                               std::uint64_t timestamp) {
    // The cast drops the fraction instead of rounding: 1,999,999 ns is reported as 1 ms.
    const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(total_duration);
    std::string out;
    out.reserve(2048);
    // The timestamp is written as a JSON string, in quotes, whereas the duration after it is a
    // bare number; a reader of the file has to parse the two differently.
    out += "{\n  \"timestamp\": \"";
    out += std::to_string(timestamp);
    out += "\",\n  \"total_duration_ms\": ";
    out += std::to_string(total_ms.count());
    out += ",\n  \"summary\": {\n    \"total_tests\": ";
    out += std::to_string(report.total_tests);
    out += ",\n    \"passed_tests\": ";
    out += std::to_string(report.passed_tests);
    out += ",\n    \"failed_tests\": ";
    out += std::to_string(report.failed_tests);
    out += ",\n    \"success_rate\": ";
    // success_rate returns a share from 0.0 to 1.0 and the file holds a percentage, so 0.75 is
    // written as 75.
    out += common::numfmt::fixed(report.success_rate() * 100.0, 2);
    out += "\n  },\n  \"performance_metrics\": ";
    if (report.performance_metrics) {
        append_metrics(out, *report.performance_metrics);
    } else {
        // The key is present even without metrics, so the document keeps the same set of top-level
        // members.
        out += "null";
    }
    out += ",\n  \"test_categories\": [\n    ";
    for (std::size_t i = 0; i < report.test_categories.size(); ++i) {
        // The separator goes before each entry except the first, which avoids a trailing comma
        // that JSON forbids; an empty list still gives a valid empty array.
        out += i == 0 ? "" : ",\n    ";
        append_category(out, report.test_categories[i]);
    }
    out += "\n  ],\n  \"system_info\": {\n    \"architecture\": ";
    append_quoted(out, system_info::architecture);
    out += ",\n    \"os\": ";
    append_quoted(out, system_info::os);
    out +=
        ",\n    \"tsc_support\": true\n  },\n  \"validation_summary\": {\n"
        "    \"timing_precision\": ";
    // The summary covers four categories, and some names in the file differ from the keys looked
    // up: strange_loop appears as strange_loop_convergence and performance_benchmarks as
    // performance_targets.
    out += flag(validation_flag(report, category_key::timing_precision));
    out += ",\n    \"strange_loop_convergence\": ";
    out += flag(validation_flag(report, category_key::strange_loop));
    out += ",\n    \"quantum_validation\": ";
    out += flag(validation_flag(report, category_key::quantum_validation));
    out += ",\n    \"performance_targets\": ";
    out += flag(validation_flag(report, category_key::performance_benchmarks));
    out += "\n  }\n}";
    return out;
}

std::expected<std::uint64_t, common::Error> wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The sign is tested before the conversions below. A negative count would wrap to a huge
    // unsigned number, and half a second before the epoch would be truncated to 0 and pass as
    // valid.
    if (since_epoch.count() < 0) {
        return std::unexpected(common::Error{"the system clock stands before the Unix epoch"});
    }
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::expected<void, common::Error> save_detailed_report(const TestReport& report,
                                                        std::chrono::nanoseconds total_duration,
                                                        std::ostream& out) {
    const auto seconds = wall_clock_seconds();
    if (!seconds) {
        return std::unexpected(seconds.error());
    }
    // The same reading goes into the file name and the timestamp field, so the two agree. Two
    // saves within one second use the same name.
    const std::string name = "kestrel_test_report_" + std::to_string(*seconds) + ".json";
    if (auto written = common::write_file_atomically(
            name, render_report_json(report, total_duration, *seconds));
        !written) {
        return written;
    }
    // Reached only after a successful write, so the printed name belongs to a finished report; on
    // either error nothing is printed here.
    out << "📄 Detailed report saved to: " << name << '\n';
    return {};
}

}  // namespace kestrel
