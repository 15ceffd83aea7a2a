// tickprobe's subcommands, listed once: the main --help names them from
// this table, and the program runs the one its first argument names.
#pragma once

#include "probe/cli/mode.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tickprobe {

std::span<const Mode> subcommands();

// The subcommand `command` names, or none.
const Mode* subcommand(std::string_view command);

// Each subcommand's lines for the main --help.
std::string subcommand_lines();

}  // namespace tickprobe
