// Small POSIX helpers both programs use for their output.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace system_io {

// Writes every byte of `text` to `fd`, continuing after partial writes and
// retrying on EINTR; a write that makes no progress fails with EIO. The
// error is the errno value.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view text);

// "No such file or directory (errno 2, ENOENT)" for 2.
std::string describe_errno(int errno_value);

}  // namespace system_io
