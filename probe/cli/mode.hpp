// What tickprobe's modes share: a mode takes the arguments after its
// subcommand and ends with its exit status, its errors printed one way,
// each a line on standard error.
#pragma once

#include "common/error.hpp"
#include "common/standard_output.hpp"

#include <CLI/CLI.hpp>

#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tickprobe {

// One of tickprobe's modes, as the table of subcommands lists it.
struct Mode {
    std::string_view command;   // "compare"
    std::string_view synopsis;  // the main --help's lines for it
    // The whole mode: `allowed` are the CPUs the process may run on.
    int (*run)(const std::vector<std::string>& args, const std::vector<int>& allowed,
               common::StandardOutput& standard_output);
};

// Parses `args` with `app`: the help text when it was asked for, else
// nothing. An error points to `help` ("tickprobe compare --help").
std::expected<std::optional<std::string>, common::Error> parse_arguments(
    CLI::App& app, const std::vector<std::string>& args, const std::string& help);

// A command line refused with `line`, which says why.
inline std::unexpected<common::Error> refused(std::string line) {
    return std::unexpected(common::Error(std::move(line)));
}

// Prints "tickprobe: " and the error's line on standard error; status 2.
int fail(const common::Error& error);

// `status`, once standard output is written out; 2 when it cannot be.
int finished(common::StandardOutput& standard_output, int status);

// A mode's console text and its JSON: `print` writes the console text on
// standard output, or on standard error where `json_path` is "-" and the
// JSON (`json()`) goes to standard output; else the JSON is written to
// `json_path` whole, where one is given. Ends with `status`, or 2 where a
// write fails.
int print_with_json(common::StandardOutput& standard_output,
                    const std::optional<std::string>& json_path, int status,
                    const std::function<void(std::ostream&)>& print,
                    const std::function<std::string()>& json);

// Prints `text` on standard output: a mode's help, or the version.
int print_text(const std::string& text, common::StandardOutput& standard_output);

// A mode's command line as parsed: the options to run with, or its help.
template <typename Options>
using ModeLine = std::expected<std::variant<Options, std::string>, common::Error>;

// Runs a mode from its parsed command line: the error, the help, or `run`
// with the options, which ends with the mode's status.
template <typename Options, typename Run>
int run_mode(const ModeLine<Options>& parsed, common::StandardOutput& standard_output, Run run) {
    if (!parsed) return fail(parsed.error());
    if (const auto* help = std::get_if<std::string>(&*parsed)) {
        return print_text(*help, standard_output);
    }
    return run(std::get<Options>(*parsed));
}

}  // namespace tickprobe
