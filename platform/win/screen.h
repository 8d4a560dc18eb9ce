#pragma once
// Screen metrics, DPI awareness and the screen's pixels. Tests set the virtual screen (its
// rectangle and an RGB image of it); a grab reads a rectangle of it.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/win.h"

namespace qbl::win {

inline constexpr int SM_XVIRTUALSCREEN = 76, SM_YVIRTUALSCREEN = 77;
inline constexpr int SM_CXVIRTUALSCREEN = 78, SM_CYVIRTUALSCREEN = 79;

// shcore: per-monitor awareness; 0 (S_OK) or E_ACCESSDENIED when already declared.
long SetProcessDpiAwareness(int value);
// user32: system awareness.
bool SetProcessDPIAware();

namespace screen {

// GetSystemMetrics for SM_XVIRTUALSCREEN .. SM_CYVIRTUALSCREEN: the virtual screen's rectangle.
int virtual_metric(int index);

// Three bytes per pixel, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// The virtual screen: its top-left corner in screen pixels and what it shows.
void set(int left, int top, Image image);
// The pixels of left..right, top..bottom (right and bottom exclusive) across all monitors;
// outside the virtual screen black. Throws errors::Win32Error when a fault is armed.
Image grab(int left, int top, int right, int bottom);
void fail_next_grab();
// 0 unaware, 1 system, 2 per-monitor.
int dpi_awareness();
// Control side: the process's awareness as if freshly started with this one (0: undeclared).
void set_dpi_awareness(int awareness);

} // namespace screen
} // namespace qbl::win
