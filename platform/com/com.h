#pragma once
// Late-bound automation: values, dispatch objects reached by member name, the running-object
// table and the native object of a window. Failures come as the five kinds of support/errors.h:
// ComError (HRESULT and description), Win32Error, MissingMemberError (no such member, or a null
// object), WrongTypeError and BadValueError.
#include "platform/win/win.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qbl::com {

using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
inline constexpr HRESULT MK_E_UNAVAILABLE = static_cast<HRESULT>(0x800401E3);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
inline constexpr HRESULT RPC_S_SERVER_UNAVAILABLE = static_cast<HRESULT>(0x800706BA);
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

class Variant;
class Object;

struct NamedArg {
  std::string name;
  std::shared_ptr<const Variant> value;
  NamedArg(std::string name, Variant value);
};

// What a call hands to a member: positional arguments, then named ones.
struct Args {
  std::vector<Variant> positional;
  std::vector<NamedArg> named;
  // The argument at that position, else the one of that name (compared without case); null
  // when neither was given.
  const Variant *find(size_t position, std::string_view name = {}) const;
};

enum class Invoke { Get, Put, Method };

// An automation server's object. The simulated servers of the control side implement it.
class Dispatch {
public:
  virtual ~Dispatch() = default;
  // Member presence by name (compared without case).
  virtual bool has(std::string_view name) const = 0;
  // Get a property (a method read as a property is called without arguments), put one
  // (args.positional[0] is the value), or call a method. An empty name is the default member.
  virtual Variant invoke(std::string_view name, Invoke kind, const Args &args) = 0;
  // Reference counting as the client side does it (a reference copied, a reference let go).
  virtual void add_ref() {}
  virtual void release() {}
};

// A reference to a dispatch object; a default-made Object is the null object.
class Object {
public:
  Object() = default;
  explicit Object(std::shared_ptr<Dispatch> dispatch);
  Object(const Object &other);
  Object(Object &&other) noexcept = default;
  Object &operator=(const Object &other);
  Object &operator=(Object &&other) noexcept;
  ~Object();

  explicit operator bool() const { return static_cast<bool>(p_); }
  // True when the object has a member of that name; false for the null object.
  bool has(std::string_view name) const;
  Variant get(std::string_view name) const;
  void put(std::string_view name, const Variant &value) const;
  // Without arguments as its own overload: Variant is still incomplete here, and a default
  // argument of std::vector<Variant> is refused by some compilers.
  Variant call(std::string_view name) const;
  Variant call(std::string_view name, std::vector<Variant> positional,
               std::vector<NamedArg> named = {}) const;
  // The default member with arguments (a collection's Item, 1-based).
  Variant call_default() const;
  Variant call_default(std::vector<Variant> positional) const;
  // Item(index) of a collection, 1-based.
  Object item(std::int64_t index) const;
  // Same underlying object (COM identity).
  bool same(const Object &other) const { return p_ && p_ == other.p_; }
  const std::shared_ptr<Dispatch> &dispatch() const { return p_; }

private:
  Dispatch &require(std::string_view name) const;
  std::shared_ptr<Dispatch> p_;
};

// Walks a collection through its enumerator (_NewEnum), one item per Next, as For Each does.
class Enumerator {
public:
  explicit Enumerator(const Object &collection);
  // The next item; the null object after the last one.
  Object next();

private:
  Object enum_;
};

// A value handed to or returned by an automation call.
class Variant {
public:
  using Value = std::variant<std::monostate, std::int64_t, double, std::string, bool, Object>;
  Variant() = default;
  Variant(int v) : v_(std::int64_t{v}) {}
  Variant(long v) : v_(std::int64_t{v}) {}
  Variant(long long v) : v_(static_cast<std::int64_t>(v)) {}
  Variant(double v) : v_(v) {}
  Variant(bool v) : v_(v) {}
  Variant(std::string v) : v_(std::move(v)) {}
  Variant(std::string_view v) : v_(std::string(v)) {}
  Variant(const char *v) : v_(std::string(v)) {}
  Variant(Object v) : v_(std::move(v)) {}

  bool is_empty() const { return std::holds_alternative<std::monostate>(v_); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  // Conversions as the automation layer makes them: a value of another kind raises
  // WrongTypeError; text that does not read as the number raises BadValueError.
  std::int64_t as_int() const;
  double as_double() const;
  bool as_bool() const;
  const std::string &as_text() const;
  // An object; the empty value gives the null object.
  Object as_object() const;
  const Value &value() const { return v_; }

private:
  Value v_;
};

inline Variant Object::call(std::string_view name) const { return call(name, {}); }
inline Variant Object::call_default() const { return call_default({}); }

// The COM apartment of the calling thread (single-threaded).
HRESULT CoInitialize();
void CoUninitialize();

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};
  bool operator==(const GUID &) const = default;
};
// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"; CO_E_CLASSSTRING for anything else.
HRESULT CLSIDFromString(std::string_view text, GUID *out);

// The running application registered for the prog id; ComError when none runs or the prog id
// is unknown.
Object GetActiveObject(std::string_view prog_id);
// Starts the application of the prog id (out of process) and returns its Application.
Object CoCreateInstanceEx(std::string_view prog_id);

inline constexpr std::uint32_t OBJID_NATIVEOM = 0xFFFFFFF0;
// The native object model object of a window; may succeed with a null object.
HRESULT AccessibleObjectFromWindow(win::HWND hwnd, std::uint32_t object_id, const GUID &iid,
                                   Object *out);

// True for the failures that stand for a refusal or malfunction of the office application:
// COM and Win32 errors, a missing member or null object, a wrong type or a bad value.
bool is_com_failure(const std::exception &e);

} // namespace qbl::com
