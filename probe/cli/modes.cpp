#include "probe/cli/modes.hpp"

#include "probe/cli/compare_mode.hpp"
#include "probe/cli/render_mode.hpp"
#include "probe/cli/settings_mode.hpp"

#include <algorithm>
#include <array>

namespace tickprobe {

namespace {

constexpr std::array kSubcommands{
    Mode{"compare",
         "tickprobe compare OLD NEW compares runs before and after a change, each side a\n"
         "report or a directory of reports; see tickprobe compare --help.",
         run_compare},
    Mode{"render", "tickprobe render REPORT.json --html FILE draws the HTML report of a saved run.",
         run_render},
    Mode{"settings",
         "tickprobe settings [--cpus LIST] [--sysroot DIR] prints the settings checklist\n"
         "without measuring, of this host or of a copy of one; see tickprobe settings --help.",
         run_settings},
};

}  // namespace

std::span<const Mode> subcommands() { return kSubcommands; }

const Mode* subcommand(std::string_view command) {
    const auto* const found = std::ranges::find(kSubcommands, command, &Mode::command);
    return found == kSubcommands.end() ? nullptr : &*found;
}

std::string subcommand_lines() {
    std::string lines;
    for (const Mode& mode : kSubcommands) {
        if (!lines.empty()) lines += '\n';
        lines += mode.synopsis;
    }
    return lines;
}

}  // namespace tickprobe
