// The kernel command line as the kernel reads it: words split at blanks
// outside double quotes, the quotes taken off, "--" ending the kernel's
// part (what follows is init's); and which occurrence of a parameter given
// twice is in force. A proposal composes a line that holds each parameter
// it sets once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

struct KernelWord {
    std::string key;                   // "isolcpus"
    std::optional<std::string> value;  // none for a bare word ("nosoftlockup")
    std::string text;                  // as written, quotes and all
};

struct KernelCmdline {
    std::vector<KernelWord> words;  // the kernel's, in order
    std::string init;               // "-- ..." and what follows, or empty
};

// `text` split as the kernel splits it: `"isolcpus=2-3"` and
// `isolcpus="2-3"` are both isolcpus with the value 2-3.
KernelCmdline parse_kernel_cmdline(std::string_view text);

// Whether the kernel keeps the first of several occurrences of `key`
// (isolcpus= and nohz_full=, whose later lists with another mask it
// ignores) rather than the last (every other parameter tickprobe reads or
// proposes: each occurrence overwrites the one before).
bool first_occurrence_wins(std::string_view key);

// The value of `key` in force: none when absent, "" when bare.
std::optional<std::string> value_in_force(const KernelCmdline& line, std::string_view key);

// The values given to `key` other than the one in force, in order.
std::vector<std::string> values_ignored(const KernelCmdline& line, std::string_view key);

// A parameter as a word: "key=value", quoted where the value holds a blank.
std::string word_text(std::string_view key, const std::optional<std::string>& value);

// The line: its words as written, then init's part.
std::string cmdline_text(const KernelCmdline& line);

// `line` with each of `parameters` set once: the first occurrence of its
// key replaced by it, every other occurrence removed, a new key added at
// the end of the kernel's part.
KernelCmdline with_each_once(const KernelCmdline& line, const std::vector<KernelWord>& parameters);

// A parameter from its word ("isolcpus=2-3", "nosoftlockup").
KernelWord kernel_word(std::string_view text);

}  // namespace tickprobe
