/*
 * Holds the virtual screen as a position plus an RGB image, together with the process's DPI
 * awareness, under one lock. Metrics and grabs read the same image, so the reported size matches
 * the pixels that can be copied.
 */
#include "platform/win/screen.h"

#include <mutex>

#include "support/errors.h"

namespace qbl::win {
namespace {

struct ScreenState {
  std::mutex mu;
  int left = 0, top = 0;
  screen::Image image{1920, 1080, std::vector<std::uint8_t>(1920 * 1080 * 3, 0x80)};
  bool fail_grab = false;
  int awareness = 0;
};

ScreenState &ss() {
  // Never freed, so threads still running at exit can go on using the state and its mutex.
  static auto *s = new ScreenState;
  return *s;
}

} // namespace

int screen::virtual_metric(int index) {
  auto &s = ss();
  std::lock_guard lk(s.mu);
  switch (index) {
  case SM_XVIRTUALSCREEN:
    return s.left;
  case SM_YVIRTUALSCREEN:
    return s.top;
  case SM_CXVIRTUALSCREEN:
    return s.image.width;
  case SM_CYVIRTUALSCREEN:
    return s.image.height;
  default:
    return 0;
  }
}

long SetProcessDpiAwareness(int value) {
  std::lock_guard lk(ss().mu);
  // The first nonzero declaration wins. Passing 0 leaves the process undeclared, so a later call
  // can still succeed.
  if (ss().awareness)
    return static_cast<long>(0x80070005); // E_ACCESSDENIED: already declared
  ss().awareness = value;
  return 0;
}

bool SetProcessDPIAware() {
  std::lock_guard lk(ss().mu);
  // An earlier declaration is kept, and the call still returns true.
  if (!ss().awareness)
    ss().awareness = 1;
  return true;
}

namespace screen {

void set(int left, int top, Image image) {
  std::lock_guard lk(ss().mu);
  ss().left = left;
  ss().top = top;
  ss().image = std::move(image);
}

Image grab(int left, int top, int right, int bottom) {
  auto &s = ss();
  std::lock_guard lk(s.mu);
  // The armed fault is used up here, before the box is checked.
  if (s.fail_grab) {
    s.fail_grab = false;
    throw errors::Win32Error(ERROR_ACCESS_DENIED, "BitBlt", "screen grab failed");
  }
  // Equal edges pass and give an image with no pixels; only a reversed box throws.
  if (right < left || bottom < top)
    throw errors::Win32Error(ERROR_INVALID_PARAMETER, "BitBlt", "empty grab box");
  Image out{right - left, bottom - top, {}};
  // The zero fill is what makes pixels outside the virtual screen black, since the loop skips
  // them.
  out.rgb.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      // Turns screen coordinates into image ones: with the virtual screen starting at -1920, a
      // grab from -1900 starts at image column 20.
      int sx = left + x - s.left, sy = top + y - s.top;
      if (sx < 0 || sy < 0 || sx >= s.image.width || sy >= s.image.height)
        continue;
      for (int c = 0; c < 3; ++c)
        out.rgb[(static_cast<size_t>(y) * out.width + x) * 3 + c] =
            s.image.rgb[(static_cast<size_t>(sy) * s.image.width + sx) * 3 + c];
    }
  return out;
}

void fail_next_grab() {
  std::lock_guard lk(ss().mu);
  ss().fail_grab = true;
}

int dpi_awareness() {
  std::lock_guard lk(ss().mu);
  return ss().awareness;
}

void set_dpi_awareness(int awareness) {
  std::lock_guard lk(ss().mu);
  ss().awareness = awareness;
}

} // namespace screen
} // namespace qbl::win
