#pragma once
// Global hotkeys and thread message queues: RegisterHotKey sends WM_HOTKEY to the queue of the
// registering thread. The control side plays the other programs and the keyboard.
#include <cstdint>

#include "platform/win/win.h"

namespace qbl::win {

inline constexpr UINT MOD_ALT = 1, MOD_CONTROL = 2, MOD_SHIFT = 4, MOD_WIN = 8;
inline constexpr UINT MOD_NOREPEAT = 0x4000;
inline constexpr UINT WM_QUIT = 0x12;
inline constexpr UINT WM_HOTKEY = 0x0312;
inline constexpr DWORD ERROR_HOTKEY_ALREADY_REGISTERED = 1409;

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

DWORD GetCurrentThreadId();
// False with last error 1409 when the combination is taken (by another program or another id).
bool RegisterHotKey(HWND hwnd, int id, UINT mods, UINT vk);
bool UnregisterHotKey(HWND hwnd, int id);
// Blocks for the next message of the calling thread: 0 for WM_QUIT, -1 on error, else 1.
int GetMessageW(MSG *msg, HWND hwnd, UINT min, UINT max);
// False (error 1444) when that thread has no message queue yet.
bool PostThreadMessageW(DWORD tid, UINT msg, WPARAM wparam, LPARAM lparam);

namespace hotkey {
// Another program holds the combination (mods without MOD_NOREPEAT).
void hold_elsewhere(UINT mods, UINT vk);
// The next RegisterHotKey fails with this error.
void fail_next_register(DWORD error);
// The next GetMessageW of any thread returns -1.
void fail_next_get_message();
// The user presses the combination; an auto-repeat press reaches only registrations made
// without MOD_NOREPEAT. True when a WM_HOTKEY was posted.
bool press(UINT mods, UINT vk, bool repeat = false);
// Number of combinations registered through RegisterHotKey now.
int registered_count();
// Forgets every registration, hold and fault (queues stay).
void reset();
} // namespace hotkey

} // namespace qbl::win
