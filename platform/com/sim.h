#pragma once
// The control side of the automation stand-in: simulated servers and their objects, the
// running-object table, prog ids that can be started, and windows' native objects.
#include "platform/com/com.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qbl::com::sim {

// One simulated application process. Every call into its objects passes its gate: a hung
// server holds the calling thread until released; a slow one answers after a delay.
class Server {
public:
  void hang();
  void release(); // lets held and later calls through
  void set_delay(unsigned ms);
  unsigned waiting() const; // threads now held inside a call
  void pass();              // the gate itself; objects call it

  // After `after` calls that pass, the next `times` calls of a member of that name (any object
  // of this server, compared without case) raise the error kind; times < 0: every call.
  enum class Fault { Com, Win32, MissingMember, WrongType, BadValue };
  void fail_member(std::string name, Fault kind, int times = 1, int after = 0);
  void clear_member_faults();
  void check_member(std::string_view name); // raises when a fault is armed for it
  // The program's process ended: every later call into its objects raises
  // RPC_S_SERVER_UNAVAILABLE, as calls through the proxies a client still holds do.
  void end();

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hung_ = false;
  bool ended_ = false;
  unsigned delay_ms_ = 0;
  unsigned waiting_ = 0;
  struct MemberFault {
    Fault kind;
    int times, after;
  };
  std::map<std::string, MemberFault, std::less<>> member_faults_;
};

// A dispatch object whose members are set up by name (compared without case).
class SimObject : public Dispatch, public std::enable_shared_from_this<SimObject> {
public:
  using Getter = std::function<Variant()>;
  using Setter = std::function<void(const Variant &)>;
  using Method = std::function<Variant(const Args &)>;

  explicit SimObject(std::shared_ptr<Server> server = nullptr) : server_(std::move(server)) {}

  // A stored property that puts may change (read-only when !writable).
  SimObject &value(std::string name, Variant v, bool writable = true);
  // A computed property; without a setter it is read-only.
  SimObject &property(std::string name, Getter get, Setter set = nullptr);
  SimObject &method(std::string name, Method fn);
  // The member called for an empty name (Item for collections).
  SimObject &default_member(std::string name);
  SimObject &remove(std::string_view name);
  // The object stands for a part of its program that lives as long as owner does (a document
  // and what belongs to it): once owner is gone, every call raises RPC_E_DISCONNECTED, as a
  // client's proxy of an object its server disconnected. Another object's tie is taken as is.
  SimObject &tie(std::weak_ptr<const void> owner);
  SimObject &tie_as(const SimObject &other);

  bool has(std::string_view name) const override;
  Variant invoke(std::string_view name, Invoke kind, const Args &args) override;
  void add_ref() override;
  void release() override;

  // The stored value of a property, read without going through the server.
  Variant peek(std::string_view name) const;
  unsigned refs() const;     // client references alive now
  unsigned releases() const; // references the client side let go
  Object object();           // a client reference to this object

private:
  struct Member {
    Getter get;
    Setter set;
    Method call;
  };
  const Member *find(std::string_view name) const;

  std::shared_ptr<Server> server_;
  mutable std::mutex mu_;
  std::map<std::string, Member> members_; // keys lower-cased
  std::map<std::string, Variant> stored_;
  std::string default_;
  std::weak_ptr<const void> owner_;
  bool tied_ = false;
  unsigned refs_ = 0;
  unsigned releases_ = 0;
};

std::shared_ptr<SimObject> make_object(std::shared_ptr<Server> server = nullptr);
// A 1-based collection: Count, Item(i) (the default member) and _NewEnum over what items()
// gives.
std::shared_ptr<SimObject> make_collection(std::function<std::vector<Object>()> items,
                                           std::shared_ptr<Server> server = nullptr);

// A 1-based collection of many members: Count and Item(i) make no member but the one asked
// for (count() and item(i), i in 1..count()); _NewEnum goes through all of them.
std::shared_ptr<SimObject> make_counted_collection(std::function<std::size_t()> count,
                                                   std::function<Object(std::size_t)> item,
                                                   std::shared_ptr<Server> server = nullptr);

// The enumerator a collection's _NewEnum hands out: Next gives the items of one reading of
// items(), taken when the enumerator is made, then the empty value; Reset starts again.
std::shared_ptr<SimObject> make_enumerator(std::function<std::vector<Object>()> items,
                                           std::shared_ptr<Server> server = nullptr);
// A prog id that CoCreateInstanceEx can start; start() makes the application.
void register_class(std::string prog_id, std::function<Object()> start);
// The running-object table.
void set_active(std::string prog_id, Object app);
void revoke_active(std::string_view prog_id);
// AccessibleObjectFromWindow for that window: the object (maybe null) and the HRESULT.
void set_native_object(win::HWND hwnd, Object object, HRESULT hr = S_OK);
// CoInitialize answers hr on every thread from now on (S_OK to heal).
void set_co_initialize_result(HRESULT hr);
// How many times each call was made since the last reset.
unsigned calls(std::string_view name);
// Apartments alive on the calling thread (CoInitialize minus CoUninitialize).
int apartments_on_this_thread();
// How Server delays wait; tests record instead of sleeping.
void set_sleep(std::function<void(unsigned ms)> sleep);
// Empty table, classes and native objects; CoInitialize healed; counters cleared.
void reset();

} // namespace qbl::com::sim
