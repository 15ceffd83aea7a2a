#include "probe/record/report_file.hpp"

#include "common/system_io.hpp"
#include "probe/record/report_reader.hpp"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tickprobe {

std::expected<std::string, common::Error> read_report_file(const std::string& path) {
    const std::string name = path == "-" ? "standard input" : path;
    const int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(name + ": " + common::system_io::describe_errno(errno));
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        if (fd != 0) ::close(fd);
        return std::unexpected(name + ": a directory");
    }
    std::string text;
    std::array<char, 65536> chunk{};
    int error = 0;
    while (text.size() <= kLargestReport) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    if (fd != 0) ::close(fd);
    if (error != 0) return std::unexpected(name + ": " + common::system_io::describe_errno(error));
    return text;
}

bool same_stream(const std::string& a, const std::string& b) {
    if (a == "-" && b == "-") return true;
    struct stat first {};
    struct stat second {};
    const auto status = [](const std::string& path, struct stat& info) {
        return path == "-" ? ::fstat(0, &info) == 0 : ::stat(path.c_str(), &info) == 0;
    };
    if (!status(a, first) || !status(b, second)) return false;
    return !S_ISREG(first.st_mode) && !S_ISDIR(first.st_mode) && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace tickprobe
