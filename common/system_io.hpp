// Small POSIX helpers the programs use for their output.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace common::system_io {

// Writes every byte of `text` to `fd`, continuing after partial writes and
// retrying on EINTR and waiting while a non-blocking `fd` is full; a write
// that makes no progress fails with EIO. The error is the errno value.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view text);

// Ignores SIGXFSZ, so that a write past the file-size limit fails with
// EFBIG and is reported like any other write error instead of killing the process.
void report_file_size_limit_as_error();

// The content of a file, or the errno that says why it cannot be read
// (EISDIR for a directory).
std::expected<std::string, int> read_text_file(const std::string& path);

// The names in the directory `path` but "." and "..", in the directory's
// order; none when it cannot be opened. Out of memory throws std::bad_alloc
// to the caller, where std::filesystem's iterator would end the process
// (its step is noexcept and allocates).
std::vector<std::string> directory_names(const std::string& path);

// "No such file or directory (errno 2, ENOENT)" for 2.
std::string describe_errno(int errno_value);

}  // namespace common::system_io
