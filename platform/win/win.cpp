/*
 * Answers Windows API calls from the in-memory desktop state. Most calls first pass through enter,
 * which counts them and may apply an injected fault, and then take the state lock to read or
 * change the data. Property queries share one helper that throws for a destroyed window, while
 * other calls report failure by return value. Callbacks and sleeps run with the lock released, so
 * they may call back into this API. Error numbers are kept per thread.
 */
#include "platform/win/win.h"

#include "platform/win/state.h"
#include "support/errors.h"

#include <chrono>
#include <thread>
#include <unistd.h>

namespace qbl::win {
namespace detail {
namespace {

// Per thread, so a failure on one thread cannot overwrite the number another is about to read.
thread_local DWORD last_error = 0;

// System texts of the error numbers the stand-in reports (a Chinese Windows words them so).
struct ErrorText {
  DWORD code;
  const char *text;
};
constexpr ErrorText ERROR_TEXTS[] = {
    {ERROR_ACCESS_DENIED, "拒绝访问。"},
    {6, "句柄无效。"},
    {ERROR_INVALID_PARAMETER, "参数错误。"},
    {ERROR_INSUFFICIENT_BUFFER, "传递给系统调用的数据区域太小。"},
    {ERROR_INVALID_WINDOW_HANDLE, "无效的窗口句柄。"},
    {1413, "索引无效。"},
    {ERROR_TIMEOUT, "这个操作返回是因为超时期限已过。"},
};

std::string error_text(DWORD code) {
  for (const auto &row : ERROR_TEXTS)
    if (row.code == code)
      return row.text;
  // A number without a row still gets a readable text that names it.
  return "未知错误 " + std::to_string(code) + "。";
}

bool matches(const desktop::Fault &f, std::string_view call, std::uintptr_t target) {
  // times counts down to 0, which means used up; a negative value is not counted down and so
  // matches without limit. Target 0 matches whatever the call is aimed at.
  return f.times != 0 && f.call == call && (f.target == 0 || f.target == target);
}

} // namespace

DesktopState &state() {
  static auto *s = new DesktopState(); // outlives every thread that may still call in
  return *s;
}

void set_last_error(DWORD winerror) { last_error = winerror; }

bool enter(std::string_view call, std::uintptr_t target) {
  auto &s = state();
  std::optional<desktop::Fault> hit;
  {
    std::lock_guard lock(s.mu);
    // The map's transparent comparison finds a string_view directly; a string is built only for
    // the first call of a name.
    auto it = s.calls.find(call);
    if (it == s.calls.end())
      it = s.calls.emplace(std::string(call), 0).first;
    ++it->second;
    for (auto &f : s.faults) {
      if (!matches(f, call, target))
        continue;
      if (f.times > 0)
        --f.times;
      // Copied out, because the hook and the throw below happen after the lock is released and the
      // list may change by then. The first matching fault wins, so one call uses up one fault at
      // most.
      hit = f;
      break;
    }
  }
  if (!hit)
    return false;
  // The hook runs unlocked and before the call reads anything, so the call sees whatever the hook
  // changed.
  if (hit->before)
    hit->before();
  if (!hit->fail)
    return false;
  // A given exception takes the place of the Windows failure; the thread's last error stays as it
  // was.
  if (hit->raise)
    std::rethrow_exception(hit->raise);
  set_last_error(hit->winerror);
  return true;
}

void raise_win32(std::string_view call, DWORD winerror) {
  set_last_error(winerror);
  throw errors::Win32Error(winerror, std::string(call), error_text(winerror));
}

} // namespace detail

using detail::enter;
using detail::raise_win32;
using detail::state;

namespace {

constexpr LONG WS_VISIBLE = 0x10000000;
constexpr LONG WS_MINIMIZE = 0x20000000;

// The live window or a Win32Error for a destroyed one; the caller holds the lock.
const detail::Window &live(std::string_view call, HWND hwnd) {
  // The returned reference points into the map, so it must not be used after the caller's lock is
  // released.
  auto &s = state();
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end())
    raise_win32(call, ERROR_INVALID_WINDOW_HANDLE);
  return it->second;
}

// A window query that fails on a destroyed window or by injection.
template <class F> auto query(std::string_view call, HWND hwnd, F read) {
  // enter takes the same non-recursive mutex, so it has to finish before the lock below. When it
  // returns true it has just stored the fault's number in last_error.
  if (enter(call, hwnd))
    raise_win32(call, detail::last_error);
  auto &s = state();
  std::lock_guard lock(s.mu);
  // The result is returned by value, so it outlives the lock.
  return read(live(call, hwnd));
}

// Lists each child before that child's own children. The caller holds the lock.
void descendants(const detail::DesktopState &s, HWND hwnd, std::vector<HWND> &out) {
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end())
    return;
  for (HWND child : it->second.children) {
    out.push_back(child);
    descendants(s, child, out);
  }
}

size_t utf16_units(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) {
    // Continuation bytes (10xxxxxx) add nothing, so a three-byte Chinese character counts 1 and a
    // four-byte character counts 1 + 1 = 2.
    if ((c & 0xC0) != 0x80)
      ++n;
    if (c >= 0xF0)
      ++n; // outside the BMP: a surrogate pair
  }
  return n;
}

// Called with the lock released, so other threads can use the desktop during the wait.
void sleep_ms(unsigned ms) { state().sleep(ms); }

} // namespace

Handle &Handle::operator=(Handle &&other) noexcept {
  if (this != &other) {
    // The old value closes when this local goes, after the new one is in place. Without the self
    // check, assigning a handle to itself would close the value it still holds.
    Handle old(value_);
    value_ = other.release();
  }
  return *this;
}

Handle::~Handle() {
  if (value_ == 0)
    return;
  auto &s = state();
  std::lock_guard lock(s.mu);
  // Counted by hand instead of through enter, which could throw an injected error out of a
  // destructor.
  ++s.calls["CloseHandle"];
  s.handles.erase(value_);
}

bool IsWindow(HWND hwnd) {
  if (enter("IsWindow", hwnd))
    return false;
  auto &s = state();
  std::lock_guard lock(s.mu);
  return s.windows.count(hwnd) > 0;
}

bool IsWindowVisible(HWND hwnd) {
  if (enter("IsWindowVisible", hwnd))
    return false;
  auto &s = state();
  std::lock_guard lock(s.mu);
  // Climbs to the top-level window, whose parent is 0; one hidden or missing window on the way
  // makes the answer false.
  for (HWND h = hwnd; h != 0;) {
    auto it = s.windows.find(h);
    if (it == s.windows.end() || !it->second.spec.visible)
      return false;
    h = it->second.spec.parent;
  }
  return true;
}

bool IsIconic(HWND hwnd) {
  if (enter("IsIconic", hwnd))
    return false;
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(hwnd);
  return it != s.windows.end() && it->second.spec.minimized;
}

std::string GetClassName(HWND hwnd) {
  return query("GetClassName", hwnd, [](const detail::Window &w) { return w.spec.cls; });
}

std::string GetWindowText(HWND hwnd) {
  return query("GetWindowText", hwnd, [](const detail::Window &w) { return w.spec.title; });
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD *pid) {
  auto ids = query("GetWindowThreadProcessId", hwnd, [](const detail::Window &w) {
    return std::pair{w.spec.tid, w.spec.pid};
  });
  // Written only after the query succeeded; on a throw *pid keeps its old value.
  if (pid)
    *pid = ids.second;
  return ids.first;
}

RECT GetWindowRect(HWND hwnd) {
  return query("GetWindowRect", hwnd, [](const detail::Window &w) { return w.spec.rect; });
}

WINDOWPLACEMENT GetWindowPlacement(HWND hwnd) {
  return query("GetWindowPlacement", hwnd, [](const detail::Window &w) {
    return WINDOWPLACEMENT{w.spec.minimized ? SW_SHOWMINIMIZED : SW_SHOWNORMAL, w.spec.rect};
  });
}

LONG GetWindowLong(HWND hwnd, int index) {
  auto style = query("GetWindowLong", hwnd, [](const detail::Window &w) {
    // Visibility and minimising are kept as separate flags and merged in here: style 0 on a shown,
    // minimised window reads 0x30000000.
    LONG st = w.spec.style;
    if (w.spec.visible)
      st |= WS_VISIBLE;
    if (w.spec.minimized)
      st |= WS_MINIMIZE;
    return std::pair{st, w.spec.exstyle};
  });
  if (index == GWL_STYLE)
    return style.first;
  if (index == GWL_EXSTYLE)
    return style.second;
  // Reached only for a live window: a destroyed one has already thrown its own error, whatever the
  // index.
  raise_win32("GetWindowLong", 1413);
}

HWND GetAncestor(HWND hwnd, UINT flags) {
  if (enter("GetAncestor", hwnd))
    return 0;
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end())
    return 0;
  if (flags == GA_PARENT)
    return it->second.spec.parent;
  HWND h = hwnd;
  // at() relies on every parent staying in the map as long as its child does; a missing one would
  // throw.
  for (HWND p = it->second.spec.parent; p != 0; p = s.windows.at(p).spec.parent)
    h = p;
  return h;
}

HWND GetForegroundWindow() {
  if (enter("GetForegroundWindow", 0))
    return 0;
  auto &s = state();
  std::lock_guard lock(s.mu);
  return s.foreground;
}

HWND FindWindowW(const std::optional<std::string> &cls, const std::optional<std::string> &title) {
  if (enter("FindWindowW", 0))
    return 0;
  auto &s = state();
  std::lock_guard lock(s.mu);
  for (HWND h : s.z_order) {
    auto it = s.windows.find(h);
    if (it == s.windows.end())
      continue;
    const auto &spec = it->second.spec;
    // An absent title matches anything, while an empty one matches only windows whose title is
    // empty.
    if ((!cls || spec.cls == *cls) && (!title || spec.title == *title))
      return h;
  }
  return 0;
}

bool ShowWindow(HWND hwnd, UINT cmd) {
  if (enter("ShowWindow", hwnd))
    return false;
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end())
    return false;
  auto &spec = it->second.spec;
  const bool was_visible = spec.visible;
  if (cmd == SW_HIDE) {
    // Hiding leaves the minimised flag alone, so a minimised window shown again by another command
    // is still minimised unless that is SW_RESTORE or SW_SHOWNORMAL.
    spec.visible = false;
  } else {
    spec.visible = true;
    if (cmd == SW_SHOWMINIMIZED)
      spec.minimized = true;
    else if (cmd == SW_RESTORE || cmd == SW_SHOWNORMAL)
      spec.minimized = false;
  }
  return was_visible;
}

void EnumWindows(const std::function<bool(HWND)> &callback) {
  if (enter("EnumWindows", 0))
    raise_win32("EnumWindows", detail::last_error);
  auto &s = state();
  std::vector<HWND> order;
  {
    std::lock_guard lock(s.mu);
    // A snapshot: the callback may reorder, create or destroy windows without disturbing the loop.
    order = s.z_order;
  }
  for (HWND h : order) {
    // This check goes through enter, so it adds to the IsWindow count, and a fault on IsWindow
    // makes the window be skipped.
    if (!IsWindow(h))
      continue; // destroyed while the enumeration ran
    if (!callback(h))
      return;
  }
}

void EnumChildWindows(HWND parent, const std::function<bool(HWND)> &callback) {
  if (enter("EnumChildWindows", parent))
    raise_win32("EnumChildWindows", detail::last_error);
  auto &s = state();
  std::vector<HWND> order;
  {
    std::lock_guard lock(s.mu);
    // Under the same lock as the listing, so the parent cannot vanish between the two.
    live("EnumChildWindows", parent);
    descendants(s, parent, order);
  }
  for (HWND h : order) {
    if (!IsWindow(h))
      continue;
    if (!callback(h))
      return;
  }
}

namespace {
std::optional<detail::Thread> thread_of(HWND hwnd) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end())
    return std::nullopt;
  auto t = s.threads.find(it->second.spec.tid);
  // No value means no such window. A thread without settings gets the defaults: not hung, no
  // delay.
  return t == s.threads.end() ? detail::Thread{} : t->second;
}
} // namespace

bool IsHungAppWindow(HWND hwnd) {
  if (enter("IsHungAppWindow", hwnd))
    return false;
  auto t = thread_of(hwnd);
  return t && t->hung;
}

std::uintptr_t SendMessageTimeoutW(HWND hwnd, UINT, WPARAM, LPARAM, UINT flags, UINT timeout_ms,
                                   std::uintptr_t *result) {
  if (enter("SendMessageTimeoutW", hwnd))
    return 0;
  auto t = thread_of(hwnd);
  if (!t) {
    detail::set_last_error(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (t->hung && (flags & SMTO_ABORTIFHUNG)) {
    detail::set_last_error(ERROR_TIMEOUT);
    return 0;
  }
  // A delay equal to the timeout still counts as an answer. A hung thread without SMTO_ABORTIFHUNG
  // costs the caller the full timeout.
  if (t->hung || t->reply_delay_ms > timeout_ms) {
    sleep_ms(timeout_ms);
    detail::set_last_error(ERROR_TIMEOUT);
    return 0;
  }
  if (t->reply_delay_ms > 0)
    sleep_ms(t->reply_delay_ms);
  if (result)
    *result = 0;
  return 1;
}

std::uintptr_t SendMessageW(HWND hwnd, UINT, WPARAM, LPARAM) {
  if (enter("SendMessageW", hwnd))
    return 0;
  auto &s = state();
  unsigned delay = 0;
  {
    std::unique_lock lock(s.mu);
    auto hung = [&] {
      auto it = s.windows.find(hwnd);
      if (it == s.windows.end())
        return false;
      auto t = s.threads.find(it->second.spec.tid);
      return t != s.threads.end() && t->second.hung;
    };
    // The wait releases the lock, so the thread can be freed meanwhile. The window is looked up
    // afresh at every wake-up, and one that is gone counts as not hung.
    s.thread_changed.wait(lock, [&] { return !hung(); });
    auto it = s.windows.find(hwnd);
    if (it == s.windows.end()) {
      lock.unlock();
      detail::set_last_error(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    auto t = s.threads.find(it->second.spec.tid);
    delay = t == s.threads.end() ? 0 : t->second.reply_delay_ms;
  }
  if (delay > 0)
    sleep_ms(delay);
  return 1;
}

DWORD GetCurrentProcessId() {
  auto &s = state();
  std::lock_guard lock(s.mu);
  return s.current_pid ? *s.current_pid : static_cast<DWORD>(::getpid());
}

Handle OpenProcess(DWORD, bool, DWORD pid) {
  if (enter("OpenProcess", pid))
    return Handle();
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.processes.find(pid);
  if (it == s.processes.end()) {
    detail::set_last_error(ERROR_INVALID_PARAMETER);
    return Handle();
  }
  if (!it->second.openable) {
    detail::set_last_error(ERROR_ACCESS_DENIED);
    return Handle();
  }
  // Added before use, so the first handle is 0x404 and 0 stays the null handle.
  auto value = s.next_handle += 4;
  // The path is stored with the handle, so later queries do not need the process entry.
  s.handles[value] = it->second.image;
  return Handle(value);
}

int QueryFullProcessImageNameW(const Handle &process, DWORD, std::string &path, DWORD &size) {
  if (enter("QueryFullProcessImageNameW", process.get()))
    return 0;
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.handles.find(process.get());
  if (it == s.handles.end()) {
    detail::set_last_error(6);
    return 0;
  }
  size_t units = utf16_units(it->second);
  // One unit is kept for the terminating null: a path of 28 units needs size 29. On failure path
  // and size stay unchanged.
  if (units + 1 > size) {
    detail::set_last_error(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  path = it->second;
  size = static_cast<DWORD>(units);
  return 1;
}

DWORD GetLastError() { return detail::last_error; }

} // namespace qbl::win
