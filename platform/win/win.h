#pragma once
// The Windows API calls the program makes, served by the simulated desktop of this process.
// Names, arguments and failure behaviour follow the real calls: a failing call on a window
// raises errors::Win32Error; calls that report failure by their return value do so here too.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qbl::win {

using HWND = std::uintptr_t; // 0 means no window
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

struct RECT {
  LONG left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const RECT &) const = default;
};

inline constexpr UINT SW_HIDE = 0;
inline constexpr UINT SW_SHOWNORMAL = 1;
inline constexpr UINT SW_SHOWMINIMIZED = 2;
inline constexpr UINT SW_RESTORE = 9;
struct WINDOWPLACEMENT {
  UINT showCmd = SW_SHOWNORMAL;
  RECT rcNormalPosition;
};

inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr LONG WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr LONG WS_EX_APPWINDOW = 0x00040000;
inline constexpr UINT GA_PARENT = 1, GA_ROOT = 2, GA_ROOTOWNER = 3;
inline constexpr UINT SMTO_ABORTIFHUNG = 0x0002;
inline constexpr UINT WM_NULL = 0;
inline constexpr UINT WM_PRINT = 0x0317;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

// Windows error numbers the stand-in reports.
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

// Owner of a kernel handle; closing happens when it goes (CloseHandle).
class Handle {
public:
  Handle() = default;
  explicit Handle(std::uintptr_t value) : value_(value) {}
  Handle(Handle &&other) noexcept : value_(other.release()) {}
  Handle &operator=(Handle &&other) noexcept;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle();
  explicit operator bool() const { return value_ != 0; }
  std::uintptr_t get() const { return value_; }
  std::uintptr_t release() {
    auto v = value_;
    value_ = 0;
    return v;
  }

private:
  std::uintptr_t value_ = 0;
};

// Windows and their properties.
bool IsWindow(HWND hwnd);
bool IsWindowVisible(HWND hwnd); // the window and all its ancestors are shown
bool IsIconic(HWND hwnd);
std::string GetClassName(HWND hwnd);
std::string GetWindowText(HWND hwnd);
// The owning thread id; the process id goes to *pid when given.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD *pid);
RECT GetWindowRect(HWND hwnd);
WINDOWPLACEMENT GetWindowPlacement(HWND hwnd);
LONG GetWindowLong(HWND hwnd, int index);
HWND GetAncestor(HWND hwnd, UINT flags); // 0 for a top-level window's parent
HWND GetForegroundWindow();
// The first top-level window, front to back, of that class and title; an absent one matches
// any. 0 when there is none.
HWND FindWindowW(const std::optional<std::string> &cls, const std::optional<std::string> &title);
// SW_HIDE hides the window, SW_SHOWMINIMIZED minimises it, the other commands show it (SW_RESTORE
// out of the minimised state too). Whether it was visible before; false for no window.
bool ShowWindow(HWND hwnd, UINT cmd);

// Top-level windows front to back; the callback returns false to stop.
void EnumWindows(const std::function<bool(HWND)> &callback);
// Every descendant, depth first in child order; the callback returns false to stop.
void EnumChildWindows(HWND parent, const std::function<bool(HWND)> &callback);

// Responsiveness of a window's thread.
bool IsHungAppWindow(HWND hwnd);
// Nonzero when the thread answered within timeout_ms; 0 when it timed out or is hung
// (with SMTO_ABORTIFHUNG). Blocks for as long as the thread takes, up to timeout_ms.
std::uintptr_t SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT flags,
                                   UINT timeout_ms, std::uintptr_t *result);

// Waits for the window's thread to handle the message, as long as that takes: a hung thread
// holds the caller until it answers again. 0 when the window does not exist.
std::uintptr_t SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

// Processes.
DWORD GetCurrentProcessId();
// A null handle when the process does not exist or refuses the access.
Handle OpenProcess(DWORD access, bool inherit, DWORD pid);
// Nonzero on success: path gets the image path, size its length in UTF-16 units. On entry
// size is the buffer's capacity in UTF-16 units, the terminating null included.
int QueryFullProcessImageNameW(const Handle &process, DWORD flags, std::string &path, DWORD &size);
// The error number of the last failing call on this thread.
DWORD GetLastError();

} // namespace qbl::win
