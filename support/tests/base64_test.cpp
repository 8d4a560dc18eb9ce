/*
 * Checks base64 encoding and its strict, lenient and URL-safe decoding against fixed strings.
 * Known pairs go through the encoder and both standard decoders; after that strict and lenient
 * decoding part ways over line breaks, stray characters and padding. The decoder that takes its
 * text in pieces is held to the one-shot lenient one: the same bytes, or a failure where that one
 * fails.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

#include "support/errors.h"

using namespace qbl::base64;
using qbl::errors::BadValueError;

TEST(Base64, EncodeStandardAndUrlSafe) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto &c : cases) {
    EXPECT_EQ(encode(c.in), c.out);
    EXPECT_EQ(decode(c.out), c.in);
    EXPECT_EQ(decode_lenient(c.out), c.in);
  }
  // The bytes fb ff split into 111110, 111111 and 1111, the last filled up to 111100: values 62,
  // 63 and 60. The alphabets differ only at 62 and 63, so the final 8 is the same in both.
  EXPECT_EQ(encode_urlsafe("\xfb\xff"), "-_8=");
  EXPECT_EQ(encode_urlsafe("\xfb\xff", false), "-_8");
  EXPECT_EQ(decode_urlsafe("-_8"), "\xfb\xff");
  EXPECT_EQ(encode_urlsafe(std::string(18, 'x'), false).size(), 24u); // a relay room code
}

TEST(Base64, StrictDecodeRejectsAnythingOffTheAlphabet) {
  for (const char *bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Z===", "Zg==Zg==", "Zm9v=", "Z", "-_8="})
    EXPECT_THROW(decode(bad), BadValueError) << bad;
}

// Text in pieces decodes as its join does, wherever the cuts fall: inside a quad, between a
// data character and its padding, after a completed padding, before a bad character.
TEST(Base64, LenientPiecesDecodeAsTheirJoin) {
  for (std::string text :
       {std::string("Zm9v\r\nYmFy\n"), std::string(" Zm9v YmE= "), std::string("Zg==trailing\xc3"),
        std::string("*!Zm9vYmFyYmF6cXV4"), std::string("Zm9vY"), std::string("Zm9v\xc3\xa9"),
        std::string("Z=g=")}) {
    std::string whole;
    bool whole_fails = false;
    try {
      whole = decode_lenient(text);
    } catch (const BadValueError &) {
      whole_fails = true;
    }
    // With a <= b the text falls into three pieces, empty ones included: the four characters of
    // Z=g= are cut in 15 ways.
    for (size_t a = 0; a <= text.size(); ++a)
      for (size_t b = a; b <= text.size(); ++b) {
        LenientDecoder d;
        // A bad text may fail in feed or only in finish; the test accepts either.
        try {
          d.feed(std::string_view(text).substr(0, a));
          d.feed(std::string_view(text).substr(a, b - a));
          d.feed(std::string_view(text).substr(b));
          EXPECT_EQ(d.finish(), whole) << text << " cut at " << a << ", " << b;
          EXPECT_FALSE(whole_fails) << text;
        } catch (const BadValueError &) {
          EXPECT_TRUE(whole_fails) << text << " cut at " << a << ", " << b;
        }
      }
  }
}

TEST(Base64, LenientDecodeSkipsLineBreaksButNotBadPadding) {
  EXPECT_EQ(decode_lenient("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(decode_lenient(" Zm9v YmE= "), "fooba");
  EXPECT_EQ(decode_lenient("Zg==trailing"), "f"); // input after a completed padding is ignored
  EXPECT_EQ(decode_lenient("Zg==="), "f");
  EXPECT_EQ(decode_lenient("*!Zm9v"), "foo");
  struct Case {
    const char *in, *why;
  } bad[] = {{"Zg", "Incorrect padding"},
             {"Zm9vY", "cannot be 1 more than a multiple of 4"},
             {"Zm9v\xc3\xa9", "only ASCII"},
             {"Z=g=", "Incorrect padding"}};
  // Zm9vY leaves one character after a full group of four: 6 bits, too few for a byte, hence its
  // own message.
  for (const auto &c : bad) {
    try {
      decode_lenient(c.in);
      ADD_FAILURE() << c.in;
    } catch (const BadValueError &e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << c.in << ": " << e.what();
    }
  }
}
