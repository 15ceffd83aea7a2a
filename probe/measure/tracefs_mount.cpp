#include "probe/measure/tracefs_mount.hpp"

#include "probe/measure/tracefs_header.hpp"

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <sys/mount.h>

namespace tickprobe {

namespace {

constexpr const char* kTracefsMountPoint = "/sys/kernel/tracing";

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace

TracingAccess open_tracing_access() {
    const char* found = nullptr;
    if (tracefs_tracing_dir_is_mounted(false, &found) == 1 && found != nullptr) {
        std::string dir(found);
        tracefs_set_tracing_dir(dir.data());
        return {dir, "", false};
    }
    // Mounts are shared on systemd hosts: the namespace's must become
    // private before tracefs is mounted in it, or the mount reaches the host.
    if (::unshare(CLONE_NEWNS) != 0) {
        return {std::nullopt,
                "tracefs is not mounted, and mounting it privately needs CAP_SYS_ADMIN (" +
                    errno_text(errno) + ")",
                false};
    }
    // A change of propagation ignores the source and the type.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tracefs", kTracefsMountPoint, "tracefs", 0, nullptr) != 0) {
        return {std::nullopt, "cannot mount tracefs privately (" + errno_text(errno) + ")", false};
    }
    std::string dir(kTracefsMountPoint);
    tracefs_set_tracing_dir(dir.data());
    return {dir, "", true};
}

}  // namespace tickprobe
