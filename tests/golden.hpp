// Reading files, and the golden texts checked in beside the tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines that differ between `expected` and `actual`, as a unified diff
// with two lines of context: "-" for the expected text, "+" for the actual.
std::string line_diff(const std::string& expected, const std::string& actual);

// Whether `actual` equals the file at `path`, with the line diff when not.
// With KESTREL_UPDATE_GOLDENS=1 in the environment the file is rewritten
// with `actual` instead, and the comparison passes.
::testing::AssertionResult matches_golden_file(const std::string& path, const std::string& actual);

#ifdef GOLDEN_DIR  // the golden/ directory of the test's own directory
inline std::string golden(const std::string& name) { return read_file(GOLDEN_DIR "/" + name); }

// matches_golden_file on the golden file `name`.
inline ::testing::AssertionResult matches_golden(const std::string& name,
                                                 const std::string& actual) {
    return matches_golden_file(GOLDEN_DIR "/" + name, actual);
}
#endif
