#include "support/json.h"
#include "support/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "support/errors.h"
#include "support/memaccount.h"
#include "support/text.h"

namespace qbl::json {
namespace {

void put_hex4(std::string &out, unsigned v) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += HEX[(v >> shift) & 0xF];
}

void write_string(std::string &out, std::string_view s, bool ensure_ascii) {
  out += '"';
  // Decoding also repairs malformed bytes to U+FFFD, so the output is always valid UTF-8.
  for (char32_t cp : text::decode(s)) {
    switch (cp) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\b':
      out += "\\b";
      continue;
    case '\f':
      out += "\\f";
      continue;
    default:
      break;
    }
    if (cp < 0x20 || (cp == 0x7F && ensure_ascii)) {
      put_hex4(out, cp);
    } else if (cp < 0x80 || !ensure_ascii) {
      out += text::encode(cp);
    } else if (cp < 0x10000) {
      put_hex4(out, cp);
    } else {
      const unsigned v = cp - 0x10000;
      put_hex4(out, 0xD800 + (v >> 10));
      put_hex4(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

void write(std::string &out, const Json &v, bool sort_keys, bool ensure_ascii) {
  switch (v.type()) {
  case Json::value_t::null:
    out += "null";
    return;
  case Json::value_t::boolean:
    out += v.get<bool>() ? "true" : "false";
    return;
  case Json::value_t::number_integer:
    out += std::to_string(v.get<int64_t>());
    return;
  case Json::value_t::number_unsigned:
    out += std::to_string(v.get<uint64_t>());
    return;
  case Json::value_t::number_float:
    out += float_repr(v.get<double>());
    return;
  case Json::value_t::string:
    write_string(out, v.get_ref<const std::string &>(), ensure_ascii);
    return;
  case Json::value_t::array: {
    out += '[';
    bool first = true;
    for (const auto &e : v) {
      if (!first)
        out += ", ";
      first = false;
      write(out, e, sort_keys, ensure_ascii);
    }
    out += ']';
    return;
  }
  case Json::value_t::object: {
    std::vector<const std::pair<const std::string, Json> *> items;
    for (const auto &kv : *v.get_ptr<const Json::object_t *>())
      items.push_back(&kv);
    if (sort_keys)
      std::stable_sort(items.begin(), items.end(),
                       [](auto *a, auto *b) { return a->first < b->first; });
    out += '{';
    bool first = true;
    for (const auto *kv : items) {
      if (!first)
        out += ", ";
      first = false;
      write_string(out, kv->first, ensure_ascii);
      out += ": ";
      write(out, kv->second, sort_keys, ensure_ascii);
    }
    out += '}';
    return;
  }
  case Json::value_t::binary:
  case Json::value_t::discarded:
    break;
  }
  throw errors::BadValueError("value cannot be written as JSON");
}

// What a parsed value takes, by the heap's blocks: a slot in its container (which grows by
// doubling), a container's own block, a long text's or key's block and an object key's place in
// the reader's index. A few bytes of text can make many times their size.
constexpr std::size_t VALUE_BYTES = 2 * sizeof(Json);
constexpr std::size_t CONTAINER_BYTES = 64;
constexpr std::size_t KEY_BYTES = 2 * sizeof(std::pair<std::string, Json>) + 96;
std::size_t text_bytes(const std::string &s) { return s.size() < 16 ? 0 : s.size() + 32; }
// What the parse reserves at a time, and what it may hold unreserved.
constexpr std::size_t CHARGE_STEP = 1 << 20;

// Builds the value as nlohmann's own reader does, with one difference: an object finds a key
// it already holds through an index rather than by searching its keys, which made a body of
// many keys cost their number squared. A repeated key keeps its first place and takes the
// last value, as before. What it builds is reserved from the memory account as it grows, in
// the thread's job (its own without one): past the job's share the parse stops.
class Reader {
public:
  explicit Reader(memaccount::Job &job) : job_(job) {}
  std::size_t reserved() const { return reserved_; }
  Json result;
  std::string error;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string &) { return put(Json(v)); }
  bool string(std::string &v) {
    charge(text_bytes(v));
    return put(Json(std::move(v)));
  }
  bool binary(Json::binary_t &v) {
    charge(v.size());
    return put(Json::binary(std::move(v)));
  }
  bool start_object(std::size_t) {
    charge(VALUE_BYTES + CONTAINER_BYTES);
    return open(Json::object());
  }
  bool start_array(std::size_t) {
    charge(VALUE_BYTES + CONTAINER_BYTES);
    return open(Json::array());
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string &k) {
    charge(KEY_BYTES + 2 * text_bytes(k));
    Frame &f = open_.back();
    auto &items = static_cast<Json::object_t::Container &>(*f.value->get_ptr<Json::object_t *>());
    auto [at, fresh] = f.keys.try_emplace(k, items.size());
    if (fresh)
      items.emplace_back(std::move(k), nullptr);
    slot_ = &items[at->second].second;
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) {
    error = e.what();
    return false;
  }

private:
  struct Frame {
    Json *value;
    std::unordered_map<std::string, std::size_t> keys; // an object's keys and their places
  };
  std::vector<Frame> open_;
  Json *slot_ = nullptr; // where an object's next value goes

  // The value's place: the root, the end of the open array, or the key just read.
  Json *place() {
    if (open_.empty())
      return &result;
    if (open_.back().value->is_array())
      return &open_.back().value->get_ptr<Json::array_t *>()->emplace_back();
    return slot_;
  }
  bool put(Json v) {
    charge(VALUE_BYTES);
    *place() = std::move(v);
    return true;
  }
  void charge(std::size_t n) {
    counted_ += n;
    // A small value costs no reservation (a settings file parses even when the account is
    // full); a large one is reserved a step at a time.
    if (counted_ - reserved_ > CHARGE_STEP) {
      const std::size_t more = counted_ - reserved_;
      job_.reserve(more);
      reserved_ += more;
    }
  }
  memaccount::Job &job_;
  std::size_t counted_ = 0, reserved_ = 0;
  bool open(Json v) {
    Json *at = place();
    *at = std::move(v);
    open_.push_back(Frame{at, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

// What the reader would charge for the value of a text, counted without building it.
struct Measure {
  std::size_t bytes = 0;
  bool value(std::size_t n) {
    bytes += VALUE_BYTES + n;
    return true;
  }
  bool null() { return value(0); }
  bool boolean(bool) { return value(0); }
  bool number_integer(Json::number_integer_t) { return value(0); }
  bool number_unsigned(Json::number_unsigned_t) { return value(0); }
  bool number_float(Json::number_float_t, const std::string &) { return value(0); }
  bool string(std::string &v) { return value(text_bytes(v)); }
  bool binary(Json::binary_t &v) { return value(v.size()); }
  bool start_object(std::size_t) { return value(CONTAINER_BYTES); }
  bool start_array(std::size_t) { return value(CONTAINER_BYTES); }
  bool end_object() { return true; }
  bool end_array() { return true; }
  bool key(std::string &k) {
    bytes += KEY_BYTES + 2 * text_bytes(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) {
    return false;
  }
};
// Texts from this size on are measured before they are built: one whose value is more than its
// job's share is refused as too large at once, whatever room the others leave the account.
constexpr std::size_t MEASURE_FROM = 1 << 20;

// Parsed text, or the reader's error text when it is malformed.
bool read(std::string_view text, Json &out, std::string &error) {
  memaccount::Job own;
  memaccount::Job *scope = memaccount::Scope::current();
  memaccount::Job &job = scope ? *scope : own;
  if (text.size() >= MEASURE_FROM) {
    Measure m;
    if (Json::sax_parse(text.data(), text.data() + text.size(), &m) && !job.within_share(m.bytes))
      throw memaccount::OverShareError("JSON value of " + std::to_string(m.bytes >> 20) +
                                       " MiB past its job's share");
  }
  std::optional<Reader> r(std::in_place, job);
  // What a parse that did not end in a value reserved goes back with it, once the part of the
  // value it built is freed: the room is not given to others while it still stands.
  const auto let_go = [&] {
    const std::size_t reserved = r->reserved();
    r.reset();
    job.release(reserved);
  };
  bool parsed;
  try {
    parsed = Json::sax_parse(text.data(), text.data() + text.size(), &*r);
  } catch (...) {
    let_go();
    throw;
  }
  if (!parsed) {
    error = r->error.empty() ? "malformed JSON" : r->error;
    let_go();
    return false;
  }
  out = std::move(r->result);
  return true;
}

} // namespace

std::size_t event_bytes(Json::parse_event_t event, const Json &parsed) {
  using E = Json::parse_event_t;
  const auto text = [&] {
    return parsed.is_string() ? text_bytes(parsed.get_ref<const std::string &>()) : 0;
  };
  switch (event) {
  case E::object_start:
  case E::array_start:
    return VALUE_BYTES + CONTAINER_BYTES;
  case E::key:
    return KEY_BYTES + 2 * text();
  case E::value:
    return VALUE_BYTES + text();
  default:
    return 0;
  }
}

std::string float_repr(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  const auto epos = sci.find('e');
  std::string mantissa = sci.substr(0, epos);
  const int exp = std::stoi(sci.substr(epos + 1));
  std::string sign;
  if (!mantissa.empty() && mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.')
      digits += c;
  if (exp < -4 || exp >= 16) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1)
      m += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return sign + m + e;
  }
  if (exp < 0)
    return sign + "0." + std::string(-exp - 1, '0') + digits;
  const size_t int_len = exp + 1;
  if (digits.size() <= int_len)
    return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
  return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string dumps(const Json &value, bool sort_keys, bool ensure_ascii) {
  std::string out;
  write(out, value, sort_keys, ensure_ascii);
  return out;
}

std::string canonical(const Json &value) { return dumps(value, true, false); }

std::string canonical_ascii(const Json &value) { return dumps(value, true, true); }

bool deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit)
        return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Json parse(std::string_view text) {
  if (deeper_than(text))
    throw TooDeep();
  Json out;
  std::string error;
  if (!read(text, out, error))
    throw errors::BadValueError("malformed JSON: " + error);
  return out;
}

Json parse_or_discarded(std::string_view text) {
  if (deeper_than(text))
    return Json(Json::value_t::discarded);
  Json out;
  std::string error;
  if (!read(text, out, error))
    return Json(Json::value_t::discarded);
  return out;
}

std::optional<double> to_real(const Json &value) {
  if (value.is_boolean())
    return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number())
    return value.get<double>();
  if (value.is_string())
    return numbers::try_parse_float(value.get_ref<const std::string &>(), {.special = true});
  return std::nullopt;
}

bool truthy(const Json &value) {
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_number())
    return value.get<double>() != 0;
  // nlohmann's empty() is false for every text, so a text is read by its length.
  if (value.is_string())
    return !value.get_ref<const std::string &>().empty();
  if (value.is_array() || value.is_object())
    return !value.empty();
  return false;
}

} // namespace qbl::json
