#pragma once
// UTF-8 text helpers: code points, the Unicode white-space set, strip, ASCII lower-casing.
#include <string>
#include <string_view>

namespace qbl::text {

// Code points of UTF-8 text; each malformed byte becomes U+FFFD.
std::u32string decode(std::string_view utf8);
// The code point at utf8[i], moving i past it; a malformed byte is U+FFFD and moves i by one.
// decode made of single steps, for text too long to hold as code points.
char32_t next_code_point(std::string_view utf8, size_t &i);
// UTF-8 of one code point or of many; append_code_point adds it to out.
void append_code_point(std::string &out, char32_t cp);
std::string encode(char32_t cp);
std::string encode(std::u32string_view cps);
// True when the text is well-formed UTF-8.
bool valid(std::string_view utf8);
// The text as well-formed UTF-8: each malformed byte becomes U+FFFD.
std::string mend(std::string_view utf8);
// Number of code points.
size_t length(std::string_view utf8);

// The Unicode white-space set (what a Python str.isspace() accepts).
bool is_space(char32_t cp);
// Text without leading and/or trailing Unicode white space.
std::string strip(std::string_view utf8);
std::string lstrip(std::string_view utf8);
std::string rstrip(std::string_view utf8);
// True when the text is empty or white space only.
bool is_blank(std::string_view utf8);

// The text as it can be shown to a person: tab, line and page breaks and carriage returns (also
// U+0085) become spaces; the other C0 and C1 controls, U+FFFC and the non-characters U+FFFE
// and U+FFFF are left out.
std::string shown(std::string_view utf8);

// ASCII letters lower-cased, everything else unchanged.
std::string ascii_lower(std::string_view s);

// The value of one hexadecimal digit (either case), -1 for any other character.
int hex_digit(char c);

// Every occurrence of from (not empty) replaced by to, left to right, in one pass: a match is
// looked for after the text a replacement put in, never in it.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Markup escapes. text: & < >. attribute, a double-quoted XML value as libxml2 writes one:
// also " and tab, line feed and carriage return as character references (a parser would fold
// them to spaces). html, text or an attribute in either quotes: & < > " '.
enum class Markup { text, attribute, html };
void escape_markup(std::string &out, std::string_view s, Markup as);
std::string escape_markup(std::string_view s, Markup as);

} // namespace qbl::text
