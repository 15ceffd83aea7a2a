#include "common/system_io.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace common::system_io {

std::expected<std::string, int> read_text_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    std::string text;
    std::array<char, 65536> chunk{};
    while (true) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close() may overwrite errno.
            const int error = errno;  // a directory (EISDIR), or a file that cannot be read
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::vector<std::string> directory_names(const std::string& path) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe): own DIR
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

std::expected<void, int> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking descriptor that is full: wait until it drains.
            pollfd ready{fd, POLLOUT, 0};
            // The timeout of -1 waits without limit; an interrupted wait just goes back to trying
            // the write.
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                return std::unexpected(errno);
            }
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno);
        }
        // `text` is not empty here, so going on after zero bytes could repeat the loop without
        // end.
        if (n == 0) {
            return std::unexpected(EIO);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void report_file_size_limit_as_error() { std::signal(SIGXFSZ, SIG_IGN); }

std::string describe_errno(int errno_value) {
    // Null for a number that glibc has no name for.
    const char* name = ::strerrorname_np(errno_value);
    return std::string(std::strerror(errno_value)) + " (errno " + std::to_string(errno_value) +
           ", " + (name != nullptr ? name : "unknown") + ")";
}

}  // namespace common::system_io
