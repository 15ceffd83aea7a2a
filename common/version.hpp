// The version of the programs, from the project's CMake version.
#pragma once

#include <string_view>

namespace common {

inline constexpr std::string_view kVersion = KESTREL_VERSION;

}  // namespace common
