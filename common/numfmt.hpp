// Number formats shared by both programs. Every function is locale-free and
// built on std::to_chars, so results are exact and the same on every machine.
#pragma once

#include <string>

namespace common::numfmt {

// Shortest decimal that reads back to the same double, never in exponent
// form; an integral value has no decimal point (1.0 -> "1", 1e-10 ->
// "0.0000000001").
std::string plain(double value);

// Exactly `digits` digits after the point, correctly rounded (ties to even);
// no point at all for 0 digits.
std::string fixed(double value, int digits);

// Shortest round-trip mantissa in scientific form, as "6.62607015e-34".
std::string sci(double value);

// Scientific form with exactly `digits` mantissa digits after the point,
// correctly rounded; "1e-18" for 0 digits.
std::string sci(double value, int digits);

}  // namespace common::numfmt
