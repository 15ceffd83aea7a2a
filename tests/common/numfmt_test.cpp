/*
 * Checks the number formatter in two ways: against a table of written-out results, and against
 * glibc's printf and strtod over a large generated set of doubles. The fixed-precision forms must
 * match printf digit for digit, once its exponent is respelled. The shortest forms must read back
 * as the same double, while a text with one digit fewer must not. Both generated tests draw on the
 * same reproducible values.
 */
#include "common/numfmt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace common {
namespace {

// One table row. The digits are ignored for "plain", and a negative count with "sci" asks for the
// shortest form.
struct Case {
    const char* format;
    double value;
    int digits;
    const char* expected;
};

// Picks the formatter by name. An unknown name yields a text that matches no expected value, so a
// misspelt row fails and shows its name.
std::string format(const Case& c) {
    const std::string f = c.format;
    if (f == "plain") return common::numfmt::plain(c.value);
    if (f == "fixed") return common::numfmt::fixed(c.value, c.digits);
    if (f == "sci")
        return c.digits < 0 ? common::numfmt::sci(c.value) : common::numfmt::sci(c.value, c.digits);
    return "unknown format " + f;
}

// Values the programs print, and the places where rounding or spelling changes.
const Case kCases[] = {
    {"plain", 1.0, 0, "1"},
    {"plain", 0.5, 0, "0.5"},
    {"plain", 1e-10, 0, "0.0000000001"},
    {"plain", 0.8999983333341667, 0, "0.8999983333341667"},
    {"plain", 0.0, 0, "0"},
    {"plain", -2.5, 0, "-2.5"},
    {"plain", 1e21, 0, "1000000000000000000000"},
    {"sci", 6.62607015e-34, -1, "6.62607015e-34"},
    {"sci", 6.62607015e-34, 10, "6.6260701500e-34"},
    {"sci", 1.0545718176461565e-34, 10, "1.0545718176e-34"},
    {"sci", 1.380649e-23, 10, "1.3806490000e-23"},
    {"sci", 1.602176634e-19, 10, "1.6021766340e-19"},
    {"sci", 1e-18, 0, "1e-18"},
    {"sci", 0.01, 0, "1e-2"},
    {"sci", 1e-3, 0, "1e-3"},
    {"sci", 1e-12, 0, "1e-12"},
    {"sci", 1.0339169242309647e-06, 2, "1.03e-6"},
    {"sci", 1.6565175374999998e-19, 2, "1.66e-19"},
    {"sci", 1.6565175374999999e-22, 2, "1.66e-22"},
    {"sci", 1.6565175374999998e-25, 2, "1.66e-25"},
    {"sci", 5.272859088230782e-35, 2, "5.27e-35"},
    {"sci", 1.0000000000000001e-24, 2, "1.00e-24"},
    {"sci", 1e-24, 2, "1.00e-24"},
    {"sci", 1.6502419330199998e-16, 2, "1.65e-16"},
    {"sci", 6.3651938185481154e-15, 2, "6.37e-15"},
    {"sci", 1e-40, 2, "1.00e-40"},
    {"sci", 0.0, 2, "0.00e0"},
    {"sci", 1.5, -1, "1.5e0"},
    {"sci", 123456.0, -1, "1.23456e5"},
    {"sci", 9.995, 2, "9.99e0"},  // 9.995 is stored below the tie
    {"sci", 9.9951, 2, "1.00e1"},
    {"sci", DBL_MAX, -1, "1.7976931348623157e308"},
    {"sci", 5e-324, -1, "5e-324"},
    {"fixed", 40773.16617839531, 0, "40773"},
    {"fixed", 1.0000000000000001e-24 / 5.272859088230782e-35, 1, "18965043124.9"},
    {"fixed", 1e-24 / 5.272859088230782e-35, 1, "18965043124.9"},
    {"fixed", 5.9e-67, 1, "0.0"},
    {"fixed", 0.125, 2, "0.12"},
    {"fixed", 0.375, 2, "0.38"},
    {"fixed", 0.5, 0, "0"},
    {"fixed", 1.5, 0, "2"},
    {"fixed", 2.5, 0, "2"},
    {"fixed", 999.6, 0, "1000"},
    {"fixed", 0.0199, 3, "0.020"},
    {"fixed", 0.0301, 3, "0.030"},
    {"fixed", 1.0339169242309647, 2, "1.03"},
    {"fixed", 299792458.0, 0, "299792458"},
    {"fixed", 25.261712457978588, 1, "25.3"},
    {"fixed", 25.851999786435535, 1, "25.9"},
    {"fixed", 0.36787944117144233, 6, "0.367879"},
    {"fixed", 0.9990004998333750, 6, "0.999000"},
    {"fixed", 2.0, 6, "2.000000"},
    {"fixed", 52428800.0 / 1024.0 / 1024.0, 2, "50.00"},
    {"fixed", 75.0, 1, "75.0"},
    {"fixed", 0.0, 2, "0.00"},
};

// Exact ties go to the even digit: 0.125 becomes 0.12 and 0.375 becomes 0.38 at two digits.
TEST(NumberFormats, PrintedValuesAndRoundingPoints) {
    for (const Case& c : kCases) {
        EXPECT_EQ(format(c), c.expected) << c.format << " " << c.digits << " of " << c.value;
    }
}

// glibc's %e writes "e-05" and "e+12"; respell it the way the programs do.
std::string respelled(std::string text) {
    // A text without an exponent is returned unchanged.
    const auto e = text.find('e');
    if (e == std::string::npos) return text;
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent.front() == '-';
    // Removes the sign, which is kept in `negative`. The loop that follows strips leading zeros
    // but leaves one digit, so "e-05" becomes "e-5" and "e+00" becomes "e0".
    exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.erase(0, 1);
    return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

std::string printf_format(const char* conversion, int digits, double value) {
    // Ample for these values: a sign, 309 integer digits, the point and 17 decimals make 328
    // characters. Nothing is cut off, so n is the length of the text.
    std::vector<char> buf(1200);
    const int n = std::snprintf(buf.data(), buf.size(), conversion, digits, value);
    return {buf.data(), static_cast<std::size_t>(n)};
}

// Compares as doubles, so any text that rounds to the same value counts, however many digits it
// has.
bool reads_back(const std::string& text, double value) {
    return std::strtod(text.c_str(), nullptr) == value;
}

// Significant digits of a scientific text: the mantissa without sign and point.
std::size_t mantissa_digits(const std::string& text) {
    std::size_t n = 0;
    // The exponent is cut off first, so its digits do not count: "6.62e-34" has three.
    for (char ch : text.substr(0, text.find('e'))) {
        if (ch >= '0' && ch <= '9') ++n;
    }
    return n;
}

// Random doubles, powers of ten with their neighbours, exact ties and the extremes of the range.
std::vector<double> oracle_values() {
    std::vector<double> values;
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(20261222);
    while (values.size() < 4000) {
        // Random bits spread the values over all exponents, where a uniform range would favour
        // large ones. Infinities and NaNs are dropped because they have no digits to compare.
        const auto v = std::bit_cast<double>(rng());
        if (std::isfinite(v)) values.push_back(v);
    }
    for (int exponent = -320; exponent <= 308; ++exponent) {
        const double p = std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr);
        values.push_back(p);
        // The adjacent doubles on both sides need many more digits than the power of ten itself,
        // and a formatter that rounds too early would merge them.
        values.push_back(std::nextafter(p, 0.0));
        values.push_back(std::nextafter(p, HUGE_VAL));
    }
    for (int k = 0; k < 400; ++k) {  // exact ties at every fixed precision up to 8
        // 0.5 and 1.5 are ties at zero digits and print as "0" and "2".
        values.push_back((2 * k + 1) / 2.0);
        values.push_back((2 * k + 1) / 256.0);
        values.push_back(-(2 * k + 1) / 1024.0);
    }
    values.push_back(DBL_MAX);
    values.push_back(DBL_MIN);
    values.push_back(5e-324);
    return values;
}

TEST(NumberFormats, FixedAndSciAgreeWithGlibcPrintf) {
    for (double v : oracle_values()) {
        for (int digits : {0, 1, 2, 3, 6, 10, 17}) {
            // ASSERT stops at the first mismatch, which keeps one defect from printing thousands
            // of lines.
            ASSERT_EQ(common::numfmt::fixed(v, digits), printf_format("%.*f", digits, v)) << digits;
            ASSERT_EQ(common::numfmt::sci(v, digits), respelled(printf_format("%.*e", digits, v)))
                << digits;
        }
    }
}

TEST(NumberFormats, PlainAndSciAreShortestRoundTrip) {
    for (double v : oracle_values()) {
        const std::string s = common::numfmt::sci(v);
        ASSERT_TRUE(reads_back(s, v)) << s;
        ASSERT_EQ(s.find_first_of("+E"), std::string::npos) << s;
        const std::size_t digits = mantissa_digits(s);
        if (digits > 1) {  // one digit fewer must not read back
            // The precision of %e counts the digits after the point, one fewer than the
            // significant digits, hence the 2. For 1.5 the precision is 0 and printf gives
            // "2e+00", which reads back as 2.
            const auto shorter = printf_format("%.*e", static_cast<int>(digits) - 2, v);
            ASSERT_FALSE(reads_back(shorter, v)) << s << " vs " << shorter;
        }

        const std::string p = common::numfmt::plain(v);
        ASSERT_TRUE(reads_back(p, v)) << p;
        // Holds even for the smallest and largest doubles, which are written out in full.
        ASSERT_EQ(p.find_first_of("eE"), std::string::npos) << p;
        const auto point = p.find('.');
        if (point != std::string::npos) {  // one fractional digit fewer must not read back
            const int fraction = static_cast<int>(p.size() - point - 1);
            // For "0.5" the fraction is 1, so printf writes "0", which differs from 0.5. Whole
            // numbers have no point and skip this step.
            ASSERT_FALSE(reads_back(printf_format("%.*f", fraction - 1, v), v)) << p;
        }
    }
}

}  // namespace
}  // namespace common
