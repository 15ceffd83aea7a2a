// Where tracefs is: found mounted, or mounted by tickprobe where it is not,
// in a mount namespace of its own that the host never sees.
#pragma once

#include <optional>
#include <string>

namespace tickprobe {

// Where tracefs is, or why tracing cannot be used.
struct TracingAccess {
    std::optional<std::string> dir;
    std::string unavailable = "tracing was not set up";  // the reason, when there is no dir
    bool private_mount = false;  // mounted by tickprobe in a mount namespace of its own
};

// Finds tracefs, or mounts it where it is not mounted, in a mount namespace
// of this process's own so that the mount never reaches the host. Must run
// before any thread starts.
TracingAccess open_tracing_access();

}  // namespace tickprobe
