#include "probe/settings/boot_change.hpp"

#include "probe/run/kernel_cmdline.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

std::vector<KernelWord> words_of(const std::vector<std::string>& parameters) {
    std::vector<KernelWord> words;
    words.reserve(parameters.size());
    for (const std::string& parameter : parameters) words.push_back(kernel_word(parameter));
    return words;
}

// Whether `word` is in force as it is on `line`, and given once there.
bool given_once(const KernelCmdline& line, const KernelWord& word) {
    return value_in_force(line, word.key) == word.value.value_or("") &&
           values_ignored(line, word.key).empty();
}

// `line` without any word of the keys of `words`.
KernelCmdline without_keys(KernelCmdline line, const std::vector<KernelWord>& words) {
    std::erase_if(line.words, [&](const KernelWord& w) {
        return std::ranges::find(words, w.key, &KernelWord::key) != words.end();
    });
    return line;
}

// `text` as a shell's double-quoted word.
std::string double_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + '"';
}

}  // namespace

std::string with_parameters(std::string_view cmdline, const std::vector<std::string>& parameters) {
    return cmdline_text(with_each_once(parse_kernel_cmdline(cmdline), words_of(parameters)));
}

BootChange plan_boot_change(std::string_view cmdline, const std::vector<std::string>& proposed,
                            const BootConfig& config) {
    BootChange out;
    const KernelCmdline running = parse_kernel_cmdline(cmdline);
    const std::optional<std::string> configured = configured_cmdline(config);
    const KernelCmdline next = parse_kernel_cmdline(configured.value_or(""));
    std::vector<KernelWord> words;
    for (const std::string& parameter : proposed) {
        KernelWord word = kernel_word(parameter);
        if (given_once(running, word) && (!configured || given_once(next, word))) continue;
        out.parameters.push_back(parameter);
        words.push_back(std::move(word));
    }
    out.cmdline_after = cmdline_text(with_each_once(running, words));
    if (out.parameters.empty()) return out;
    switch (config.setup) {
        case BootSetup::grub: {
            const std::string name(kGrubDropin.substr(kGrubDropin.rfind('/') + 1));
            out.file = std::string(kGrubDropin);
            // Both variables whole, as the files before it leave them, with
            // each proposed parameter once: in GRUB_CMDLINE_LINUX, and out
            // of _DEFAULT, which the kernel reads after it.
            out.text =
                "# The kernel parameters that tickprobe proposed. update-grub reads this file\n"
                "# after /etc/default/grub and the other drop-ins; it sets both variables\n"
                "# whole, as they were read, with each proposed parameter once.\n"
                "GRUB_CMDLINE_LINUX=" +
                double_quoted(
                    cmdline_text(with_each_once(parse_kernel_cmdline(config.grub_linux), words))) +
                "\nGRUB_CMDLINE_LINUX_DEFAULT=" +
                double_quoted(cmdline_text(
                    without_keys(parse_kernel_cmdline(config.grub_linux_default), words))) +
                "\n";
            out.before = {"mkdir -p /etc/default/grub.d"};
            out.steps = {"update-grub", "reboot"};
            for (const std::string& dropin : config.grub_dropins) {
                if (dropin > name) {
                    out.notes.push_back("/etc/default/grub.d/" + dropin + " is read after " +
                                        out.file +
                                        ": take the command line out of it, or it "
                                        "changes what this file sets");
                }
            }
            break;
        }
        case BootSetup::kernel_install:
            out.file = "/etc/kernel/cmdline";
            out.text =
                cmdline_text(with_each_once(parse_kernel_cmdline(config.kernel_cmdline), words)) +
                "\n";
            out.steps = {"kernel-install add \"$(uname -r)\" \"/boot/vmlinuz-$(uname -r)\"",
                         "reboot"};
            break;
        case BootSetup::other:
            out.notes.emplace_back(
                "set these in the boot configuration of this machine's VM or loader (this host "
                "has neither /etc/default/grub nor /etc/kernel/cmdline), each once, then reboot");
            break;
    }
    return out;
}

SysctlChange plan_sysctls(const std::vector<std::pair<std::string, std::string>>& settings) {
    SysctlChange out;
    if (settings.empty()) return out;
    out.file = "/etc/sysctl.d/90-tickprobe.conf";
    out.text = "# The sysctls that tickprobe proposed, set at every boot.\n";
    for (const auto& [key, value] : settings) {
        out.text.append(key).append(" = ").append(value).append("\n");
    }
    out.step = "sysctl --system";
    return out;
}

}  // namespace tickprobe
