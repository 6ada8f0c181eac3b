// How values and names are written: a binary64 so that it reads back
// exactly, a range of integers as messages say it, and any text as a
// message quotes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace abc {

// A binary64 in the shortest form that reads back to the same value.
std::string exact_text(double x);

// Numbers in exact_text's form, comma-separated, as lists of reals are
// recorded.
std::string exact_list(std::span<const double> xs);

// The fields of a comma-separated list, empty ones kept: "a,,b" has three.
std::vector<std::string_view> comma_fields(std::string_view text);

// A number to six significant digits, as notes and summaries show it.
std::string six_digits(double x);

// The significant digits that show x apart from other: six, or as many
// more (up to 17, which tell any two binary64 apart) as it takes for the
// two to print differently; six when they are equal.
int digits_apart(double x, double other);

// x to digits_apart(x, other) significant digits.
std::string text_apart(double x, double other);

// "an integer from lo to hi".
std::string integer_range_text(std::int64_t lo, std::int64_t hi);

// Text as a message quotes it: in single quotes, on one line, every byte
// visible. Control characters, bytes that are not UTF-8, and the invisible
// code points (a byte-order mark, zero-width and direction marks) are
// written as \xNN escapes, a backslash as two.
// Beyond 320 bytes only the first 160 are shown, and how long the text was.
std::string quote(std::string_view text);

}  // namespace abc
