// An error value: what failed, and the system's error code when one caused
// it. It travels up unchanged and only main prints it.
#pragma once

#include <string>
#include <utility>

namespace common {

struct Error {
    Error() = default;
    // From a message alone, or with the error code of the call that failed.
    Error(std::string context_text, int errno_code = 0)
        : context(std::move(context_text)), errno_value(errno_code) {}

    std::string context;  // for example "cannot create kestrel_test_report_1.json"
    int errno_value = 0;  // 0 when no system call failed
};

// `error` with `prefix` before its context ("--cpus: " and what was wrong).
inline Error prefixed(const std::string& prefix, Error error) {
    error.context.insert(0, prefix);
    return error;
}

// "context: message (errno N, ENAME)" for a system error, the context alone otherwise.
std::string diagnostic(const Error& error);

}  // namespace common
