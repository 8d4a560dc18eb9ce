#include "support/numbers.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/errors.h"
#include "support/process.h"

using namespace qbl::numbers;
using qbl::errors::BadValueError;

TEST(Numbers, RoundHalfToEven) {
  struct Case {
    double in;
    int nd;
    double out;
  } cases[] = {
      {0.5, 0, 0},     {1.5, 0, 2},      {2.5, 0, 2},      {-2.5, 0, -2},    {-0.5, 0, -0.0},
      {2.4999, 0, 2},  {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.675, 2, 2.67}, // 2.675 is 2.67499..
      {1.005, 2, 1.0}, {1250, -2, 1200}, {1350, -2, 1400}, {0.15, 1, 0.1},   {0.25, 1, 0.2},
  };
  for (const auto &c : cases)
    EXPECT_EQ(round_half_even(c.in, c.nd), c.out) << c.in << " " << c.nd;
  EXPECT_TRUE(std::isnan(round_half_even(NAN)));
  EXPECT_EQ(round_to_int(24.5), 24);
  EXPECT_EQ(round_to_int(25.5), 26);
  EXPECT_THROW(round_to_int(INFINITY), BadValueError);
  EXPECT_THROW(round_to_int(1e300), BadValueError);
}

TEST(Numbers, ParseIntAcceptsOnlyDecimalDigits) {
  EXPECT_EQ(parse_int("42"), 42);
  EXPECT_EQ(parse_int("  -7\n"), -7);
  EXPECT_EQ(parse_int("+0012"), 12);
  EXPECT_EQ(parse_int("-9223372036854775808"), INT64_MIN);
  for (const char *bad : {"", " ", "1.0", "0x10", "1e3", "12a", "--1", "+", "1 2",
                          "9223372036854775808", "\xef\xbc\x91" /* full-width 1 */})
    EXPECT_FALSE(try_parse_int(bad)) << bad;
  EXPECT_THROW(parse_int("abc"), BadValueError);
}

TEST(Numbers, ParseFloatIsStrictUnlessAsked) {
  struct Case {
    const char *in;
    double out;
  } good[] = {{"1", 1},        {"-2.5", -2.5},  {".5", 0.5},  {"5.", 5},
              {"1e-3", 0.001}, {" +3E2 ", 300}, {"1e-400", 0}};
  for (const auto &c : good)
    EXPECT_EQ(parse_float(c.in), c.out) << c.in;
  for (const char *bad : {"", ".", "e5", "1e", "1e+", "nan", "inf", "-Infinity", "0x1p3", "1,5",
                          "1.5.2", "1e999", "1_000"})
    EXPECT_FALSE(try_parse_float(bad)) << bad;
  EXPECT_TRUE(std::isnan(parse_float("NaN", {.special = true})));
  EXPECT_EQ(parse_float("-inf", {.special = true}), -INFINITY);
  EXPECT_EQ(parse_float("1e999", {.special = true}), INFINITY);
  EXPECT_EQ(parse_float("0x1.8p1", {.hex = true}), 3.0);
  EXPECT_THROW(parse_float("x"), BadValueError);
}

// A locale whose decimal separator is a comma: the system's when it has one, else one built
// with localedef (from the locales package) into a folder of this test's own, found through
// LOCPATH. Returns the folder to remove afterwards ("" when the system's was used).
std::string use_decimal_comma_locale() {
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    return "";
  const auto dir =
      std::filesystem::temp_directory_path() / ("qbl_locale_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto made = qbl::process::run(
      {.argv = {"localedef", "-i", "de_DE", "-f", "UTF-8", (dir / "de_DE.UTF-8").string()},
       .timeout = 120});
  // localedef warns (exit code 1) about little things in the sources and still writes it
  EXPECT_TRUE(made.returncode == 0 || made.returncode == 1) << made.err;
  ::setenv("LOCPATH", dir.c_str(), 1);
  EXPECT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
      << "localedef made no usable de_DE.UTF-8: " << made.err;
  return dir.string();
}

TEST(Numbers, ParseFloatIgnoresTheProcessLocale) {
  const char *old = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = old ? old : "C";
  const std::string built = use_decimal_comma_locale();
  // the locale is what the test needs: its own printf would write 1,5
  EXPECT_STREQ(std::localeconv()->decimal_point, ",");
  EXPECT_EQ(parse_float("1.5"), 1.5);
  EXPECT_FALSE(try_parse_float("1,5"));
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!built.empty()) {
    ::unsetenv("LOCPATH");
    std::filesystem::remove_all(built);
  }
}
