#pragma once
// Focus and synthetic keyboard input: SetForegroundWindow and keybd_event as the program calls
// them, and a control side that records every key event and lets a simulated program react to
// the keys that reach its window.
#include "platform/win/win.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace qbl::win {

inline constexpr std::uint8_t VK_CONTROL = 0x11;
inline constexpr std::uint8_t VK_V = 0x56;
inline constexpr DWORD KEYEVENTF_KEYUP = 0x0002;

// Brings a top-level window to the foreground; false (and no change) when the system refuses.
bool SetForegroundWindow(HWND hwnd);
// Injects one key event into the input stream; it goes to the foreground window.
void keybd_event(std::uint8_t vk, std::uint8_t scan, DWORD flags, std::uintptr_t extra);

namespace input {

struct KeyEvent {
  std::uint8_t vk = 0;
  std::uint8_t scan = 0;
  DWORD flags = 0;
  std::uintptr_t extra = 0;
  HWND target = 0; // the foreground window when the event was sent
  bool operator==(const KeyEvent &) const = default;
};

// Every key event since the last reset, in order.
std::vector<KeyEvent> recorded();
// While set, SetForegroundWindow fails and leaves the foreground as it is.
void refuse_foreground(bool refuse);
// Called after each key event (outside the input lock); returns an id for remove_listener.
int add_listener(std::function<void(const KeyEvent &)> listener);
void remove_listener(int id);
// No events, no refusal, no listeners.
void reset();

} // namespace input
} // namespace qbl::win
