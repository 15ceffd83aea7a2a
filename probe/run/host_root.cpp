#include "probe/run/host_root.hpp"

#include "common/system_io.hpp"
#include "common/text.hpp"

#include <algorithm>

#include <sys/stat.h>

namespace tickprobe {

std::string HostRoot::path(std::string_view absolute) const {
    if (live()) return std::string(absolute);
    std::string out = dir;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.append(absolute);
}

std::optional<std::string> HostRoot::read(std::string_view absolute) const {
    auto text = common::system_io::read_text_file(path(absolute));
    return text ? std::optional(std::move(*text)) : std::nullopt;
}

std::optional<std::string> HostRoot::line(std::string_view absolute) const {
    const auto text = read(absolute);
    if (!text) return std::nullopt;
    const std::string_view first =
        common::trim(std::string_view(*text).substr(0, text->find('\n')));
    return first.empty() ? std::nullopt : std::optional(std::string(first));
}

std::vector<std::string> HostRoot::names(std::string_view absolute) const {
    std::vector<std::string> out = common::system_io::directory_names(path(absolute));
    std::ranges::sort(out);
    return out;
}

bool HostRoot::exists(std::string_view absolute) const {
    struct stat status {};
    return ::stat(path(absolute).c_str(), &status) == 0;
}

bool HostRoot::is_directory(std::string_view absolute) const {
    struct stat status {};
    return ::stat(path(absolute).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<mode_t> HostRoot::mode(std::string_view absolute) const {
    struct stat status {};
    if (::stat(path(absolute).c_str(), &status) != 0) return std::nullopt;
    return status.st_mode & 07777;
}

}  // namespace tickprobe
