/*
 * Turns an Error into one line of text, adding the system's message, number and symbolic name when
 * errno_value is nonzero.
 */
#include "error.hpp"

#include <cstring>

std::string diagnostic(const Error& error) {
    if (error.errno_value == 0) {
        return error.context;
    }
    // strerrorname_np returns null for a number it does not know, hence the fallback below;
    // streaming or appending a null pointer would be undefined.
    const char* name = strerrorname_np(error.errno_value);
    return error.context + ": " + std::strerror(error.errno_value) + " (errno " +
           std::to_string(error.errno_value) + ", " + (name != nullptr ? name : "unknown") + ")";
}
