#pragma once
// Ordered JSON values and the fixed text forms written from them.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors.h"

namespace qbl::json {

// JSON text nested deeper than MAX_DEPTH.
class TooDeep : public errors::BadValueError {
public:
  TooDeep() : BadValueError("JSON nested too deeply") {}
};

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
// A value as a real number, as an argument reads it: a number, a boolean (1 or 0), or a text
// that spells one (the words for infinity and not-a-number included); none for anything else.
std::optional<double> to_real(const Json &value);
// Shortest text of a real number that reads back to it, keeping ".0" ("1.0", "1e-05", "1e+16").
std::string float_repr(double value);
// How deep arrays and objects may nest in JSON the program reads. Values are copied and
// written recursively, so a deeper one from outside could overflow a thread's stack.
inline constexpr std::size_t MAX_DEPTH = 64;
// True when arrays and objects in text nest deeper than limit (strings are skipped, so
// brackets inside them do not count). Looks at the text only; builds nothing.
bool deeper_than(std::string_view text, std::size_t limit = MAX_DEPTH);
// Parses JSON text keeping key order; throws errors::BadValueError on malformed text and
// TooDeep (one of them) on text nested deeper than MAX_DEPTH. What the value takes is reserved
// from the memory account as it is built, in the thread's memaccount::Scope job (a job of its
// own without one): memaccount::OverShareError past the job's share, AccountFullError when no
// room came in time, whichever of the two below is called.
Json parse(std::string_view text);
// The parsed value, or a discarded one (is_discarded()) for malformed or too deeply nested text.
Json parse_or_discarded(std::string_view text);
// What parse reserves for one event of nlohmann's callback parser (parsed: the value of a value
// event, the key of a key event), for a reader that builds its value through that parser.
std::size_t event_bytes(Json::parse_event_t event, const Json &parsed);

} // namespace qbl::json
