/*
 * Turns UTF-8 into code points and back, and builds trimming, cleaning and escaping on that.
 * next_code_point is the one decoder: decode, valid, length, content_span and shown step through
 * the text with it, so they agree on what is malformed. append_code_point is its counterpart for
 * output. Functions that look for ASCII characters work on bytes instead, which holds because the
 * UTF-8 bytes of other characters are 0x80 or above. No state is kept between calls.
 */
#include "support/text.h"

namespace qbl::text {

// i must be below s.size(). The lead byte gives the length and its own bits, and each further byte
// adds six: E5 85 AC gives 5, then 0x145, then U+516C. On failure i moves by one byte, not by len,
// so the next call can find a good character right after a broken lead byte.
char32_t next_code_point(std::string_view s, size_t &i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0)
    len = 2, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0)
    len = 3, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0)
    len = 4, cp = b0 & 0x07;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
  // MIN is indexed by length and refuses overlong forms: C0 80 decodes to 0, below 0x80, and gives
  // two U+FFFD over two calls. Surrogates and values above 0x10FFFF are refused too.
  if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();)
    out.push_back(next_code_point(utf8, i));
  return out;
}

std::string encode(char32_t cp) {
  std::string out;
  append_code_point(out, cp);
  return out;
}

// cp must be a Unicode scalar value, since the range is not checked here.
void append_code_point(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps)
    append_code_point(out, cp);
  return out;
}

bool valid(std::string_view utf8) {
  for (size_t i = 0; i < utf8.size();) {
    const size_t at = i;
    // U+FFFD may also be genuine text, so the bytes where the step began decide: EF BF BD is well
    // formed, anything else was a malformed byte.
    if (next_code_point(utf8, i) == 0xFFFD && !(utf8.substr(at, 3) == "\xEF\xBF\xBD"))
      return false;
  }
  return true;
}

// Mended text may grow, as each malformed byte becomes three: a, FF, b goes from 3 bytes to 5.
std::string mend(std::string_view utf8) {
  return valid(utf8) ? std::string(utf8) : encode(decode(utf8));
}

size_t length(std::string_view utf8) {
  size_t n = 0;
  for (size_t i = 0; i < utf8.size(); ++n)
    next_code_point(utf8, i);
  return n;
}

bool is_space(char32_t cp) {
  switch (cp) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x1C:
  case 0x1D:
  case 0x1E:
  case 0x1F:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {
// Byte offsets of the first and one-past-last non-space code points.
std::pair<size_t, size_t> content_span(std::string_view s) {
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!is_space(next_code_point(s, i))) {
      if (first == s.size())
        first = at;
      // i is already past this code point, so last ends up one past the last non-space.
      last = i;
    }
  }
  // last is still 0 here; returning the size twice keeps b - a at 0 in strip.
  if (first == s.size())
    return {s.size(), s.size()};
  return {first, last};
}
} // namespace

std::string strip(std::string_view s) {
  auto [a, b] = content_span(s);
  return std::string(s.substr(a, b - a));
}

std::string lstrip(std::string_view s) { return std::string(s.substr(content_span(s).first)); }

std::string rstrip(std::string_view s) {
  auto [a, b] = content_span(s);
  // For blank text b is the full size, so the prefix would keep all the white space.
  return a == s.size() ? std::string() : std::string(s.substr(0, b));
}

bool is_blank(std::string_view s) { return content_span(s).first == s.size(); }

std::string shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = next_code_point(s, i);
    if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85)
      out += ' ';
    else if (cp >= 0x20 && (cp < 0x7F || cp > 0x9F) && cp != 0xFFFC && cp != 0xFFFE && cp != 0xFFFF)
      append_code_point(out, cp);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The empty test runs before find, so an empty from leaves s as it is. Replacing aa by b in aaa
// gives ba.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; !from.empty() && (hit = s.find(from, at)) != std::string_view::npos;
       at = hit + from.size())
    out.append(s.substr(at, hit - at)).append(to);
  out.append(s.substr(at));
  return out;
}

void escape_markup(std::string &out, std::string_view s, Markup as) {
  for (char c : s) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += as == Markup::text ? "\"" : "&quot;";
      break;
    case '\'':
      out += as == Markup::html ? "&#39;" : "'";
      break;
    case '\t':
    case '\n':
    case '\r':
      if (as == Markup::attribute)
        out += "&#" + std::to_string(static_cast<int>(c)) + ";";
      else
        out += c;
      break;
    default:
      out += c;
    }
  }
}

std::string escape_markup(std::string_view s, Markup as) {
  std::string out;
  out.reserve(s.size());
  escape_markup(out, s, as);
  return out;
}

} // namespace qbl::text
