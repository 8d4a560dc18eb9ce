/*
 * Takes addresses apart and puts them together, and codes percent escapes and form fields. split
 * cleans the address and cuts it into Parts; parse adds params, unparse joins the pieces again,
 * and hostname and port read netloc, which split leaves whole. The form functions split before
 * they decode and encode before they join, so an & or = inside a value survives. strict_host
 * stands apart: it takes a bare host with an optional port and refuses what does not fit.
 */
#include "support/url.h"

#include <algorithm>
#include <array>

#include "support/errors.h"
#include "support/numbers.h"
#include "support/text.h"

namespace qbl::url {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Schemes whose last path segment may carry ";params".
constexpr std::array<std::string_view, 15> USES_PARAMS = {
    "",     "ftp",   "hdl", "prospero", "http", "imap", "https", "shttp",
    "rtsp", "rtspu", "sip", "sips",     "mms",  "sftp", "tel"};

// Blanks and control characters at the ends go, tabs and line breaks inside go as well.
std::string sanitize(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ')
    ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ')
    --e;
  std::string out;
  for (char c : s.substr(b, e - b))
    if (c != '\t' && c != '\r' && c != '\n')
      out += c;
  return out;
}

// Bytes are gathered first and checked as UTF-8 at the end, because one character may span several
// escapes: %E5%85%AC is three bytes and one character. Bytes that are not UTF-8, as from %FF,
// become U+FFFD. A % without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && text::hex_digit(text[i + 1]) >= 0 &&
               text::hex_digit(text[i + 2]) >= 0) {
      bytes += char(text::hex_digit(text[i + 1]) * 16 + text::hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return text::valid(bytes) ? bytes : text::encode(text::decode(bytes));
}

} // namespace

Parts split(std::string_view address) {
  const std::string s = sanitize(address);
  Parts p;
  std::string_view rest = s;
  const size_t colon = rest.find(':');
  // A scheme must start with a letter, and one wrong character before the colon leaves the whole
  // text in rest. A host without // is taken for one: localhost:80 gives scheme localhost and path
  // 80.
  if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
    const std::string_view scheme = rest.substr(0, colon);
    const bool ok = std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
    });
    if (ok) {
      p.scheme = text::ascii_lower(scheme);
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    p.netloc = std::string(rest.substr(0, end));
    p.has_netloc = true;
    rest.remove_prefix(end);
  }
  // The fragment goes first because a ? after # belongs to it: a#b?c has no query and the fragment
  // b?c.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  p.path = std::string(rest);
  return p;
}

Parts parse(std::string_view address) {
  Parts p = split(address);
  if (std::find(USES_PARAMS.begin(), USES_PARAMS.end(), p.scheme) == USES_PARAMS.end())
    return p;
  const size_t slash = p.path.rfind('/');
  // The search starts at the last slash, so earlier segments keep their semicolons: /a;x/b;y gives
  // path /a;x/b and params y.
  const size_t semi = p.path.find(';', slash == std::string::npos ? 0 : slash);
  if (semi == std::string::npos)
    return p;
  p.params = p.path.substr(semi + 1);
  p.path.resize(semi);
  return p;
}

std::string unparse(const Parts &p) {
  std::string out;
  if (!p.scheme.empty())
    out += p.scheme + ":";
  if (p.has_netloc || !p.netloc.empty())
    out += "//" + p.netloc;
  out += p.path;
  if (!p.params.empty())
    out += ";" + p.params;
  // Empty pieces lose their mark, so x? comes back as x.
  if (!p.query.empty())
    out += "?" + p.query;
  if (!p.fragment.empty())
    out += "#" + p.fragment;
  return out;
}

std::string hostname(const Parts &p) {
  std::string_view host = p.netloc;
  if (const size_t at = host.rfind('@'); at != std::string_view::npos)
    host.remove_prefix(at + 1);
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    // In [::1]:80 the bracket closes at 4, so 3 characters from 1 give ::1. With no closing
    // bracket, all after the opening one is taken.
    return text::ascii_lower(
        host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
  }
  if (const size_t c = host.find(':'); c != std::string_view::npos)
    host = host.substr(0, c);
  return text::ascii_lower(host);
}

// Returns the host without its port, brackets kept and case unchanged: [::1]:8080 gives [::1].
// Both a: and a:70000 give nothing.
std::optional<std::string> strict_host(std::string_view value) {
  std::string_view name = value, rest;
  if (value.starts_with('[')) {
    const size_t end = value.find(']');
    if (end == std::string_view::npos || end == 1)
      return std::nullopt;
    const std::string_view inner = value.substr(1, end - 1);
    if (!std::all_of(inner.begin(), inner.end(),
                     [](char c) { return is_digit(c) || is_alpha(c) || c == ':' || c == '.'; }))
      return std::nullopt;
    name = value.substr(0, end + 1);
    rest = value.substr(end + 1);
  } else {
    const size_t colon = value.find(':');
    name = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return is_digit(c) || is_alpha(c) || c == '.' || c == '-' || c == '_';
        }))
      return std::nullopt;
  }
  if (!rest.empty()) {
    const std::string_view digits = rest.substr(1);
    // By the time the number is parsed, digits is known to hold one to five digits, which the
    // dereference relies on.
    if (rest[0] != ':' || digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), is_digit) ||
        *numbers::try_parse_int(digits) > 65535)
      return std::nullopt;
  }
  return std::string(name);
}

std::optional<int> port(const Parts &p) {
  std::string_view host = p.netloc;
  if (const size_t at = host.rfind('@'); at != std::string_view::npos)
    host.remove_prefix(at + 1);
  // The colons inside a bracketed address must go before the search for the port's colon.
  if (const size_t close = host.find(']'); close != std::string_view::npos)
    host.remove_prefix(close + 1);
  const size_t c = host.find(':');
  if (c == std::string_view::npos)
    return std::nullopt;
  const std::string_view digits = host.substr(c + 1);
  if (digits.empty())
    return std::nullopt;
  const bool all_digits = std::all_of(digits.begin(), digits.end(), is_digit);
  // Digits are tested first so that a sign is not accepted. A bad port throws, while a missing or
  // empty one gives nothing.
  const auto v = all_digits ? numbers::try_parse_int(digits) : std::nullopt;
  if (!v || *v > 65535)
    throw errors::BadValueError("Port out of range 0-65535");
  return static_cast<int>(*v);
}

std::string quote(std::string_view text, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    // Unsigned, since a negative char would give a negative index below: byte C3 gives 12 and 3,
    // so %C3.
    const auto u = static_cast<unsigned char>(c);
    if (is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '-' || c == '~' ||
        (u < 0x80 && safe.find(c) != std::string_view::npos)) {
      out += c;
      continue;
    }
    out += '%';
    out += HEX[u >> 4];
    out += HEX[u & 15];
  }
  return out;
}

std::string quote_plus(std::string_view text, std::string_view safe) {
  std::string out;
  size_t start = 0;
  // i runs one past the last character to add the final piece. A + in the text is escaped unless
  // safe lists it: a b+c becomes a+b%2Bc.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ' ')
      continue;
    out += quote(text.substr(start, i - start), safe);
    if (i < text.size())
      out += '+';
    start = i + 1;
  }
  return out;
}

std::string unquote(std::string_view text) { return percent_decode(text, false); }

std::string unquote_plus(std::string_view text) { return percent_decode(text, true); }

Fields parse_form(std::string_view query) {
  Fields out;
  size_t start = 0;
  // start ends at size + 1, so the piece after the last & is handled too. a=1&&b gives a with 1
  // and b with an empty value.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos)
      amp = query.size();
    const std::string_view field = query.substr(start, amp - start);
    start = amp + 1;
    if (field.empty())
      continue;
    const size_t eq = field.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(unquote_plus(field), "");
    else
      out.emplace_back(unquote_plus(field.substr(0, eq)), unquote_plus(field.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> last_value(const Fields &fields, std::string_view name) {
  // Read from the back, so a=1&a=2 gives 2 for a.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it)
    if (it->first == name)
      return it->second;
  return std::nullopt;
}

std::string form_encode(const Fields &fields) {
  std::string out;
  for (const auto &[k, v] : fields) {
    // Each pair adds at least an =, so out is empty just before the first one.
    if (!out.empty())
      out += '&';
    out += quote_plus(k) + "=" + quote_plus(v);
  }
  return out;
}

} // namespace qbl::url
