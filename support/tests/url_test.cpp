/*
 * Checks splitting and rebuilding URLs, percent coding and form fields. split and parse fill a
 * Parts that hostname, port and unparse then work on. The quoting tests pair each encoder with its
 * decoder, and form coding builds on the plus variants, where a space is "+".
 */
#include "support/url.h"

#include <gtest/gtest.h>

#include "support/errors.h"

using namespace qbl::url;

TEST(Url, SplitAndParseGiveTheGenericComponents) {
  Parts p = parse("HTTPS://user@Relay.Example.com:8443/a/r/room;x=1?q=1&b=2#pc=KEY");
  EXPECT_EQ(p.scheme, "https");
  // netloc keeps its user and capitals so that unparse can give them back; hostname drops the user
  // and port and lowers the case. The scheme alone is lowered in Parts.
  EXPECT_EQ(p.netloc, "user@Relay.Example.com:8443");
  EXPECT_EQ(p.path, "/a/r/room");
  EXPECT_EQ(p.params, "x=1");
  EXPECT_EQ(p.query, "q=1&b=2");
  EXPECT_EQ(p.fragment, "pc=KEY");
  EXPECT_EQ(hostname(p), "relay.example.com");
  EXPECT_EQ(port(p), 8443);
  // split leaves ";b" in the path; parse is the one that moves it to params.
  EXPECT_EQ(split("http://h/a;b").path, "/a;b");
  EXPECT_EQ(unparse(p), "https://user@Relay.Example.com:8443/a/r/room;x=1?q=1&b=2#pc=KEY");
}

TEST(Url, EdgeCasesOfSplitting) {
  Parts triple = split("https:///path");
  // An empty netloc is not the same as none: the flag lets unparse write the third slash back.
  EXPECT_TRUE(triple.has_netloc);
  EXPECT_EQ(triple.netloc, "");
  EXPECT_EQ(triple.path, "/path");
  EXPECT_EQ(unparse(triple), "https:///path");
  EXPECT_EQ(split("relay.example.com/r/x").scheme, "");
  EXPECT_EQ(split("  https://h/p\t\n ").path, "/p");
  // The brackets are removed, and the colons inside them are not taken for the start of a port.
  EXPECT_EQ(hostname(split("http://[::1]:80/")), "::1");
  EXPECT_EQ(port(split("http://[::1]:80/")), 80);
  EXPECT_EQ(port(split("http://h/")), std::nullopt);
  // 99999 is past 65535, the highest port; a port with a letter in it is refused too, while a
  // missing one is just nullopt.
  EXPECT_THROW(port(split("http://h:99999/")), qbl::errors::BadValueError);
  EXPECT_THROW(port(split("http://h:8x/")), qbl::errors::BadValueError);
}

TEST(Url, QuoteAndUnquote) {
  EXPECT_EQ(quote("a b/c~_.-\xe4\xb8\xad"), "a%20b/c~_.-%E4%B8%AD");
  // The second argument lists what stays unquoted; by default that includes the slash.
  EXPECT_EQ(quote("a/b", ""), "a%2Fb");
  EXPECT_EQ(quote_plus("a b&c=d"), "a+b%26c%3Dd");
  EXPECT_EQ(unquote("%E4%b8%AD%20x"), "\xe4\xb8\xad x");
  EXPECT_EQ(unquote("100%"), "100%");
  // An escape without two hex digits is kept as text.
  EXPECT_EQ(unquote("%zz%4"), "%zz%4");
  EXPECT_EQ(unquote("%ff"), "\xef\xbf\xbd"); // malformed UTF-8 becomes U+FFFD
  EXPECT_EQ(unquote("a+b"), "a+b");
  EXPECT_EQ(unquote_plus("a+b%2B"), "a b+");
}

TEST(Url, FormDecodingFollowsTheUrlStandard) {
  // The empty piece between the two ampersands is dropped, "c" without "=" gets an empty value,
  // and "d=x=y" is cut at its first "=". Repeated names stay as separate fields in order.
  Fields f = parse_form("a=1&&b=&c&a=2+3&%E4%B8%AD=%E6%96%87&d=x=y");
  Fields want = {{"a", "1"},  {"b", ""}, {"c", ""}, {"a", "2 3"}, {"\xe4\xb8\xad", "\xe6\x96\x87"},
                 {"d", "x=y"}};
  EXPECT_EQ(f, want);
  EXPECT_EQ(last_value(f, "a"), "2 3");
  EXPECT_EQ(last_value(f, "zz"), std::nullopt);
  EXPECT_TRUE(parse_form("").empty());
  EXPECT_EQ(form_encode({{"pc_key", "a b"}, {"x", "\xe4\xb8\xad&"}}), "pc_key=a+b&x=%E4%B8%AD%26");
  EXPECT_EQ(parse_form(form_encode(want)), want);
}
