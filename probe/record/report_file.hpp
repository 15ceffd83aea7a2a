// The text of a saved report, from a file or standard input, and whether
// two paths name one stream that only one reader could read.
#pragma once

#include "common/error.hpp"

#include <expected>
#include <string>

namespace tickprobe {

// The text of the report at `path`, or of standard input for "-", read to
// one byte past kLargestReport at most whatever the file is (a pipe or a
// device too), so that the reader can say it is too large; the error
// names the file and why.
[[nodiscard]] std::expected<std::string, common::Error> read_report_file(const std::string& path);

// Whether two report paths name one pipe, device or socket (or standard
// input twice), which only one of them could read.
[[nodiscard]] bool same_stream(const std::string& a, const std::string& b);

}  // namespace tickprobe
