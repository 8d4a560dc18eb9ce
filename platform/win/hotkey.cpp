/*
 * Keeps hotkey registrations and one message queue per thread in a single process-wide state under
 * one lock. RegisterHotKey ties a combination to the calling thread; press looks the combination
 * up and appends WM_HOTKEY to that thread's queue, from which GetMessageW takes it in order. A
 * queue first appears when its thread calls RegisterHotKey or GetMessageW, so PostThreadMessageW
 * to a thread that has done neither fails. Failing calls leave their reason through
 * detail::set_last_error.
 */
#include "platform/win/hotkey.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/win/state.h"

namespace qbl::win {
namespace {

struct Registration {
  DWORD tid;
  int id;
  bool norepeat;
};

struct Queue {
  std::deque<MSG> messages;
};

struct HotkeyState {
  std::mutex mu;
  std::condition_variable cv;
  // Both this map and held are keyed by the modifiers without MOD_NOREPEAT plus the key, so 0x4002
  // and 2 with the same vk are one combination.
  std::map<std::pair<UINT, UINT>, Registration> registered;
  std::set<std::pair<UINT, UINT>> held;
  std::map<DWORD, Queue> queues;
  std::optional<DWORD> next_register_error;
  bool fail_get = false;
};

// Never destroyed: message loops of daemon threads may still wait on it at exit.
HotkeyState &hk() {
  static auto *s = new HotkeyState;
  return *s;
}

std::mutex tid_mu;
DWORD next_tid = 0x1000;

} // namespace

DWORD GetCurrentThreadId() {
  thread_local DWORD tid = [] {
    std::lock_guard lk(tid_mu);
    // Runs once per thread, at its first call: the first thread gets 0x1004, the next 0x1008.
    return next_tid += 4;
  }();
  return tid;
}

bool RegisterHotKey(HWND, int id, UINT mods, UINT vk) {
  auto tid = GetCurrentThreadId();
  auto &s = hk();
  std::lock_guard lk(s.mu);
  s.queues.try_emplace(tid);
  auto key = std::make_pair(mods & ~MOD_NOREPEAT, vk);
  DWORD error = 0;
  // An armed error is used up by this one call and takes the place of the checks below.
  if (s.next_register_error) {
    error = *s.next_register_error;
    s.next_register_error.reset();
  } else if (s.held.count(key) || s.registered.count(key)) {
    error = ERROR_HOTKEY_ALREADY_REGISTERED;
  } else {
    // An id may stand for only one combination per thread, which is why UnregisterHotKey can stop
    // at its first match. Another thread may use the same id.
    for (const auto &[k, r] : s.registered)
      if (r.tid == tid && r.id == id)
        error = ERROR_HOTKEY_ALREADY_REGISTERED;
  }
  if (error) {
    detail::set_last_error(error);
    return false;
  }
  s.registered[key] = {tid, id, (mods & MOD_NOREPEAT) != 0};
  return true;
}

bool UnregisterHotKey(HWND, int id) {
  auto tid = GetCurrentThreadId();
  auto &s = hk();
  std::lock_guard lk(s.mu);
  for (auto it = s.registered.begin(); it != s.registered.end(); ++it)
    if (it->second.tid == tid && it->second.id == id) {
      s.registered.erase(it);
      return true;
    }
  detail::set_last_error(1419); // ERROR_HOTKEY_NOT_REGISTERED
  return false;
}

int GetMessageW(MSG *msg, HWND, UINT, UINT) {
  auto tid = GetCurrentThreadId();
  auto &s = hk();
  std::unique_lock lk(s.mu);
  // Creates the queue if needed. The reference outlives the unlocked wait because map nodes do not
  // move on insertion and no code here erases a queue.
  auto &q = s.queues[tid];
  // The failure flag is shared by all threads: the first one to see it clears it and returns -1,
  // even with messages queued, and the others go on waiting.
  s.cv.wait(lk, [&] { return s.fail_get || !q.messages.empty(); });
  if (s.fail_get) {
    s.fail_get = false;
    detail::set_last_error(ERROR_INVALID_PARAMETER);
    return -1;
  }
  *msg = q.messages.front();
  q.messages.pop_front();
  return msg->message == WM_QUIT ? 0 : 1;
}

bool PostThreadMessageW(DWORD tid, UINT message, WPARAM wparam, LPARAM lparam) {
  auto &s = hk();
  std::lock_guard lk(s.mu);
  auto it = s.queues.find(tid);
  if (it == s.queues.end()) {
    detail::set_last_error(1444); // ERROR_INVALID_THREAD_ID
    return false;
  }
  it->second.messages.push_back({0, message, wparam, lparam});
  // All threads wait on the same condition variable, so waking just one could pick a thread whose
  // own queue is empty and leave the receiver asleep.
  s.cv.notify_all();
  return true;
}

namespace hotkey {

void hold_elsewhere(UINT mods, UINT vk) {
  std::lock_guard lk(hk().mu);
  hk().held.insert({mods & ~MOD_NOREPEAT, vk});
}

void fail_next_register(DWORD error) {
  std::lock_guard lk(hk().mu);
  hk().next_register_error = error;
}

void fail_next_get_message() {
  std::lock_guard lk(hk().mu);
  hk().fail_get = true;
  hk().cv.notify_all();
}

bool press(UINT mods, UINT vk, bool repeat) {
  auto &s = hk();
  std::lock_guard lk(s.mu);
  auto it = s.registered.find({mods & ~MOD_NOREPEAT, vk});
  if (it == s.registered.end() || (repeat && it->second.norepeat))
    return false;
  // lParam carries the key in the high word and the modifiers in the low one: vk 0x56 with
  // MOD_CONTROL gives 0x560002.
  s.queues[it->second.tid].messages.push_back(
      {0, WM_HOTKEY, static_cast<WPARAM>(it->second.id), static_cast<LPARAM>(vk << 16 | mods)});
  s.cv.notify_all();
  return true;
}

int registered_count() {
  std::lock_guard lk(hk().mu);
  return static_cast<int>(hk().registered.size());
}

// The queues must stay: a thread blocked in GetMessageW still holds a reference to its own.
void reset() {
  auto &s = hk();
  std::lock_guard lk(s.mu);
  s.registered.clear();
  s.held.clear();
  s.next_register_error.reset();
  s.fail_get = false;
}

} // namespace hotkey
} // namespace qbl::win
