#pragma once
// Number helpers that never depend on the C locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qbl::numbers {

// value rounded to ndigits decimals, halves to the even neighbour (Python's round()).
double round_half_even(double value, int ndigits = 0);
// value rounded to a whole number, halves to even; throws errors::BadValueError for nan or inf.
int64_t round_to_int(double value);

// What parse_float accepts beyond plain decimal text.
struct FloatSyntax {
  bool special = false; // "nan", "inf", "infinity" in any case, with a sign
  bool hex = false;     // "0x1.8p3"
};

// A decimal integer: optional sign, ASCII digits, surrounding white space allowed.
// Throws errors::BadValueError for anything else, naming the text.
int64_t parse_int(std::string_view text);
std::optional<int64_t> try_parse_int(std::string_view text);
// A decimal real number ("1", "-2.5", ".5", "5.", "1e-3"), surrounding white space allowed.
// Overflow gives inf only when special values are allowed. Throws errors::BadValueError.
double parse_float(std::string_view text, FloatSyntax syntax = {});
std::optional<double> try_parse_float(std::string_view text, FloatSyntax syntax = {});

} // namespace qbl::numbers
