/*
 * Moves the foreground of the simulated desktop and records injected key events. keybd_event
 * stamps each event with the current foreground window, stores it, then passes it to the
 * listeners, so a focus change must come before the keys meant for that window. The input lock
 * covers only this file's state and is released before the desktop is changed or a listener runs.
 */
#include "platform/win/input.h"

#include "platform/win/desktop.h"
#include "platform/win/state.h"

#include <map>
#include <mutex>

namespace qbl::win {
namespace {

struct InputState {
  std::mutex mu;
  std::vector<input::KeyEvent> events;
  bool refuse = false;
  int next_id = 1;
  std::map<int, std::function<void(const input::KeyEvent &)>> listeners;
};

InputState &input_state() {
  static InputState s;
  return s;
}

} // namespace

bool SetForegroundWindow(HWND hwnd) {
  if (detail::enter("SetForegroundWindow", hwnd))
    return false;
  {
    std::lock_guard lock(input_state().mu);
    if (input_state().refuse)
      return false;
  }
  if (!IsWindow(hwnd))
    return false;
  // For a child window the top-level ancestor is raised, while the foreground becomes the child
  // handle itself.
  desktop::bring_to_front(GetAncestor(hwnd, GA_ROOT));
  desktop::set_foreground(hwnd);
  return true;
}

void keybd_event(std::uint8_t vk, std::uint8_t scan, DWORD flags, std::uintptr_t extra) {
  if (detail::enter("keybd_event", 0))
    return;
  input::KeyEvent event{vk, scan, flags, extra, GetForegroundWindow()};
  // Listeners are copied and called after unlocking, so one may call recorded or remove_listener
  // without deadlocking on the mutex. One removed during the round still gets this event.
  std::vector<std::function<void(const input::KeyEvent &)>> listeners;
  {
    auto &s = input_state();
    std::lock_guard lock(s.mu);
    s.events.push_back(event);
    for (auto &[id, fn] : s.listeners)
      listeners.push_back(fn);
  }
  for (auto &fn : listeners)
    fn(event);
}

namespace input {

std::vector<KeyEvent> recorded() {
  std::lock_guard lock(input_state().mu);
  return input_state().events;
}

void refuse_foreground(bool refuse) {
  std::lock_guard lock(input_state().mu);
  input_state().refuse = refuse;
}

int add_listener(std::function<void(const KeyEvent &)> listener) {
  std::lock_guard lock(input_state().mu);
  int id = input_state().next_id++;
  input_state().listeners[id] = std::move(listener);
  return id;
}

void remove_listener(int id) {
  std::lock_guard lock(input_state().mu);
  input_state().listeners.erase(id);
}

void reset() {
  auto &s = input_state();
  std::lock_guard lock(s.mu);
  s.events.clear();
  s.refuse = false;
  // next_id is kept, so an id from before the reset cannot remove a newer listener.
  s.listeners.clear();
}

} // namespace input
} // namespace qbl::win
