#include "probe/run/kernel_cmdline.hpp"

#include <algorithm>
#include <utility>

namespace tickprobe {

namespace {

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One word at the start of `text` (no leading blank), as the kernel's
// next_arg takes it: a blank inside double quotes does not end it, the key
// ends at the first '=', and the quotes around the whole word or around
// the value are not part of either. Returns the word and its length.
std::pair<KernelWord, std::size_t> next_word(std::string_view text) {
    std::size_t begin = 0;
    bool in_quote = false;
    bool quoted = false;
    if (!text.empty() && text.front() == '"') {
        begin = 1;
        in_quote = quoted = true;
    }
    std::size_t end = begin;
    std::size_t equals = std::string_view::npos;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (blank(c) && !in_quote) break;
        // An '=' as the first character starts no value, as in the kernel.
        if (equals == std::string_view::npos && c == '=' && end > begin) equals = end;
        if (c == '"') in_quote = !in_quote;
    }
    std::string_view word = text.substr(begin, end - begin);
    KernelWord out{.key = {}, .value = std::nullopt, .text = std::string(text.substr(0, end))};
    bool value_quoted = false;
    if (equals != std::string_view::npos) {
        out.key = std::string(word.substr(0, equals - begin));
        std::string_view value = word.substr(equals - begin + 1);
        if (value.starts_with('"')) {
            value.remove_prefix(1);
            value_quoted = true;
        }
        if ((value_quoted || quoted) && value.ends_with('"')) value.remove_suffix(1);
        out.value = std::string(value);
    } else {
        if (quoted && word.ends_with('"')) word.remove_suffix(1);
        out.key = std::string(word);
    }
    return {out, end};
}

}  // namespace

KernelCmdline parse_kernel_cmdline(std::string_view text) {
    KernelCmdline out;
    std::size_t at = 0;
    while (true) {
        while (at < text.size() && blank(text[at])) ++at;
        if (at >= text.size()) break;
        auto [word, length] = next_word(text.substr(at));
        if (word.key == "--" && !word.value) {
            std::string_view rest = text.substr(at);
            while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
            out.init = std::string(rest);
            break;
        }
        out.words.push_back(std::move(word));
        at += length;
    }
    return out;
}

bool first_occurrence_wins(std::string_view key) { return key == "isolcpus" || key == "nohz_full"; }

namespace {

// The indices of the words of `key`, in order.
std::vector<std::size_t> occurrences(const KernelCmdline& line, std::string_view key) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < line.words.size(); ++i) {
        if (line.words[i].key == key) at.push_back(i);
    }
    return at;
}

}  // namespace

std::optional<std::string> value_in_force(const KernelCmdline& line, std::string_view key) {
    const std::vector<std::size_t> at = occurrences(line, key);
    if (at.empty()) return std::nullopt;
    const KernelWord& word = line.words[first_occurrence_wins(key) ? at.front() : at.back()];
    return word.value.value_or("");
}

std::vector<std::string> values_ignored(const KernelCmdline& line, std::string_view key) {
    std::vector<std::size_t> at = occurrences(line, key);
    if (at.empty()) return {};
    at.erase(first_occurrence_wins(key) ? at.begin() : at.end() - 1);
    std::vector<std::string> out;
    out.reserve(at.size());
    for (const std::size_t i : at) out.push_back(line.words[i].value.value_or(""));
    return out;
}

std::string word_text(std::string_view key, const std::optional<std::string>& value) {
    std::string out(key);
    if (!value) return out;
    const bool spaced = std::ranges::any_of(*value, blank);
    return out.append("=").append(spaced ? "\"" + *value + "\"" : *value);
}

std::string cmdline_text(const KernelCmdline& line) {
    std::string out;
    for (const KernelWord& word : line.words) {
        if (!out.empty()) out += ' ';
        out += word.text;
    }
    if (!line.init.empty()) out.append(out.empty() ? "" : " ").append(line.init);
    return out;
}

KernelCmdline with_each_once(const KernelCmdline& line, const std::vector<KernelWord>& parameters) {
    KernelCmdline out{.words = {}, .init = line.init};
    std::vector<bool> placed(parameters.size(), false);
    for (const KernelWord& word : line.words) {
        const auto same = std::ranges::find(parameters, word.key, &KernelWord::key);
        if (same == parameters.end()) {
            out.words.push_back(word);
            continue;
        }
        const auto index = static_cast<std::size_t>(same - parameters.begin());
        if (!placed[index]) out.words.push_back(*same);
        placed[index] = true;
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!placed[i]) out.words.push_back(parameters[i]);
    }
    return out;
}

KernelWord kernel_word(std::string_view text) {
    const std::size_t equals = text.find('=');
    KernelWord out{.key = std::string(text.substr(0, equals)), .value = std::nullopt, .text = {}};
    if (equals != std::string_view::npos) out.value = std::string(text.substr(equals + 1));
    out.text = word_text(out.key, out.value);
    return out;
}

}  // namespace tickprobe
