// The lock that makes reading a metrics file, adding this run's counts to
// it and replacing it one step among runs into the same file: an flock on
// FILE.lock beside it, which the node exporter's collector, reading *.prom
// only, passes by.
#pragma once

#include "common/error.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <utility>

namespace tickprobe {

// An exclusive lock on the lock file beside a metrics file (PATH.lock),
// held until it is destroyed.
class TotalsLock {
public:
    explicit TotalsLock(int fd) : fd_(fd) {}
    TotalsLock(TotalsLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    TotalsLock& operator=(TotalsLock&&) = delete;
    TotalsLock(const TotalsLock&) = delete;
    TotalsLock& operator=(const TotalsLock&) = delete;
    ~TotalsLock();

private:
    int fd_;
};

// Takes the lock of the metrics file `path`, waiting up to `bound` for
// another run that holds it, or until `stop` says to stop waiting.
std::expected<TotalsLock, common::Error> lock_totals(const std::string& path,
                                                     std::chrono::milliseconds bound,
                                                     const std::function<bool()>& stop = {});

}  // namespace tickprobe
