#pragma once
// Private to platform/win: the one simulated desktop of the process. Each part of the window
// system (windows, processes, and later the clipboard, named objects, registry...) keeps its
// data here under the one lock, and reset() clears all of it.
#include "platform/win/desktop.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "support/clock.h"

namespace qbl::win::detail {

struct Window {
  desktop::WindowSpec spec;
  std::vector<HWND> children; // child order: the order EnumChildWindows reports
};

struct Process {
  std::string image;
  bool openable = true;
};

struct Thread {
  bool hung = false;
  unsigned reply_delay_ms = 0;
};

struct DesktopState {
  std::mutex mu;
  std::condition_variable thread_changed; // a hung thread came back, or the desktop reset
  HWND next_hwnd = 0x10010;
  std::map<HWND, Window> windows;
  std::vector<HWND> z_order; // top-level windows, front first
  HWND foreground = 0;
  std::map<DWORD, Process> processes;
  std::optional<DWORD> current_pid;
  std::map<DWORD, Thread> threads;
  std::uintptr_t next_handle = 0x400;
  std::map<std::uintptr_t, std::string> handles; // open process handle -> image path
  clock::SleepSeam sleep;
  std::vector<desktop::Fault> faults;
  std::map<std::string, unsigned, std::less<>> calls;
  std::vector<desktop::MessageBox> message_boxes;
};

DesktopState &state();

// Every simulated call starts here, without the lock held: counts the call and applies a
// matching fault. Rethrows the fault's error; true means "fail the Windows way".
bool enter(std::string_view call, std::uintptr_t target);
// The Win32Error a failing call raises; sets the thread's last error too.
[[noreturn]] void raise_win32(std::string_view call, DWORD winerror);
void set_last_error(DWORD winerror);

} // namespace qbl::win::detail
