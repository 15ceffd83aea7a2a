/*
 * Builds an Error's text from its stored errno_value, so later changes to errno don't matter.
 */
#include "common/error.hpp"

#include "common/system_io.hpp"

namespace common {

std::string diagnostic(const Error& error) {
    if (error.errno_value == 0) {
        return error.context;
    }
    return error.context + ": " + system_io::describe_errno(error.errno_value);
}

}  // namespace common
