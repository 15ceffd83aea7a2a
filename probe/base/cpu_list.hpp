// CPU lists as the kernel reads and writes them: "0-3,8,10-11", ranges with
// a stride ("0-15:2/4", the first 2 of every 4), "N" for the last CPU and
// "all"; isolcpus='s flags before its list ("nohz,domain,2-3"); and the hex
// masks of sysfs ("7fff", "ff,ffffffff"). Every list of tickprobe goes
// through these.
#pragma once

#include "common/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tickprobe {

// No host has more: x86-64 kernels are built for at most 8192 CPUs.
inline constexpr int kMostCpus = 8192;

// The CPUs of `text`, increasing and without repeats; `count` CPUs exist,
// which "N" and "all" need (0: unknown, and then they are refused). A CPU
// at or above kMostCpus is refused at once, so that no list can ask for
// more than that. The error names the bad part.
[[nodiscard]] std::expected<std::vector<int>, common::Error> parse_cpu_list(std::string_view text,
                                                                            int count = 0);

// The kernel's own form of a list: "0-3,8,10-11".
std::string cpu_list_text(const std::vector<int>& cpus);
// A list as the reports name it: "CPU 0-3,8".
std::string cpu_words(const std::vector<int>& cpus);

// A list with the flags before it, as isolcpus= takes it: "nohz,domain,2-3".
struct FlaggedCpus {
    std::vector<std::string> flags;  // in the order given
    std::vector<int> cpus;
};
[[nodiscard]] std::expected<FlaggedCpus, common::Error> parse_flagged_cpu_list(
    std::string_view text, int count = 0);
std::string flagged_text(const FlaggedCpus& value);

// The CPUs of a hex mask; nothing for a text that is not one.
std::optional<std::vector<int>> mask_cpus(std::string_view mask);
// The hex mask of sorted `cpus` as the kernel prints and parses a mask of
// `bits` CPUs (nr_cpu_ids; 0 or fewer: just enough for the highest): groups
// of 32 bits as 8 hex digits, the most significant first and only as wide
// as its bits, separated by commas ("ffff,ffffefff" for 48 CPUs). The
// kernel refuses a group of more than 8 digits, so a mask of more than 32
// CPUs written without commas fails.
std::string hex_mask(const std::vector<int>& cpus, int bits = 0);

// The CPUs of `a` and of `b`; those of `a` that are not in `b`; of both;
// each list sorted, as the parsers give them.
std::vector<int> cpu_union(const std::vector<int>& a, const std::vector<int>& b);
std::vector<int> cpu_difference(const std::vector<int>& a, const std::vector<int>& b);
std::vector<int> cpu_intersection(const std::vector<int>& a, const std::vector<int>& b);

}  // namespace tickprobe
