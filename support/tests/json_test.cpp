/*
 * Pins down the exact text that the JSON writers produce and the values and errors that the reader
 * gives. dumps keeps the order of insertion, canonical sorts the keys, and canonical_ascii also
 * escapes what lies outside printable ASCII. The reader is held against nlohmann's own parser on
 * the same texts, both for values and for error messages. parse throws on bad text while
 * parse_or_discarded returns a discarded value, and nesting past a limit is refused by both.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "support/errors.h"

using namespace qbl::json;

// Numbers are written plainly from 0.0001 up to 1e15 and with an exponent below and above that, as
// Python's repr does. The exponent has at least two digits, and whole numbers keep their .0 so
// that they read back as reals. The sign of -0.0 survives, and 5e-324 is the smallest double there
// is.
TEST(Json, FloatReprIsShortestRoundTripKeepingPointZero) {
  struct Case {
    double in;
    const char *out;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {2.5, "2.5"},
      {-3.25, "-3.25"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345e22, "1.2345e+22"},
      {123456.789, "123456.789"},
      {1e300, "1e+300"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(float_repr(c.in), c.out) << c.out;
}

TEST(Json, CanonicalSortsKeysAtEveryLevelWithPythonSeparators) {
  Json v = Json::parse(R"({"b": 1, "a": {"z": [1, 2.0, true, null], "y": "x"}, "A": false})");
  // Uppercase A comes before lowercase a because the order is by code point. Arrays keep their
  // order, and only object keys are sorted.
  EXPECT_EQ(canonical(v), R"({"A": false, "a": {"y": "x", "z": [1, 2.0, true, null]}, "b": 1})");
  // Insertion order stays when keys are not sorted.
  EXPECT_EQ(dumps(v), R"({"b": 1, "a": {"z": [1, 2.0, true, null], "y": "x"}, "A": false})");
  EXPECT_EQ(canonical(Json::object()), "{}");
  EXPECT_EQ(canonical(Json::array()), "[]");
}

TEST(Json, KeysSortByCodePointNotByLocale) {
  Json v = Json::object();
  // The keys go in unsorted. In UTF-8 they begin with the bytes E4, 7A and C3, and since the byte
  // order of UTF-8 is that of the code points, the sorted result is z, then C3, then E4.
  v["\xe4\xb8\xad"] = 1; // 中
  v["z"] = 2;
  v["\xc3\xa9"] = 3; // é
  EXPECT_EQ(canonical(v), "{\"z\": 2, \"\xc3\xa9\": 3, \"\xe4\xb8\xad\": 1}");
}

TEST(Json, StringEscapesRawAndAsciiForms) {
  Json v = "a\"b\\c\n\t\x01\x7f\xe4\xb8\xad\xf0\x9d\x94\xb8";
  EXPECT_EQ(canonical(v), "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\xe4\xb8\xad\xf0\x9d\x94\xb8\"");
  // The delete character 0x7F stays raw in the first form and is escaped in this one. The last
  // character, U+1D538, lies beyond 16 bits and needs a surrogate pair: 0xD538 above 0x10000
  // splits into D835 and DD38.
  EXPECT_EQ(canonical_ascii(v), "\"a\\\"b\\\\c\\n\\t\\u0001\\u007f\\u4e2d\\ud835\\udd38\"");
  // "/" and other printable ASCII are never escaped.
  EXPECT_EQ(canonical(Json("</script>")), "\"</script>\"");
}

TEST(Json, MalformedUtf8IsWrittenAsReplacementCharacters) {
  // A lone 0xFF can never occur in UTF-8, so that one byte becomes one U+FFFD, and the writer does
  // not throw.
  Json v = std::string("a\xff");
  EXPECT_EQ(canonical(v), "\"a\xef\xbf\xbd\"");
  EXPECT_EQ(canonical_ascii(v), "\"a\\ufffd\"");
}

TEST(Json, IntegersStayPlainDigits) {
  // The third value is 2 to the 53rd plus 1, which a double cannot hold, and the last is the
  // largest unsigned 64-bit integer. A detour through floating point would change both.
  Json v = Json::array({0, -7, 9007199254740993LL, 18446744073709551615ULL});
  EXPECT_EQ(canonical(v), "[0, -7, 9007199254740993, 18446744073709551615]");
}

TEST(Json, ParseKeepsKeyOrderAndRejectsMalformedText) {
  EXPECT_EQ(dumps(parse(R"({"z":1,"a":2})")), R"({"z": 1, "a": 2})");
  for (const char *bad : {"", "{", "{\"a\":}", "[1,]", "nan", "{\"a\":1} x"})
    EXPECT_THROW(parse(bad), qbl::errors::BadValueError) << bad;
}

TEST(Json, TruthIsPythonsForEveryKind) {
  // Emptiness decides for texts and containers and not what they hold, so the text "0" and the
  // array [0] are both true.
  const std::pair<const char *, bool> cases[] = {
      {"null", false},     {"false", false},
      {"true", true},      {"0", false},
      {"0.0", false},      {"-3", true},
      {"0.5", true},       {"\"\"", false},
      {"\"0\"", true},     {"[]", false},
      {"[0]", true},       {"{}", false},
      {"{\"a\":0}", true}, {"18446744073709551615", true}};
  for (const auto &[text, want] : cases)
    EXPECT_EQ(truthy(parse(text)), want) << text;
}

TEST(Json, RealNumbersFromNumbersBooleansAndTexts) {
  const std::pair<const char *, std::optional<double>> cases[] = {{"2.5", 2.5},
                                                                  {"-3", -3.0},
                                                                  {"true", 1.0},
                                                                  {"false", 0.0},
                                                                  {"\" 18 \"", 18.0},
                                                                  {"\"inf\"", INFINITY},
                                                                  {"\"abc\"", std::nullopt},
                                                                  {"null", std::nullopt},
                                                                  {"[1]", std::nullopt}};
  for (const auto &[text, want] : cases)
    EXPECT_EQ(to_real(parse(text)), want) << text;
  // NaN is unequal to itself, so it cannot stand in the table above and is checked on its own.
  EXPECT_TRUE(std::isnan(*to_real(parse("\"nan\""))));
}

TEST(Json, ValuesNestedPastTheLimitAreRefusedWithoutBeingBuilt) {
  auto nested = [](std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
  };
  // The limit itself is still accepted, and one level more is refused. The third case expects
  // BadValueError, so code that handles malformed text handles deep nesting too.
  EXPECT_NO_THROW(parse(nested(MAX_DEPTH)));
  EXPECT_THROW(parse(nested(MAX_DEPTH + 1)), TooDeep);
  EXPECT_THROW(parse(nested(100000)), qbl::errors::BadValueError);
  EXPECT_TRUE(parse_or_discarded(nested(100000)).is_discarded());
  EXPECT_TRUE(parse_or_discarded("{bad").is_discarded());
  // Objects count like arrays; brackets inside texts, escaped quotes among them, do not.
  std::string objects;
  // The loop includes MAX_DEPTH, which makes MAX_DEPTH + 1 objects, one more than allowed.
  for (std::size_t i = 0; i <= MAX_DEPTH; ++i)
    objects += "{\"a\":";
  objects += "1" + std::string(MAX_DEPTH + 1, '}');
  EXPECT_TRUE(deeper_than(objects));
  // The real nesting is two: the object and the array in t. The eight brackets in s would exceed
  // the limit of 2 if they counted, and an escaped quote taken for the end of the text would
  // expose the last four.
  const std::string text = R"({"s": "[[[[\"[[[[", "t": [1]})";
  EXPECT_FALSE(deeper_than(text, 2));
  EXPECT_EQ(parse(text)["s"], "[[[[\"[[[[");
}

// The reader builds what nlohmann's own reader builds, repeated keys included (the first place,
// the last value), and gives the same error text for malformed text.
TEST(Json, ParseGivesWhatTheLibrarysReaderGives) {
  for (const char *text :
       {R"({"a": 1, "b": 2, "a": 3})", R"({"a": {"x": 1}, "a": [1, {"y": null, "y": 2}]})",
        R"([{"k": 1, "k": {"k": "v"}}, [], {}, -0.5, 1e300, 18446744073709551615, -3])",
        R"("\u00e9\ud83d\ude00")", "true", "null", R"({"": 1, "": 2})"}) {
    // The dumped texts are compared besides the values, so a difference in the order of the keys
    // shows up as well.
    const Json want = Json::parse(text);
    EXPECT_EQ(dumps(parse(text)), dumps(want)) << text;
    EXPECT_EQ(parse(text), want) << text;
    EXPECT_EQ(parse_or_discarded(text), want) << text;
  }
  for (const char *bad : {"{\"a\":}", "[1,]", "{\"a\" 1}", "\"\\x\"", "1 2"}) {
    std::string want;
    try {
      const Json parsed = Json::parse(bad);
      want = parsed.dump(); // not reached: every case is malformed
    } catch (const Json::exception &e) {
      // The expected message is the library's own behind a fixed prefix, so the test follows the
      // library's wording and holds none of its own.
      want = std::string("malformed JSON: ") + e.what();
    }
    try {
      (void)parse(bad);
      ADD_FAILURE() << bad;
    } catch (const qbl::errors::BadValueError &e) {
      EXPECT_EQ(e.what(), want) << bad;
    }
    EXPECT_TRUE(parse_or_discarded(bad).is_discarded()) << bad;
  }
}

// An object of many keys, repeated ones among them, keeps each key once in its first place.
TEST(Json, AnObjectOfManyKeysKeepsEveryKeyOnce) {
  // With this many keys, a reader that searched all earlier keys for each new one would make about
  // 20 billion comparisons.
  constexpr int KEYS = 200000;
  std::string text = "{";
  for (int i = 0; i < KEYS; ++i)
    text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // k7 comes a second time after all the others, so the size grows only by the key last, to
  // 200001. The new value must land at position 7, where the key first stood.
  text += "\"k7\": \"again\", \"last\": true}";
  const Json v = parse(text);
  ASSERT_EQ(v.size(), static_cast<std::size_t>(KEYS + 1));
  EXPECT_EQ(v.begin().key(), "k0");
  EXPECT_EQ(v["k7"], "again");
  EXPECT_EQ(std::next(v.begin(), 7).key(), "k7");
  EXPECT_EQ(v["k199999"], 199999);
  EXPECT_EQ((--v.end()).key(), "last");
}
