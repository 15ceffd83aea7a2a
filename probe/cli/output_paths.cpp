#include "probe/cli/output_paths.hpp"

#include "common/atomic_file.hpp"
#include "common/error.hpp"
#include "common/system_io.hpp"
#include "common/text.hpp"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace tickprobe {

namespace {

std::filesystem::path directory_of(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::expected<void, common::Error> writable_directory(const std::string& option,
                                                      const std::filesystem::path& dir) {
    std::error_code error;
    if (!std::filesystem::is_directory(dir, error)) {
        return std::unexpected(option + ": " + dir.string() + " is not a directory");
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return std::unexpected(option + ": cannot write into " + dir.string() + ": " +
                               common::system_io::describe_errno(errno));
    }
    return {};
}

std::expected<void, common::Error> writable_file(const std::string& option,
                                                 const std::string& path) {
    if (path.empty()) {
        return std::unexpected(option + ": the path is empty");
    }
    if (path.ends_with('/')) {
        return std::unexpected(option + ": " + common::in_quotes(path) +
                               " ends in a slash, which names a directory; give a file");
    }
    if (struct stat info{}; ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        // open(2) refuses a socket (ENXIO): it would be found only after measuring.
        return std::unexpected(option + ": " + path + " is a socket; give a file");
    }
    if (common::written_in_place(path)) {
        if (::access(path.c_str(), W_OK) != 0) {
            return std::unexpected(option + ": cannot write " + path + ": " +
                                   common::system_io::describe_errno(errno));
        }
        return {};
    }
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) {
        return std::unexpected(option + ": " + path + " is a directory; give a file");
    }
    const std::filesystem::path dir = directory_of(path);
    if (auto ok = writable_directory(option, dir); !ok) return ok;
    const long longest = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    const std::string name = std::filesystem::path(path).filename().string();
    if (longest > 0 && name.size() > static_cast<std::size_t>(longest)) {
        return std::unexpected(option + ": the file name is " + std::to_string(name.size()) +
                               " bytes long, longer than the " + std::to_string(longest) +
                               " that the file system allows");
    }
    return {};
}

}  // namespace tickprobe
