#include "support/numbers.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "support/errors.h"
#include "support/text.h"

namespace qbl::numbers {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of a run of digits of the given kind at s[i...].
size_t run_of(std::string_view s, size_t i, bool (*pred)(char)) {
  size_t j = i;
  while (j < s.size() && pred(s[j]))
    ++j;
  return j - i;
}

// True when s[i..] is digits with an optional fraction and an optional exponent that starts with
// one of exp_marks and has decimal digits.
template <class Digit>
bool real_syntax(std::string_view s, size_t i, Digit digit, const char *exp_marks) {
  const size_t int_digits = run_of(s, i, digit);
  i += int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_digits = run_of(s, i, digit);
    i += frac_digits;
  }
  if (int_digits + frac_digits == 0)
    return false;
  if (i < s.size() && (s[i] == exp_marks[0] || s[i] == exp_marks[1])) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    const size_t exp_digits = run_of(s, i, is_digit);
    if (exp_digits == 0)
      return false;
    i += exp_digits;
  }
  return i == s.size();
}

// True when s (already trimmed, sign removed) is a decimal real number.
bool decimal_syntax(std::string_view s) { return real_syntax(s, 0, is_digit, "eE"); }

// True when s (trimmed, sign removed) is "0x" hex digits with an optional fraction and "p"
// exponent.
bool hex_syntax(std::string_view s) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
    return false;
  return real_syntax(s, 2, is_hex_digit, "pP");
}

// strtod in the "C" locale, whatever the process locale is.
double c_strtod(const std::string &s) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(s.c_str(), nullptr, c_locale);
}

} // namespace

double round_half_even(double value, int ndigits) {
  if (!std::isfinite(value))
    return value;
  if (ndigits == 0)
    return std::nearbyint(value); // default rounding mode is to-nearest-even
  // Work on the exact decimal text so that 2.675 (really 2.67499...) rounds like Python does.
  char buf[512];
  if (ndigits > 0) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, ndigits);
    if (r.ec != std::errc())
      return value;
    return c_strtod(std::string(buf, r.ptr));
  }
  const double scale = std::pow(10.0, -ndigits);
  return std::nearbyint(value / scale) * scale;
}

int64_t round_to_int(double value) {
  if (!std::isfinite(value))
    throw errors::BadValueError("cannot round a non-finite number");
  const double r = std::nearbyint(value);
  if (r < -9.2233720368547758e18 || r >= 9.2233720368547758e18)
    throw errors::BadValueError("number too large to round to an integer");
  return static_cast<int64_t>(r);
}

std::optional<int64_t> try_parse_int(std::string_view text) {
  const std::string t = qbl::text::strip(text);
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || run_of(s, 0, is_digit) != s.size())
    return std::nullopt;
  uint64_t magnitude = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size())
    return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t(INT64_MAX) + 1)
      return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > uint64_t(INT64_MAX))
    return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

int64_t parse_int(std::string_view text) {
  if (auto v = try_parse_int(text))
    return *v;
  throw errors::BadValueError("invalid integer: '" + std::string(text) + "'");
}

std::optional<double> try_parse_float(std::string_view text, FloatSyntax syntax) {
  const std::string t = qbl::text::strip(text);
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (syntax.special) {
    const std::string lower = qbl::text::ascii_lower(s);
    if (lower == "nan")
      return std::copysign(NAN, sign);
    if (lower == "inf" || lower == "infinity")
      return sign * INFINITY;
  }
  const bool hex = syntax.hex && hex_syntax(s);
  if (!hex && !decimal_syntax(s))
    return std::nullopt;
  const double v = c_strtod(std::string(s));
  if (std::isinf(v) && !syntax.special)
    return std::nullopt;
  return sign * v;
}

double parse_float(std::string_view text, FloatSyntax syntax) {
  if (auto v = try_parse_float(text, syntax))
    return *v;
  throw errors::BadValueError("could not convert string to float: '" + std::string(text) + "'");
}

} // namespace qbl::numbers
