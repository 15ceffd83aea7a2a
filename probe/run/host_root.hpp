// Where the host's files are read: "/" for the host tickprobe runs on, or
// the root of a captured copy of one (--sysroot, a support bundle), under
// which /proc, /sys, /etc and /boot are read and nothing of the live host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tickprobe {

struct HostRoot {
    std::string dir = "/";

    // Whether this is the live host, whose process facts (CPUID, the timer
    // slack) tickprobe may also ask the kernel for.
    [[nodiscard]] bool live() const { return dir == "/"; }
    // `absolute` under the root.
    [[nodiscard]] std::string path(std::string_view absolute) const;
    // A file's content, or none when it cannot be read.
    [[nodiscard]] std::optional<std::string> read(std::string_view absolute) const;
    // Its first line without surrounding blanks; none when that is empty.
    [[nodiscard]] std::optional<std::string> line(std::string_view absolute) const;
    // The names in a directory, sorted by their bytes; none when it cannot be opened.
    [[nodiscard]] std::vector<std::string> names(std::string_view absolute) const;
    [[nodiscard]] bool exists(std::string_view absolute) const;
    [[nodiscard]] bool is_directory(std::string_view absolute) const;
    // The permission bits of a file, or none.
    [[nodiscard]] std::optional<mode_t> mode(std::string_view absolute) const;
};

}  // namespace tickprobe
