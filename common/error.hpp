// An error value: what failed, and the system's error code when one caused
// it. It travels up unchanged and only main prints it.
#pragma once

#include <string>

namespace common {

struct Error {
    std::string context;  // for example "cannot create kestrel_test_report_1.json"
    int errno_value = 0;  // 0 when no system call failed
};

// "context: message (errno N, ENAME)" for a system error, the context alone otherwise.
std::string diagnostic(const Error& error);

}  // namespace common
