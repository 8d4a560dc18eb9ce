/*
 * Checks the UTF-8 helpers: conversion to and from code points, validity, stripping, replacing and
 * markup escaping. Subjects are byte strings, often written as hex escapes so that the exact bytes
 * are plain. Most tests are tables or single comparisons and share no state.
 */
#include "support/text.h"

#include <gtest/gtest.h>

using namespace qbl::text;

TEST(Text, DecodeEncodeRoundTripKeepsCjkAndAstral) {
  const std::string s = "a\xe4\xb8\xad\xf0\x9d\x94\xb8"; // a 中 𝔸
  EXPECT_EQ(decode(s), (std::u32string{U'a', 0x4E2D, 0x1D538}));
  EXPECT_EQ(encode(decode(s)), s);
  // Counts code points, not bytes: the string takes 1 + 3 + 4 = 8 bytes.
  EXPECT_EQ(length(s), 3u);
}

TEST(Text, MalformedBytesBecomeReplacementCharacters) {
  // In each of these cases every bad byte gives its own U+FFFD, so the three bytes of a surrogate
  // become three characters.
  struct Case {
    std::string in;
    std::u32string out;
  } cases[] = {
      {"\xff", U"\uFFFD"},
      {"\xe4\xb8", U"\uFFFD\uFFFD"},           // truncated sequence
      {"\xc0\xaf", U"\uFFFD\uFFFD"},           // overlong
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"}, // surrogate
  };
  for (const auto &c : cases) {
    EXPECT_EQ(decode(c.in), c.out);
    EXPECT_FALSE(valid(c.in));
  }
  // U+FFFD written out properly is valid text, so finding it after decoding does not prove the
  // input was malformed.
  EXPECT_TRUE(valid("\xef\xbf\xbd ok"));
}

TEST(Text, StripUsesTheUnicodeSpaceSet) {
  EXPECT_EQ(strip(" \t\n\xe3\x80\x80x y\xc2\xa0"), "x y"); // ideographic and no-break spaces
  EXPECT_EQ(lstrip("  x "), "x ");
  EXPECT_EQ(rstrip("  x "), "  x");
  EXPECT_TRUE(is_blank(" \t\n"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" \xe4\xb8\xad"));
  EXPECT_EQ(strip("\xe2\x80\x8b"), "\xe2\x80\x8b"); // zero-width space is not white space
}

TEST(Text, AsciiLowerLeavesOtherBytes) {
  // The bytes C3 89 are a capital É and stay as they are: only A to Z are lowered.
  EXPECT_EQ(ascii_lower("AnaConda\xc3\x89"), "anaconda\xc3\x89");
}

TEST(Text, ReplaceAllReplacesLeftToRightWithoutLookingIntoReplacements) {
  // After a match the scan goes on behind the consumed text: "aaa" gives "b" for the first two
  // letters and keeps the third. An empty search text matches nothing, so "abc" comes back
  // unchanged.
  struct Case {
    std::string_view s, from, to, out;
  } cases[] = {
      {"a b a", "a", "xy", "xy b xy"},
      {"aaa", "aa", "b", "ba"},
      {"pptt", "pt", "", "pt"}, // what a replacement closes up stays
      {"\\quad \\quad \\quad ", "\\quad \\quad ", "\\qquad ", "\\qquad \\quad "},
      {"none here", "x", "y", "none here"},
      {"", "x", "y", ""},
      {"abc", "", "y", "abc"},
  };
  for (const auto &k : cases)
    EXPECT_EQ(replace_all(k.s, k.from, k.to), k.out) << k.s;
}

TEST(Text, MarkupEscapesEachContextItsOwnWay) {
  const std::string raw = "a<b>&\"c'\t\n\r";
  EXPECT_EQ(escape_markup(raw, Markup::text), "a&lt;b&gt;&amp;\"c'\t\n\r");
  // A parser turns a raw tab or line break in an XML attribute into a space, so these are written
  // as character references to survive a round trip.
  EXPECT_EQ(escape_markup(raw, Markup::attribute), "a&lt;b&gt;&amp;&quot;c'&#9;&#10;&#13;");
  EXPECT_EQ(escape_markup(raw, Markup::html), "a&lt;b&gt;&amp;&quot;c&#39;\t\n\r");
  EXPECT_EQ(escape_markup("π ≤ 2", Markup::attribute), "π ≤ 2");
}
