// The CPUs of a run side by side: which are quietest, which is shown in
// detail, which rows a long table shows. Pure functions of each CPU's
// standing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tickprobe {

struct CpuStanding {
    int cpu = 0;
    std::uint64_t p99_99_ns = 0;          // its p99.99 gap
    double above_10us_per_million = 0.0;  // its gaps above 10 µs
    std::uint64_t max_ns = 0;             // its largest gap
    bool ok = false;                      // every rule met
    std::vector<int> siblings;            // SMT siblings, itself included
};

// How loud a CPU is: the worst of its p99.99 gap as a multiple of 10 µs,
// its rate of gaps above 10 µs as a multiple of 100 per million (1 in
// 10000, which the stability check allows), and its largest gap as a
// multiple of 1 ms. A CPU whose one gap lasted 24 ms is loud however quiet
// its percentiles are.
double loudness(const CpuStanding& cpu);

// The indices of `cpus`, quietest first: by loudness, then by p99.99 gap,
// then by the rate above 10 µs, then by CPU number.
std::vector<std::size_t> ranked(const std::vector<CpuStanding>& cpus);

// "quietest: 5, 7, 6, 4; pin the scheduler's threads there (taskset -c 4-7)":
// the four quietest, or all when fewer; empty for one CPU.
std::string quietest_text(const std::vector<CpuStanding>& cpus);

// CPUs that fail while an SMT sibling of theirs, also measured, passes:
// (CPU, sibling), in CPU order.
std::vector<std::pair<int, int>> failing_beside_passing_sibling(
    const std::vector<CpuStanding>& cpus);

// The index of the CPU shown in detail by default: the loudest of those
// that fail, or of all when none does.
std::size_t worst(const std::vector<CpuStanding>& cpus);

// The most rows a table shows unless asked for all, and how many of the
// best and of the worst it keeps beside the failing ones.
inline constexpr std::size_t kMostRows = 16;
inline constexpr std::size_t kEndRows = 3;

// The indices of the rows to show, in the order of `cpus`: all of them up
// to 16 rows or with `all_rows`; else the failing, the 3 best and the 3 worst.
std::vector<std::size_t> shown_rows(const std::vector<CpuStanding>& cpus, bool all_rows);

// The indices of the CPUs a page draws in detail, in the order of `cpus`:
// all of them up to 16; else those `named` (the worst of each failed rule,
// the one in detail) and the 3 best and the 3 worst, so that the page of a
// big host stays small while every CPU keeps its row.
std::vector<std::size_t> detailed_cpus(const std::vector<CpuStanding>& cpus,
                                       const std::vector<std::size_t>& named);

}  // namespace tickprobe
