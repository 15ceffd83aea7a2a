// The durations and shares as every output writes them.
#include "probe/base/units.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace tickprobe {
namespace {

TEST(Units, DurationsAndSharesAtTheirSwitchPoints) {
    const std::pair<double, const char*> durations[] = {
        {0, "0 ns"},
        {999.4, "999 ns"},
        {999.5, "1.0 µs"},  // 999.5 ns would round to "1000 ns"
        {9'949, "9.9 µs"},
        {9'950, "10 µs"},  // "9.95" would round up to "10.0"
        {999'499, "999 µs"},
        {999'500, "1.0 ms"},
        {9'949'999, "9.9 ms"},
        {9'950'000, "10 ms"},
        {999'499'999, "999 ms"},
        {999'500'000, "1.00 s"},
        {12'345'678'901, "12.35 s"},
    };
    for (const auto& [ns, text] : durations) {
        EXPECT_EQ(format_duration(ns), text) << ns;
    }
    const std::pair<double, const char*> shares[] = {
        {0.0, "0.0%"},       {0.421, "42.1%"},     {0.98999, "99.0%"}, {0.99, "99.00%"},
        {0.99949, "99.95%"}, {0.999951, "100.0%"}, {1.0, "100.0%"},
    };
    for (const auto& [share, text] : shares) {
        EXPECT_EQ(format_percent(share), text) << share;
    }
}

}  // namespace
}  // namespace tickprobe
