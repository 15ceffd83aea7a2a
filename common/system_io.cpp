#include "common/system_io.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <unistd.h>

namespace common::system_io {

std::optional<std::string> read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return text.str();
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
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) {
                return std::unexpected(errno);
            }
            continue;
        }
        if (n < 0) {
            return std::unexpected(errno);
        }
        if (n == 0) {
            return std::unexpected(EIO);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void report_file_size_limit_as_error() { std::signal(SIGXFSZ, SIG_IGN); }

std::string describe_errno(int errno_value) {
    const char* name = ::strerrorname_np(errno_value);
    return std::string(std::strerror(errno_value)) + " (errno " + std::to_string(errno_value) +
           ", " + (name != nullptr ? name : "unknown") + ")";
}

}  // namespace common::system_io
