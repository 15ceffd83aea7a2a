// CPU lists in the kernel's forms, read and written, with every bad form
// refused and named.
#include "probe/base/cpu_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tickprobe {
namespace {

TEST(CpuList, ReadsEveryFormTheKernelTakes) {
    const struct {
        const char* text;
        int count;
        std::vector<int> cpus;
    } cases[] = {
        {"0-3,8,10-11\n", 0, {0, 1, 2, 3, 8, 10, 11}},
        {"5", 0, {5}},
        {"", 0, {}},
        {"0-15:2/4", 0, {0, 1, 4, 5, 8, 9, 12, 13}},
        {"1-9:1/3,2", 0, {1, 2, 4, 7}},
        {"3,1,3,2", 0, {1, 2, 3}},
        {"N", 8, {7}},
        {"4-N", 8, {4, 5, 6, 7}},
        {"all", 4, {0, 1, 2, 3}},
        {"0-8191", 0, {}},  // the largest list: checked by its size below
    };
    for (const auto& c : cases) {
        const auto cpus = parse_cpu_list(c.text, c.count);
        ASSERT_TRUE(cpus.has_value()) << c.text << ": " << cpus.error().context;
        if (std::string(c.text) == "0-8191") {
            EXPECT_EQ(cpus->size(), 8192U);
        } else {
            EXPECT_EQ(*cpus, c.cpus) << c.text;
        }
    }
}

TEST(CpuList, RefusesWhatItCannotHoldNamingThePart) {
    const struct {
        const char* text;
        std::string error;
    } cases[] = {
        {"3-1", "'3-1' is a descending range"},
        {"a", "'a' is not a CPU number below 8192 or a range of them"},
        {"1,,2", "an empty item in '1,,2'"},
        {"1-", "'1-' is not a CPU number below 8192 or a range of them"},
        {"-1", "'-1' is not a CPU number below 8192 or a range of them"},
        {"0-8192", "'0-8192' is not a CPU number below 8192 or a range of them"},
        {"0-99999999999999999999", "'0-99999999999999999999' is not a CPU number below 8192"},
        {"0-15:0/4", "'0-15:0/4' is not a range with a stride"},
        {"0-15:5/4", "'0-15:5/4' is not a range with a stride"},
        {"3:1/2", "'3:1/2' is not a range with a stride"},
        {"N", "'N' is not a CPU number"},  // the host's size unknown
        {"all", "'all' on a host of unknown size"},
    };
    for (const auto& c : cases) {
        const auto cpus = parse_cpu_list(c.text);
        ASSERT_FALSE(cpus.has_value()) << c.text;
        EXPECT_EQ(cpus.error().context.rfind(c.error, 0), 0U)
            << c.text << ": " << cpus.error().context;
    }
    // Many wide ranges are held to the host's largest size, not multiplied.
    std::string wide;
    for (int i = 0; i < 2000; ++i) wide += (i == 0 ? "" : ",") + std::string("0-8191");
    const auto many = parse_cpu_list(wide);
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->size(), 8192U);
}

TEST(CpuList, FlagsMasksAndSetsRoundTrip) {
    const auto flagged = parse_flagged_cpu_list("nohz,domain,2-3,7");
    ASSERT_TRUE(flagged.has_value());
    EXPECT_EQ(flagged->flags, (std::vector<std::string>{"nohz", "domain"}));
    EXPECT_EQ(flagged->cpus, (std::vector<int>{2, 3, 7}));
    EXPECT_EQ(flagged_text(*flagged), "nohz,domain,2-3,7");
    EXPECT_EQ(parse_flagged_cpu_list("4-N", 8)->flags.size(), 0U);  // N is a CPU, not a flag
    EXPECT_EQ(parse_flagged_cpu_list("2-3")->flags.size(), 0U);
    EXPECT_FALSE(parse_flagged_cpu_list("domain,x"));

    EXPECT_EQ(mask_cpus("7fff"),
              (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(mask_cpus("1,00000000"), std::vector<int>{32});
    EXPECT_EQ(mask_cpus("0"), std::vector<int>{});
    EXPECT_FALSE(mask_cpus("xyz"));
    EXPECT_FALSE(mask_cpus(""));
    for (const std::vector<int>& cpus :
         {std::vector<int>{}, std::vector<int>{0}, std::vector<int>{3, 7, 64}}) {
        EXPECT_EQ(mask_cpus(hex_mask(cpus)), cpus) << hex_mask(cpus);
    }
    EXPECT_EQ(hex_mask({0, 1, 2, 4, 5, 6}), "77");
    EXPECT_EQ(cpu_list_text({0, 1, 2, 5, 7, 8}), "0-2,5,7-8");
    EXPECT_EQ(cpu_union({1, 3}, {2, 3}), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(cpu_difference({1, 2, 3}, {2}), (std::vector<int>{1, 3}));
    EXPECT_EQ(cpu_intersection({1, 2, 3}, {2, 3, 4}), (std::vector<int>{2, 3}));
}

// Masks as the kernel prints and parses them for a host of `bits` CPUs:
// groups of 8 hex digits from the least significant, comma-separated, the
// first only as wide as its bits. A group of more than 8 digits is refused
// by the kernel (EOVERFLOW), so that is what a host of 48 CPUs must not get.
TEST(CpuList, MasksInTheKernelsGroupsFromOneTo8192Cpus) {
    const auto all_but = [](int bits, int cpu) {
        std::vector<int> cpus;
        for (int c = 0; c < bits; ++c) {
            if (c != cpu) cpus.push_back(c);
        }
        return cpus;
    };
    const struct {
        std::vector<int> cpus;
        int bits;
        std::string mask;
    } cases[] = {
        {{0}, 1, "1"},
        {{0}, 4, "1"},
        {{0}, 5, "01"},
        {{0, 1, 2, 4, 5, 6}, 15, "0077"},
        {all_but(15, 3), 15, "7ff7"},
        {all_but(32, 12), 32, "ffffefff"},
        {all_but(33, 12), 33, "1,ffffefff"},
        {all_but(48, 12), 48, "ffff,ffffefff"},
        {{0, 32}, 64, "00000001,00000001"},
        {{255}, 256, "80000000,00000000,00000000,00000000,00000000,00000000,00000000,00000000"},
        {{}, 8, "00"},
        {{40}, 0, "100,00000000"},  // the width unknown: as wide as its highest CPU
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(hex_mask(c.cpus, c.bits), c.mask);
        EXPECT_EQ(mask_cpus(c.mask), c.cpus);
    }
    for (const int bits : {1, 31, 32, 33, 63, 64, 65, 255, 256, 257, 1000, 4096, 8192}) {
        SCOPED_TRACE(bits);
        const std::vector<int> cpus = all_but(bits, bits / 2);
        const std::string mask = hex_mask(cpus, bits);
        std::size_t groups = 0;
        std::size_t start = 0;
        while (start <= mask.size()) {
            const std::size_t end = std::min(mask.find(',', start), mask.size());
            EXPECT_LE(end - start, 8U);
            EXPECT_TRUE(groups == 0 || end - start == 8U);
            ++groups;
            start = end + 1;
        }
        EXPECT_EQ(groups, static_cast<std::size_t>((bits + 31) / 32));
        EXPECT_EQ(mask_cpus(mask), cpus);
    }
}

}  // namespace
}  // namespace tickprobe
