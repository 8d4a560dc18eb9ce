/*
 * Simulates automation servers and their objects in process. A call on an object passes its
 * server's gate and armed faults first, then the tie check and member lookup under the object's
 * own lock, and the member's callback runs last with no lock held. Collections and enumerators are
 * ordinary objects assembled from such callbacks. Prog ids, running applications and native window
 * objects live in shared tables behind one separate mutex. Writes put off to the end of a call run
 * are kept per thread and made when the outermost run closes.
 */
#include "platform/com/sim.h"

#include "platform/com/callrun.h"
#include "platform/com/state.h"
#include "support/errors.h"
#include "support/text.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace qbl::com::sim {

using detail::state;

namespace {

void sleep_ms(unsigned ms) { state().sleep(ms); }

} // namespace

void Server::hang() {
  std::lock_guard lock(mu_);
  hung_ = true;
}

// Wakes every held thread, since several calls may be waiting at once. A delay set earlier stays
// in force.
void Server::release() {
  {
    std::lock_guard lock(mu_);
    hung_ = false;
  }
  cv_.notify_all();
}

void Server::set_delay(unsigned ms) {
  std::lock_guard lock(mu_);
  delay_ms_ = ms;
}

unsigned Server::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void Server::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

// The ended check comes before the wait, so a call to an ended server raises at once even while
// the server is hung.
void Server::pass() {
  std::unique_lock lock(mu_);
  if (ended_)
    throw errors::ComError(RPC_S_SERVER_UNAVAILABLE, "RPC 服务器不可用。");
  // The count changes under the lock, and only the wait lets go of it, so waiting() sees just the
  // threads that are really held, not those passing through.
  ++waiting_;
  cv_.wait(lock, [&] { return !hung_; });
  --waiting_;
  // The delay is copied and the lock dropped before sleeping, so a slow call does not block other
  // calls or the control methods.
  unsigned delay = delay_ms_;
  lock.unlock();
  if (delay > 0)
    sleep_ms(delay);
}

// Arming a name again replaces its earlier fault, counters included.
void Server::fail_member(std::string name, Fault kind, int times, int after) {
  std::lock_guard lock(mu_);
  member_faults_[text::ascii_lower(name)] = {kind, times, after};
}

void Server::clear_member_faults() {
  std::lock_guard lock(mu_);
  member_faults_.clear();
}

// With times = 2 and after = 1, the first call passes (after goes to 0), the second and third
// raise (times goes 2, 1, 0) and later ones pass. A negative times is never counted down, so it
// raises until cleared or replaced.
void Server::check_member(std::string_view name) {
  Fault kind;
  {
    std::lock_guard lock(mu_);
    auto it = member_faults_.find(text::ascii_lower(name));
    if (it == member_faults_.end() || it->second.times == 0)
      return;
    if (it->second.after > 0) {
      --it->second.after;
      return;
    }
    kind = it->second.kind;
    if (it->second.times > 0)
      --it->second.times;
  }
  const std::string what = "模拟的故障：" + std::string(name);
  switch (kind) {
  case Fault::Com:
    throw errors::ComError(E_FAIL, what);
  case Fault::Win32:
    throw errors::Win32Error(5, std::string(name), what);
  case Fault::MissingMember:
    throw errors::MissingMemberError(what);
  case Fault::WrongType:
    throw errors::WrongTypeError(what);
  case Fault::BadValue:
    throw errors::BadValueError(what);
  }
}

// The value sits in stored_, where peek() finds it, and the member is a getter and setter over
// that entry. The lock must be free again before property() is called, because that takes the same
// non-recursive mutex.
SimObject &SimObject::value(std::string name, Variant v, bool writable) {
  auto key = text::ascii_lower(name);
  {
    std::lock_guard lock(mu_);
    stored_[key] = std::move(v);
  }
  auto self = this; // members live as long as the object
  // Left empty for a read-only value; invoke() answers a put on such a member with
  // DISP_E_MEMBERNOTFOUND.
  Setter set;
  if (writable)
    set = [self, key](const Variant &nv) {
      std::lock_guard lock(self->mu_);
      self->stored_[key] = nv;
    };
  return property(
      std::move(name),
      [self, key] {
        std::lock_guard lock(self->mu_);
        return self->stored_.at(key);
      },
      std::move(set));
}

SimObject &SimObject::property(std::string name, Getter get, Setter set) {
  std::lock_guard lock(mu_);
  members_[text::ascii_lower(name)] = Member{std::move(get), std::move(set), nullptr};
  return *this;
}

SimObject &SimObject::method(std::string name, Method fn) {
  std::lock_guard lock(mu_);
  members_[text::ascii_lower(name)] = Member{nullptr, nullptr, std::move(fn)};
  return *this;
}

SimObject &SimObject::default_member(std::string name) {
  std::lock_guard lock(mu_);
  default_ = text::ascii_lower(name);
  return *this;
}

// Only the member goes: a value kept in stored_ can still be read through peek().
SimObject &SimObject::remove(std::string_view name) {
  std::lock_guard lock(mu_);
  members_.erase(text::ascii_lower(name));
  return *this;
}

SimObject &SimObject::tie(std::weak_ptr<const void> owner) {
  std::lock_guard lock(mu_);
  owner_ = std::move(owner);
  // The flag is needed because an empty weak_ptr also counts as expired; without it an object that
  // was never tied would look disconnected.
  tied_ = true;
  return *this;
}

// The tie is copied under the other object's lock and applied under this one's, so the two locks
// are never held together. If the other object is untied, this one keeps the tie it has.
SimObject &SimObject::tie_as(const SimObject &other) {
  std::weak_ptr<const void> owner;
  bool tied;
  {
    std::lock_guard lock(other.mu_);
    owner = other.owner_;
    tied = other.tied_;
  }
  if (tied)
    tie(std::move(owner));
  return *this;
}

// Answers from the member table alone: a hung or ended server, an armed fault or a lost owner has
// no effect here.
bool SimObject::has(std::string_view name) const {
  std::lock_guard lock(mu_);
  return members_.count(text::ascii_lower(name)) > 0;
}

Variant SimObject::invoke(std::string_view name, Invoke kind, const Args &args) {
  // No object lock is held while the gate blocks, so peek() and the counters stay usable during a
  // hang. The tie is checked afterwards, which also catches an owner that went away while the call
  // was held.
  if (server_) {
    server_->pass();
    server_->check_member(name);
  }
  Member m;
  {
    std::lock_guard lock(mu_);
    if (tied_ && owner_.expired())
      throw errors::ComError(RPC_E_DISCONNECTED, "被调用的对象已与其客户端断开连接。");
    auto key = name.empty() ? default_ : text::ascii_lower(name);
    auto it = members_.find(key);
    if (it == members_.end())
      throw errors::MissingMemberError("object has no member '" +
                                       std::string(name.empty() ? "(default)" : name) + "'");
    // Copied so the callback can run after the lock is dropped. The callbacks made by value() lock
    // mu_ themselves and would deadlock otherwise, and a member may be replaced or removed during
    // its own call.
    m = it->second;
  }
  switch (kind) {
  case Invoke::Put:
    if (!m.set)
      throw errors::ComError(DISP_E_MEMBERNOTFOUND, "找不到成员。");
    if (args.positional.empty())
      throw errors::BadValueError("a put needs a value");
    m.set(args.positional[0]);
    return {};
  case Invoke::Get:
    return m.get ? m.get() : m.call(args);
  case Invoke::Method:
    if (m.call)
      return m.call(args);
    if (args.positional.empty())
      return m.get();
    // A property called with arguments indexes what it returns (doc.Bookmarks(1)).
    return m.get().as_object().call_default(args.positional);
  }
  return {};
}

// These counts only record what clients do; the object's lifetime rests on its shared_ptr owners.
void SimObject::add_ref() {
  std::lock_guard lock(mu_);
  ++refs_;
}

void SimObject::release() {
  std::lock_guard lock(mu_);
  --refs_;
  ++releases_;
}

Variant SimObject::peek(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = stored_.find(text::ascii_lower(name));
  return it == stored_.end() ? Variant() : it->second;
}

unsigned SimObject::refs() const {
  std::lock_guard lock(mu_);
  return refs_;
}

unsigned SimObject::releases() const {
  std::lock_guard lock(mu_);
  return releases_;
}

// Needs an object already owned by a shared_ptr, as make_object() gives; otherwise
// shared_from_this() throws.
Object SimObject::object() { return Object(shared_from_this()); }

std::shared_ptr<SimObject> make_object(std::shared_ptr<Server> server) {
  return std::make_shared<SimObject>(std::move(server));
}

// Count and Item each call items() afresh, so the collection follows changes in what it lists.
std::shared_ptr<SimObject> make_collection(std::function<std::vector<Object>()> items,
                                           std::shared_ptr<Server> server) {
  auto c = make_object(server);
  c->property("Count", [items] { return Variant(static_cast<long long>(items().size())); });
  c->method("Item", [items](const Args &args) {
    const Variant *index = args.find(0, "Index");
    if (!index)
      throw errors::ComError(DISP_E_BADINDEX, "无效索引。");
    // Read once, so the range check and the element come from the same list. With two items, index
    // 2 gives all[1], while 0 and 3 raise.
    auto all = items();
    auto i = index->as_int();
    if (i < 1 || i > static_cast<std::int64_t>(all.size()))
      throw errors::ComError(DISP_E_BADINDEX, "无效索引。");
    return Variant(all[static_cast<size_t>(i - 1)]);
  });
  c->default_member("Item");
  SimObject *self = c.get(); // members live as long as the object
  // The tie is taken when an enumerator is asked for, so a tie set on the collection after its
  // creation still reaches it. Capturing c itself would make the object own itself and never be
  // freed.
  c->property("_NewEnum", [items, server, self] {
    return Variant(make_enumerator(items, server)->tie_as(*self).object());
  });
  return c;
}

std::shared_ptr<SimObject> make_counted_collection(std::function<std::size_t()> count,
                                                   std::function<Object(std::size_t)> item,
                                                   std::shared_ptr<Server> server) {
  auto c = make_object(server);
  c->property("Count", [count] { return Variant(static_cast<long long>(count())); });
  c->method("Item", [count, item](const Args &args) {
    const Variant *index = args.find(0, "Index");
    if (!index)
      throw errors::ComError(DISP_E_BADINDEX, "无效索引。");
    const auto i = index->as_int();
    if (i < 1 || i > static_cast<std::int64_t>(count()))
      throw errors::ComError(DISP_E_BADINDEX, "无效索引。");
    return Variant(item(static_cast<std::size_t>(i)));
  });
  c->default_member("Item");
  // Only enumeration builds this full list; the count is read once, before the first item is made.
  auto all = [count, item] {
    std::vector<Object> out;
    for (std::size_t i = 1, n = count(); i <= n; ++i)
      out.push_back(item(i));
    return out;
  };
  SimObject *self = c.get();
  c->property("_NewEnum", [all, server, self] {
    return Variant(make_enumerator(all, server)->tie_as(*self).object());
  });
  return c;
}

std::shared_ptr<SimObject> make_enumerator(std::function<std::vector<Object>()> items,
                                           std::shared_ptr<Server> server) {
  struct Walk {
    std::vector<Object> items;
    size_t next = 0;
  };
  // Shared because Next and Reset must move the same position, and invoke() copies the callbacks
  // before running them.
  auto walk = std::make_shared<Walk>(Walk{items(), 0});
  auto e = make_object(std::move(server));
  e->method("Next", [walk](const Args &) {
    // The position stays at the end, so further calls keep giving the empty value until Reset,
    // which reads items() again.
    if (walk->next >= walk->items.size())
      return Variant();
    return Variant(walk->items[walk->next++]);
  });
  e->method("Reset", [walk, items](const Args &) {
    walk->items = items();
    walk->next = 0;
    return Variant();
  });
  return e;
}

void register_class(std::string prog_id, std::function<Object()> start) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.classes[text::ascii_lower(prog_id)] = std::move(start);
}

void set_active(std::string prog_id, Object app) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto key = text::ascii_lower(prog_id);
  if (!s.classes.count(key))
    s.classes[key] = nullptr; // a running program's class is known even if it cannot start
  s.active[key] = std::move(app);
}

// The class stays known, so the prog id can still be started if it has a start function.
void revoke_active(std::string_view prog_id) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.active.erase(text::ascii_lower(prog_id));
}

void set_native_object(win::HWND hwnd, Object object, HRESULT hr) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.native[hwnd] = {std::move(object), hr};
}

void set_co_initialize_result(HRESULT hr) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.co_initialize = hr;
}

unsigned calls(std::string_view name) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.calls.find(name);
  return it == s.calls.end() ? 0 : it->second;
}

int apartments_on_this_thread() { return detail::apartments; }

void set_sleep(std::function<void(unsigned)> sleep) { state().sleep.set(std::move(sleep)); }

// Apartments are not touched: each thread still has to balance its own CoInitialize calls.
void reset() {
  detail::ComState old;
  {
    auto &s = state();
    std::lock_guard lock(s.mu);
    std::swap(old.classes, s.classes);
    std::swap(old.active, s.active);
    std::swap(old.native, s.native);
    s.co_initialize = S_OK;
    s.calls.clear();
    s.sleep.set(nullptr);
  }
  // the old objects are let go here, outside the lock
}

} // namespace qbl::com::sim

namespace qbl::com {
namespace {
// The open run of this thread: its depth and the writes its end makes, in the order asked.
struct Run {
  int depth = 0;
  std::vector<std::pair<const void *, std::function<void()>>> writes;
};
thread_local Run run;

void end_run(bool report) {
  // Inner runs only lower the depth. When the outermost ends, the depth is already 0 as the writes
  // run, so in_run() is false inside them.
  if (--run.depth > 0)
    return;
  // Taken out first, so a write that queues another or opens a run of its own does not change the
  // list being walked.
  auto writes = std::move(run.writes);
  run.writes.clear();
  // One failing write does not stop the others; the first exception is kept and the later ones are
  // dropped.
  std::exception_ptr first;
  for (auto &[key, write] : writes) {
    try {
      write();
    } catch (...) {
      if (!first)
        first = std::current_exception();
    }
  }
  if (first && report)
    std::rethrow_exception(first);
}
} // namespace

CallRun::CallRun() { ++run.depth; }

// A run left by an exception still makes its writes; one that fails then has had its program's
// own handling (a presentation reads its file again), and the exception under way is the one
// its caller hears.
CallRun::~CallRun() {
  if (open_)
    end_run(false);
}

void CallRun::finish() {
  if (!open_)
    return;
  // Cleared before end_run(), which may throw: the destructor would otherwise lower the depth a
  // second time.
  open_ = false;
  end_run(true);
}

namespace sim {
bool in_run() { return run.depth > 0; }

// The first write for a key wins and keeps its place; later ones are dropped, so a write should
// fetch its values when it runs. Call it while in_run() is true, since an entry queued outside a
// run waits for the thread's next run to end.
void write_at_run_end(const void *key, std::function<void()> write) {
  for (auto &w : run.writes)
    if (w.first == key)
      return;
  run.writes.emplace_back(key, std::move(write));
}
} // namespace sim

} // namespace qbl::com
