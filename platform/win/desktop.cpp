/*
 * Sets up and changes the simulated desktop that the rest of the platform code reads through one
 * shared state. Each window sits in a map by handle, and its handle is also in one ordered list:
 * its parent's children, or z_order for a top-level window, front first. Creating and destroying
 * windows must keep the map and these lists in step. Apart from set_sleep, the public functions
 * hold the state's mutex for their whole run.
 */
#include "platform/win/desktop.h"

#include "platform/win/state.h"

#include <algorithm>
#include <stdexcept>

namespace qbl::win::desktop {

using detail::state;

namespace {

// Erases the window after its descendants and clears the foreground if it was one of them. The
// handle stays in its parent's list or z_order, which destroy_window cleans up. The caller holds
// the lock.
void erase_tree(detail::DesktopState &s, HWND hwnd) {
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end())
    return;
  for (HWND child : it->second.children)
    erase_tree(s, child);
  if (s.foreground == hwnd)
    s.foreground = 0;
  s.windows.erase(it);
}

// The reference is into the shared map, so use it only while holding the lock.
detail::Window &existing(detail::DesktopState &s, HWND hwnd) {
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end())
    throw std::invalid_argument("no simulated window " + std::to_string(hwnd));
  return it->second;
}

} // namespace

HWND create_window(WindowSpec spec) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  // An unknown parent throws here, before a handle is taken or anything is stored. A child takes
  // over the pid and tid it leaves at 0.
  if (spec.parent != 0) {
    const auto &parent = existing(s, spec.parent).spec;
    if (spec.pid == 0)
      spec.pid = parent.pid;
    if (spec.tid == 0)
      spec.tid = parent.tid;
  }
  // A thread id still missing becomes the process id: a top-level window with pid 40 and tid 0
  // gets tid 40.
  if (spec.tid == 0)
    spec.tid = spec.pid;
  // The counter is raised first and reset leaves it alone, so handles from before a reset are not
  // given out again.
  HWND hwnd = s.next_hwnd += 2;
  if (spec.parent != 0)
    existing(s, spec.parent).children.push_back(hwnd);
  else
    s.z_order.insert(s.z_order.begin(), hwnd);
  s.windows[hwnd].spec = std::move(spec);
  return hwnd;
}

void destroy_window(HWND hwnd) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(hwnd);
  if (it == s.windows.end())
    return;
  // Read before erase_tree removes the entry that holds it.
  HWND parent = it->second.spec.parent;
  erase_tree(s, hwnd);
  // The parent is still in the map, since destroying a parent also erases its children.
  auto &siblings = parent != 0 ? s.windows.at(parent).children : s.z_order;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), hwnd), siblings.end());
}

void update_window(HWND hwnd, const std::function<void(WindowSpec &)> &change) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto &w = existing(s, hwnd);
  // The change is made on a copy, so if it throws the window stays as it was. It runs with the
  // lock held.
  WindowSpec spec = w.spec;
  change(spec);
  spec.parent = w.spec.parent; // re-parenting is not modelled
  w.spec = std::move(spec);
}

void bring_to_front(HWND hwnd) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  // Only top-level windows are in z_order, so a child's handle throws just like an unknown one.
  // The foreground window is not changed.
  auto it = std::find(s.z_order.begin(), s.z_order.end(), hwnd);
  if (it == s.z_order.end())
    throw std::invalid_argument("not a simulated top-level window " + std::to_string(hwnd));
  s.z_order.erase(it);
  s.z_order.insert(s.z_order.begin(), hwnd);
}

void set_foreground(HWND hwnd) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  // The handle is not checked and the z-order stays as it is; destroying this window later sets
  // the foreground back to 0.
  s.foreground = hwnd;
}

void add_process(DWORD pid, std::string image_path, bool openable) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.processes[pid] = {std::move(image_path), openable};
}

void remove_process(DWORD pid) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.processes.erase(pid);
}

void set_current_pid(DWORD pid) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.current_pid = pid;
}

void set_thread_hung(DWORD tid, bool hung) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  // The first mention of a thread creates its entry, so no window of that thread is needed
  // beforehand.
  s.threads[tid].hung = hung;
  s.thread_changed.notify_all();
}

void set_reply_delay(DWORD tid, unsigned ms) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.threads[tid].reply_delay_ms = ms;
}

void set_sleep(std::function<void(unsigned)> sleep) { state().sleep.set(std::move(sleep)); }

void inject(Fault fault) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.faults.push_back(std::move(fault));
}

void clear_faults() {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.faults.clear();
}

unsigned calls(std::string_view name) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.calls.find(name);
  return it == s.calls.end() ? 0 : it->second;
}

unsigned open_handles() {
  auto &s = state();
  std::lock_guard lock(s.mu);
  return static_cast<unsigned>(s.handles.size());
}

void reset() {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.windows.clear();
  s.z_order.clear();
  s.foreground = 0;
  s.processes.clear();
  s.current_pid.reset();
  s.threads.clear();
  s.handles.clear();
  s.sleep.set(nullptr);
  s.faults.clear();
  s.calls.clear();
  s.message_boxes.clear();
  // The hung flags were cleared above, so anyone waiting on a thread must look again.
  s.thread_changed.notify_all();
}

std::vector<MessageBox> message_boxes() {
  auto &s = state();
  std::lock_guard lock(s.mu);
  return s.message_boxes;
}

} // namespace qbl::win::desktop
