#include "probe/boot_change.hpp"

#include "common/text.hpp"

#include <algorithm>

namespace tickprobe {

namespace {

// Cuts at the first '=', so "root=UUID=x" has the key "root"; a bare word such as "quiet" is its
// own key.
std::string_view key_of(std::string_view word) { return word.substr(0, word.find('=')); }

// The kernel's words of `cmdline` before "--", and what follows from "--" on.
std::pair<std::vector<std::string>, std::string> split_cmdline(std::string_view cmdline) {
    std::vector<std::string> words;
    std::string_view rest = common::trim(cmdline);
    while (!rest.empty()) {
        const std::size_t end = rest.find(' ');
        const std::string_view word = rest.substr(0, end);
        if (word == "--") return {words, std::string(rest)};
        // Two spaces in a row give an empty word, which is dropped.
        if (!word.empty()) words.emplace_back(word);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return {words, ""};
}

}  // namespace

std::string with_parameters(std::string_view cmdline, const std::vector<std::string>& parameters) {
    auto [words, init] = split_cmdline(cmdline);
    for (const std::string& parameter : parameters) {
        // The search also sees words added by earlier rounds, so of two parameters with one key
        // the later wins. "quiet isolcpus=2 -- x" with isolcpus=3 and nohz_full=3 becomes "quiet
        // isolcpus=3 nohz_full=3 -- x".
        const auto same = std::ranges::find_if(
            words, [&](const std::string& w) { return key_of(w) == key_of(parameter); });
        if (same != words.end()) {
            *same = parameter;
        } else {
            words.push_back(parameter);
        }
    }
    std::string out = common::join(words, " ");
    if (!init.empty()) out += (out.empty() ? "" : " ") + init;
    return out;
}

BootChange plan_boot_change(std::string_view cmdline, const std::vector<std::string>& proposed,
                            BootSetup setup, std::string_view kernel_cmdline) {
    BootChange out;
    const auto [words, init] = split_cmdline(cmdline);
    std::vector<std::string> replaced;
    for (const std::string& parameter : proposed) {
        if (std::ranges::find(words, parameter) != words.end()) continue;
        out.parameters.push_back(parameter);
        const auto old = std::ranges::find_if(
            words, [&](const std::string& w) { return key_of(w) == key_of(parameter); });
        if (old != words.end()) replaced.push_back(*old);
    }
    out.cmdline_after = with_parameters(cmdline, out.parameters);
    if (out.parameters.empty()) return out;
    const std::string list = common::join(out.parameters, " ");
    switch (setup) {
        case BootSetup::grub:
            out.file = "/etc/default/grub.d/tickprobe.cfg";
            out.text =
                "# The kernel parameters that tickprobe proposed; update-grub reads this file\n"
                "# after /etc/default/grub.\n"
                "GRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX " +
                list + "\"\n";
            out.before = {"mkdir -p /etc/default/grub.d"};
            out.steps = {"update-grub", "reboot"};
            for (const std::string& old : replaced) {
                out.notes.emplace_back(
                    "remove " + old +
                    " where it is set (GRUB_CMDLINE_LINUX or "
                    "GRUB_CMDLINE_LINUX_DEFAULT in /etc/default/grub): the kernel "
                    "takes one " +
                    std::string(key_of(old)) + "=, and the file above holds the merged value");
            }
            break;
        case BootSetup::kernel_install:
            out.file = "/etc/kernel/cmdline";
            out.text = with_parameters(kernel_cmdline, out.parameters) + "\n";
            out.steps = {"kernel-install add \"$(uname -r)\" \"/boot/vmlinuz-$(uname -r)\"",
                         "reboot"};
            break;
        case BootSetup::other:
            out.notes.emplace_back(
                "set these in the boot configuration of this machine's VM or loader (this host "
                "has neither /etc/default/grub nor /etc/kernel/cmdline), then reboot");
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
