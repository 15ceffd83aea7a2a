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
// `name` is replaced, never followed. A target that is written in place
// (written_in_place) gets `text` written into it instead, as cp does; a
// directory is refused.
//
// The temporary beside the target is ".NAME.tmp-NS-PID-RANDOM": hidden, with
// no .json or .prom ending that a reader of the directory would take, and
// with the writer's pid namespace and pid. Leftovers of earlier writers of
// the same name in the same pid namespace whose process is gone are removed.
[[nodiscard]] std::expected<void, Error> write_file_atomically(const std::string& name,
                                                               std::string_view text);

// Whether `name` is written in place rather than replaced: a descriptor of
// this process (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N), or a
// character device, FIFO or socket, named directly or through symbolic links.
bool written_in_place(const std::string& name);

}  // namespace common
