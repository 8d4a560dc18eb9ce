#pragma once
// Ordered JSON values and the fixed text forms written from them.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qbl::json {

// A JSON value whose objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

// JSON text with ", " and ": " separators and no line breaks; keys in insertion order unless
// sort_keys; non-ASCII raw unless ensure_ascii, which writes \uXXXX escapes instead.
std::string dumps(const Json &value, bool sort_keys = false, bool ensure_ascii = false);
// Sorted keys at every level, non-ASCII raw: the text form that is hashed and compared.
std::string canonical(const Json &value);
// Sorted keys, every non-ASCII character escaped (surrogate pairs beyond U+FFFF).
std::string canonical_ascii(const Json &value);
// The truth of a value as a setting reads: false, null, 0, "" and empty containers are false.
bool truthy(const Json &value);
// Shortest text of a real number that reads back to it, keeping ".0" ("1.0", "1e-05", "1e+16").
std::string float_repr(double value);
// Parses JSON text keeping key order; throws errors::BadValueError on malformed text.
Json parse(std::string_view text);

} // namespace qbl::json
