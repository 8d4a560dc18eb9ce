#pragma once
// The control side of the simulated desktop: tests (and the program on Linux) set the scene
// here that the calls of win.h then report. One process-wide state under one lock.
#include "platform/win/win.h"

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::win::desktop {

struct WindowSpec {
  HWND parent = 0; // 0 for a top-level window
  std::string cls{};
  std::string title{};
  DWORD pid = 0; // 0 for a child: the parent's
  DWORD tid = 0; // 0: the parent's, or the process's one UI thread (the pid)
  bool visible = true;
  RECT rect{};
  bool minimized = false;
  LONG style = 0;
  LONG exstyle = 0;
};

// A new window: a top-level one goes to the front of the Z order, a child after its siblings.
HWND create_window(WindowSpec spec);
// Removes the window and its descendants; calls on them then fail as on Windows.
void destroy_window(HWND hwnd);
// Changes a live window in place.
void update_window(HWND hwnd, const std::function<void(WindowSpec &)> &change);
// Moves a top-level window to the front of the Z order.
void bring_to_front(HWND hwnd);
// The window GetForegroundWindow reports (0 for none); not moved in the Z order.
void set_foreground(HWND hwnd);

// A process with its full image path; a process that refuses OpenProcess when !openable.
void add_process(DWORD pid, std::string image_path, bool openable = true);
void remove_process(DWORD pid);
// The id GetCurrentProcessId reports (the real one until set).
void set_current_pid(DWORD pid);

// A thread the system treats as hung: IsHungAppWindow true, SendMessageTimeoutW refused.
void set_thread_hung(DWORD tid, bool hung);
// A busy thread that answers messages after ms milliseconds.
void set_reply_delay(DWORD tid, unsigned ms);
// How the stand-in waits (SendMessageTimeoutW); tests record instead of sleeping.
void set_sleep(std::function<void(unsigned ms)> sleep);

// Failure injection. A fault matches a call by name and, when target is not 0, by the window
// handle or process id the call is about. `before` runs first (a window destroyed between two
// calls, say); then, when fail is set, the call fails: with `raise` when given, else the way the
// call fails on Windows (error number winerror). times < 0 means every matching call.
struct Fault {
  std::string call{};
  std::uintptr_t target = 0;
  DWORD winerror = ERROR_ACCESS_DENIED;
  std::exception_ptr raise{};
  std::function<void()> before{};
  bool fail = true;
  int times = -1;
};
void inject(Fault fault);
void clear_faults();

// How often a call of that name was made since the last reset.
unsigned calls(std::string_view name);
// Kernel handles currently open (OpenProcess not yet closed).
unsigned open_handles();

// A message box as it was shown, in the order shown.
struct MessageBox {
  HWND owner = 0;
  std::string text{};
  std::string caption{};
  UINT type = 0;
  bool operator==(const MessageBox &) const = default;
};
std::vector<MessageBox> message_boxes();

// Back to an empty desktop: no windows, processes, faults, counters, message boxes; real sleep
// and pid.
void reset();

} // namespace qbl::win::desktop
