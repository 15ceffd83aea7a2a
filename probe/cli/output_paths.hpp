// Whether the paths the outputs name can take their files, checked before
// anything is measured or read, so that a run is never lost at its end.
#pragma once

#include "common/error.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace tickprobe {

// A directory that this process may create files in; the error names
// `option`.
std::expected<void, common::Error> writable_directory(const std::string& option,
                                                      const std::filesystem::path& dir);

// A file that an output can be written to: a target written in place that
// this process may write, or a name in a directory it may create files in.
std::expected<void, common::Error> writable_file(const std::string& option,
                                                 const std::string& path);

}  // namespace tickprobe
