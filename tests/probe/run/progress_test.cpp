// The progress line as it is drawn over the one before it.
#include "probe/run/progress.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tickprobe {
namespace {

TEST(ProgressLine, DrawsOverThePreviousLineWithinTheTerminalsWidth) {
    const struct {
        const char* name;
        std::string line;
        std::size_t previous;
        bool escapes;
        std::size_t columns;
        std::string drawn;
    } cases[] = {
        {"erase sequence", "gaps: 1.0 of 4.5 s", 30, true, 0, "\r\033[Kgaps: 1.0 of 4.5 s"},
        {"blanks over a longer line, then the line again", "ab", 5, false, 0, "\rab   \rab"},
        {"nothing to blank over a shorter one", "abcd", 2, false, 0, "\rabcd"},
        {"cut to one column less than the terminal", "gaps: 1.0 of 4.5 s", 0, true, 10,
         "\r\033[Kgaps: 1.0"},
        {"blanks no further than the terminal", "ab", 40, false, 6, "\rab   \rab"},
        {"a character of two bytes is one column", "µµµµ", 0, true, 3, "\r\033[Kµµ"},
        {"a terminal of one column is left alone", "abc", 0, true, 1, "\r\033[Kabc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_text(c.line, c.previous, c.escapes, c.columns), c.drawn) << c.name;
    }
}

}  // namespace
}  // namespace tickprobe
