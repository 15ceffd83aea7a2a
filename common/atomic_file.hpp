// Replacing a file so that readers, crashes and power loss never see half of it.
#pragma once

#include "common/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace common {

// Replaces the file `name` with exactly `text`, atomically and durably: the
// data and the directory entry are on disk before it returns. On failure no
// file is left behind and an existing `name` is unchanged. A symbolic link at
// `name` is replaced, never followed.
[[nodiscard]] std::expected<void, Error> write_file_atomically(const std::string& name,
                                                               std::string_view text);

}  // namespace common
