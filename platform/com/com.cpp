/*
 * Answers COM-style calls from one table held in this process and carries values and objects
 * between callers and Dispatch implementations. Class factories, running objects and window
 * objects are looked up in that table under its mutex, while apartment depth is counted per
 * thread, so a thread must call CoInitialize before it can obtain an object. Object turns property
 * and method access into a single invoke() with a Get, Put or Method kind, and what comes back is
 * a Variant whose as_ methods convert it or throw.
 */
#include "platform/com/com.h"

#include "platform/com/state.h"
#include "support/errors.h"
#include "support/text.h"

#include <charconv>
#include <cstdlib>

namespace qbl::com {

namespace detail {

ComState &state() {
  static auto *s = new ComState(); // objects in it may outlive static destruction
  return *s;
}

thread_local int apartments = 0;

// Takes the mutex itself, so callers run it before they lock the state. It comes first in them, so
// calls that go on to fail are counted too.
void count(std::string_view call) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.calls.find(call);
  if (it == s.calls.end())
    it = s.calls.emplace(std::string(call), 0).first;
  ++it->second;
}

} // namespace detail

using detail::state;

namespace {

constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT HRESULT_INVALID_WINDOW = static_cast<HRESULT>(0x80070578);
constexpr GUID IID_IDISPATCH{0x00020400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// For the calls that report by throwing; AccessibleObjectFromWindow tests the same counter but
// returns the code.
void require_apartment() {
  if (detail::apartments == 0)
    throw errors::ComError(CO_E_NOTINITIALIZED, "尚未调用 CoInitialize。");
}

std::string type_name(const Variant::Value &v) {
  // Indexed by the variant's alternative, so the order here must follow the order of types in
  // Variant::Value.
  static constexpr const char *NAMES[] = {"empty", "integer", "float", "text", "boolean", "object"};
  return NAMES[v.index()];
}

[[noreturn]] void wrong_type(const Variant::Value &v, const char *wanted) {
  throw errors::WrongTypeError("expected " + std::string(wanted) + ", got " + type_name(v));
}

} // namespace

NamedArg::NamedArg(std::string name, Variant value)
    : name(std::move(name)), value(std::make_shared<const Variant>(std::move(value))) {}

// Position wins over name: with one positional argument, find(0, "x") gives that one and find(1,
// "x") searches the named ones, ignoring ASCII case, first match first. An empty name means the
// argument can only be positional. The pointer refers to storage the Args holds.
const Variant *Args::find(size_t position, std::string_view name) const {
  if (position < positional.size())
    return &positional[position];
  if (name.empty())
    return nullptr;
  for (const auto &arg : named)
    if (text::ascii_lower(arg.name) == text::ascii_lower(name))
      return arg.value.get();
  return nullptr;
}

// A non-null Object owes one release() for its add_ref(), separate from the shared_ptr's own
// count.
Object::Object(std::shared_ptr<Dispatch> dispatch) : p_(std::move(dispatch)) {
  if (p_)
    p_->add_ref();
}

Object::Object(const Object &other) : p_(other.p_) {
  if (p_)
    p_->add_ref();
}

// The copy adds its reference before the old one is dropped, so self-assignment cannot bring the
// count to zero in between.
Object &Object::operator=(const Object &other) {
  Object copy(other);
  return *this = std::move(copy);
}

Object &Object::operator=(Object &&other) noexcept {
  if (this != &other) {
    // The old reference is released when this local goes, after p_ has its new value, so a release
    // that leads back here finds the new object in place.
    Object old(std::move(*this));
    p_ = std::move(other.p_);
  }
  return *this;
}

Object::~Object() {
  if (p_)
    p_->release();
}

// Turns use of a null object into MissingMemberError, which is_com_failure recognises; has()
// answers false instead.
Dispatch &Object::require(std::string_view name) const {
  if (!p_)
    throw errors::MissingMemberError("null object has no member '" + std::string(name) + "'");
  return *p_;
}

bool Object::has(std::string_view name) const { return p_ && p_->has(name); }

Variant Object::get(std::string_view name) const {
  return require(name).invoke(name, Invoke::Get, {});
}

void Object::put(std::string_view name, const Variant &value) const {
  Args args;
  args.positional.push_back(value);
  require(name).invoke(name, Invoke::Put, args);
}

Variant Object::call(std::string_view name, std::vector<Variant> positional,
                     std::vector<NamedArg> named) const {
  return require(name).invoke(name, Invoke::Method, Args{std::move(positional), std::move(named)});
}

// The empty name stands for the default member.
Variant Object::call_default(std::vector<Variant> positional) const {
  return require("").invoke("", Invoke::Method, Args{std::move(positional), {}});
}

// The index is passed on unchanged, so its base is the collection's own.
Object Object::item(std::int64_t index) const {
  return call_default({Variant(static_cast<long long>(index))}).as_object();
}

Enumerator::Enumerator(const Object &collection) : enum_(collection.get("_NewEnum").as_object()) {}

// An empty result from Next becomes a null Object, which is how a caller sees the end.
Object Enumerator::next() {
  Variant v = enum_.call("Next");
  return v.is_empty() ? Object() : v.as_object();
}

std::int64_t Variant::as_int() const {
  if (auto *i = std::get_if<std::int64_t>(&v_))
    return *i;
  if (auto *b = std::get_if<bool>(&v_))
    return *b ? 1 : 0;
  if (auto *d = std::get_if<double>(&v_)) {
    // Written as a negated range test so that NaN is refused too; the bounds lie just inside the
    // 64-bit limits, which keeps the cast defined. The cast drops the fraction: 2.9 gives 2 and
    // -2.9 gives -2.
    if (!(*d > -9.2e18 && *d < 9.2e18))
      throw errors::BadValueError("number out of range for an integer");
    return static_cast<std::int64_t>(*d);
  }
  if (auto *s = std::get_if<std::string>(&v_)) {
    std::string t = text::strip(*s);
    std::int64_t out = 0;
    // The whole stripped text must be used up: " 12 " gives 12, while "12.5" and a number too
    // large for 64 bits throw.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size())
      throw errors::BadValueError("not an integer: '" + *s + "'");
    return out;
  }
  wrong_type(v_, "integer");
}

double Variant::as_double() const {
  if (auto *d = std::get_if<double>(&v_))
    return *d;
  if (auto *i = std::get_if<std::int64_t>(&v_))
    return static_cast<double>(*i);
  if (auto *b = std::get_if<bool>(&v_))
    return *b ? 1.0 : 0.0;
  if (auto *s = std::get_if<std::string>(&v_)) {
    std::string t = text::strip(*s);
    char *end = nullptr;
    double out = std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size())
      throw errors::BadValueError("not a number: '" + *s + "'");
    return out;
  }
  wrong_type(v_, "number");
}

// Text is not converted, so even "true" throws, unlike in the numeric conversions, which parse it.
bool Variant::as_bool() const {
  if (auto *b = std::get_if<bool>(&v_))
    return *b;
  if (auto *i = std::get_if<std::int64_t>(&v_))
    return *i != 0;
  if (auto *d = std::get_if<double>(&v_))
    return *d != 0.0;
  wrong_type(v_, "boolean");
}

const std::string &Variant::as_text() const {
  if (auto *s = std::get_if<std::string>(&v_))
    return *s;
  wrong_type(v_, "text");
}

// Empty counts as a null object, so a call that returns nothing can still be read as an object.
Object Variant::as_object() const {
  if (auto *o = std::get_if<Object>(&v_))
    return *o;
  if (is_empty())
    return Object();
  wrong_type(v_, "object");
}

HRESULT CoInitialize() {
  detail::count("CoInitialize");
  HRESULT hr;
  {
    auto &s = state();
    std::lock_guard lock(s.mu);
    hr = s.co_initialize;
  }
  // A failure leaves the depth as it was, so it needs no matching CoUninitialize.
  if (FAILED(hr))
    return hr;
  return detail::apartments++ == 0 ? S_OK : 1; // S_FALSE: already initialised
}

void CoUninitialize() {
  detail::count("CoUninitialize");
  // A surplus call is ignored; a negative depth would make the next CoInitialize miss zero and
  // leave later checks wrong.
  if (detail::apartments > 0)
    --detail::apartments;
}

HRESULT CLSIDFromString(std::string_view t, GUID *out) {
  // {8-4-4-4-12} hexadecimal digits
  static constexpr int GROUPS[] = {8, 4, 4, 4, 12};
  // 38 is 32 digits, 4 hyphens and 2 braces; fixing the length first keeps every t[pos] below in
  // range.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}')
    return CO_E_CLASSSTRING;
  std::string hex;
  size_t pos = 1;
  for (int g = 0; g < 5; ++g) {
    if (g > 0 && t[pos++] != '-')
      return CO_E_CLASSSTRING;
    for (int i = 0; i < GROUPS[g]; ++i, ++pos) {
      char c = t[pos];
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        return CO_E_CLASSSTRING;
      hex += c;
    }
  }
  auto field = [&](size_t at, size_t len) {
    return static_cast<std::uint32_t>(std::stoul(hex.substr(at, len), nullptr, 16));
  };
  GUID g;
  g.Data1 = field(0, 8);
  g.Data2 = static_cast<std::uint16_t>(field(8, 4));
  g.Data3 = static_cast<std::uint16_t>(field(12, 4));
  // The last 16 digits fill Data4 two at a time, from offset 16 to 30. For
  // "{00020400-0000-0000-C000-000000000046}" Data4 starts with C0 and ends with 46, which equals
  // IID_IDISPATCH.
  for (int i = 0; i < 8; ++i)
    g.Data4[i] = static_cast<std::uint8_t>(field(16 + 2 * i, 2));
  if (out)
    *out = g;
  return S_OK;
}

Object GetActiveObject(std::string_view prog_id) {
  detail::count("GetActiveObject");
  require_apartment();
  auto key = text::ascii_lower(prog_id);
  auto &s = state();
  std::lock_guard lock(s.mu);
  // An unknown class and a known one that is not running give different errors. Keys are looked up
  // in lower case, so they must be stored that way.
  if (!s.classes.count(key))
    throw errors::ComError(CO_E_CLASSSTRING, "无效的类字符串");
  auto it = s.active.find(key);
  if (it == s.active.end())
    throw errors::ComError(MK_E_UNAVAILABLE, "操作无法使用");
  return it->second;
}

Object CoCreateInstanceEx(std::string_view prog_id) {
  detail::count("CoCreateInstanceEx");
  require_apartment();
  std::function<Object()> start;
  {
    auto &s = state();
    std::lock_guard lock(s.mu);
    auto it = s.classes.find(text::ascii_lower(prog_id));
    if (it == s.classes.end())
      throw errors::ComError(CO_E_CLASSSTRING, "无效的类字符串");
    // Copied out so the factory runs after the lock is released; one that came back to this state,
    // even just to count a call, would otherwise block on the mutex.
    start = it->second;
  }
  // A name can be listed with an empty factory: the class is then known but cannot be started.
  if (!start)
    throw errors::ComError(static_cast<HRESULT>(0x80040154), "没有注册类");
  return start();
}

HRESULT AccessibleObjectFromWindow(win::HWND hwnd, std::uint32_t object_id, const GUID &iid,
                                   Object *out) {
  detail::count("AccessibleObjectFromWindow");
  if (detail::apartments == 0)
    return CO_E_NOTINITIALIZED;
  if (object_id != OBJID_NATIVEOM || out == nullptr)
    return E_INVALIDARG;
  if (!(iid == IID_IDISPATCH))
    return E_NOINTERFACE;
  if (!win::IsWindow(hwnd))
    return HRESULT_INVALID_WINDOW;
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.native.find(hwnd);
  if (it == s.native.end())
    return E_FAIL;
  // A window may be listed with a failure code, which is returned with *out left untouched.
  if (!FAILED(it->second.second))
    *out = it->second.first;
  return it->second.second;
}

// Covers failed calls and also null objects and Variant conversions that did not fit; dynamic_cast
// lets derived types match as well.
bool is_com_failure(const std::exception &e) {
  return dynamic_cast<const errors::ComError *>(&e) ||
         dynamic_cast<const errors::Win32Error *>(&e) ||
         dynamic_cast<const errors::MissingMemberError *>(&e) ||
         dynamic_cast<const errors::WrongTypeError *>(&e) ||
         dynamic_cast<const errors::BadValueError *>(&e);
}

} // namespace qbl::com
