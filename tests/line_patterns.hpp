// Matches output line by line against patterns with placeholders for the
// figures that vary from run to run.
#pragma once

#include <string>
#include <vector>

// A pattern is literal text with the placeholders %int (digits), %float
// (digits, a point, digits), %icon (either status icon), %any (anything).
// A pattern that starts with "?" is optional: a line that does not match it
// is tried against the next pattern.
//
// Returns an empty text when `lines` match, else a description of the first mismatch.
std::string match_lines(const std::vector<std::string>& lines,
                        const std::vector<std::string>& patterns);
