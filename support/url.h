#pragma once
// Addresses: splitting into components, percent-quoting and form (query) text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qbl::url {

// The generic components of an address; scheme lower-cased.
struct Parts {
  std::string scheme, netloc, path, params, query, fragment;
  bool has_netloc = false; // "//" present, even with an empty authority
};

// Components without params: ";" stays in the path (Python's urlsplit).
Parts split(std::string_view address);
// Components with the params of the last path segment split off (Python's urlparse).
Parts parse(std::string_view address);
// The address put together again (RFC 3986 recomposition); params only when not empty.
std::string unparse(const Parts &parts);
// Host of the authority: no user info, no port, brackets of an IPv6 literal removed, lower-cased.
std::string hostname(const Parts &parts);
// The host of an authority that is a host and an optional port ("name", "name:port", "[v6]",
// "[v6]:port"), brackets kept, letters as given; none for anything else: user info, blanks,
// control or other bytes, a port that is not 1 to 5 digits up to 65535.
std::optional<std::string> strict_host(std::string_view host_port);
// Port of the authority; nullopt when absent; throws errors::BadValueError when not 0..65535.
std::optional<int> port(const Parts &parts);

// Percent-escapes every UTF-8 byte except ASCII letters, digits, "_.-~" and the safe ones.
std::string quote(std::string_view text, std::string_view safe = "/");
// Like quote with nothing safe by default, and a blank written as "+".
std::string quote_plus(std::string_view text, std::string_view safe = "");
// Decodes %XX escapes as UTF-8, malformed sequences as U+FFFD; a stray "%" stays.
std::string unquote(std::string_view text);
// Like unquote, with "+" read as a blank first.
std::string unquote_plus(std::string_view text);

using Fields = std::vector<std::pair<std::string, std::string>>;
// application/x-www-form-urlencoded text: "&"-separated, empty fields skipped, split at the
// first "=", a field without "=" has the empty value; order and repeats kept.
Fields parse_form(std::string_view query);
// The last value of name in fields, if any.
std::optional<std::string> last_value(const Fields &fields, std::string_view name);
// Form text of the fields: quote_plus of names and values, joined with "=" and "&".
std::string form_encode(const Fields &fields);

} // namespace qbl::url
