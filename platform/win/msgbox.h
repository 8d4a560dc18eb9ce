#pragma once
// Message boxes. Nobody sits in front of the simulated desktop, so a box is recorded (see
// desktop::message_boxes), written to the log and to standard error, and answered with OK.
#include <string_view>

#include "platform/win/win.h"

namespace qbl::win {

inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_TOPMOST = 0x40000;
inline constexpr int IDOK = 1;

// Shows a box and returns the button the user pressed (IDOK); 0 when the call fails.
int MessageBoxW(HWND owner, std::string_view text, std::string_view caption, UINT type);

} // namespace qbl::win
