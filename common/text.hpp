// Small text helpers the programs share: reading whole numbers and decimals
// exactly as written, trimming, joining, and the RFC 3339 time stamp.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// The whole text as an unsigned number: digits only, no sign, no blanks.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The whole text as a non-negative int: digits only.
std::optional<int> parse_int(std::string_view text);

// The whole text as a finite decimal ("0.5", "1e3"): no blanks, no "inf" or "nan".
std::optional<double> parse_double(std::string_view text);

// The text without blanks, tabs and line ends at either end.
std::string_view trim(std::string_view text);

// `text` in single quotes, as a message quotes what was given: 'abc'.
std::string in_quotes(std::string_view text);

// The parts with `separator` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

// `text` safe to show on a terminal and in any file: valid UTF-8 without
// control characters stays as it is, and each byte of a control character
// (C0, DEL or C1) or of an invalid UTF-8 sequence becomes "\xNN" (lower case).
// For text from the host, which may hold anything.
std::string printable(std::string_view text);

// "0-3,8,10-11": increasing CPU numbers with their runs as ranges.
std::string cpu_list_text(const std::vector<int>& cpus);

// "2026-12-22T18:41:51Z": RFC 3339 in UTC, whole seconds.
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

}  // namespace common
