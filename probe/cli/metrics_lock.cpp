#include "probe/cli/metrics_lock.hpp"

#include "common/numfmt.hpp"

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace tickprobe {

TotalsLock::~TotalsLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::expected<TotalsLock, common::Error> lock_totals(const std::string& path,
                                                     std::chrono::milliseconds bound,
                                                     const std::function<bool()>& stop) {
    const std::string lock_path = path + ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(common::Error{"cannot open " + lock_path, errno});
    TotalsLock lock(fd);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return std::unexpected(common::Error{"cannot lock " + lock_path, errno});
        }
        if (stop && stop()) {
            return std::unexpected(
                common::Error{"the metrics were not written to " + path +
                                  ": a stop signal came while waiting for another run's lock on it",
                              0});
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(
                common::Error{"cannot lock " + lock_path + ": another run held it for the " +
                                  common::numfmt::plain(static_cast<double>(bound.count()) / 1000) +
                                  " s a run waits",
                              0});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return lock;
}

}  // namespace tickprobe
