#pragma once
// The control side of the GDI stand-in: tests set faults and the display format here and read
// back which calls were made and which objects are still alive. One process-wide state.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::gdi::control {

// A fault matches calls by name: after `skip` matching calls, the next `times` (every one when
// negative) fail: with `raise` when given, else as GDI fails (a Win32Error, a DcError for
// FillSolidRect, a null handle or 0 for the metafile calls).
struct Fault {
  std::string call;
  int skip = 0;
  int times = 1;
  std::exception_ptr raise = nullptr;
};
void inject(Fault fault);
// The next n plays draw nothing, as GDI now and then does.
void blank_plays(int n);
// What a window shows when asked to paint itself (PrintWindow), in pixels of the window.
// Colours are 0xRRGGBB.
struct PaintFill {
  int x = 0, y = 0, width = 0, height = 0;
  std::uint32_t rgb = 0;
};
// Text on a baseline in the CJK face; with a cell > 0 every character takes that advance.
struct PaintText {
  double x = 0, baseline = 0, size_px = 12, cell = 0;
  std::uint32_t rgb = 0;
  std::string utf8;
};
// What a picture may cover; none when empty.
struct PaintClip {
  int x = 0, y = 0, width = 0, height = 0;
};
// An encoded picture (PNG, JPEG, BMP) stretched onto the box, shown only inside the clip.
struct PaintPicture {
  int x = 0, y = 0, width = 0, height = 0;
  std::shared_ptr<const std::string> bytes;
  PaintClip clip = {};
};
struct WindowPaint {
  std::vector<PaintFill> fills; // drawn first, in order
  std::vector<PaintPicture> pictures;
  std::vector<PaintText> texts;
  std::vector<PaintPicture> front; // over the text
  std::vector<PaintFill> overlays; // drawn last (the caret)
};
// The paint of a window at its size; nullopt when the window is none of the painter's.
using Painter =
    std::function<std::optional<WindowPaint>(std::uintptr_t hwnd, int width, int height)>;
// Adds a program's window painter; painters stay for the process (reset keeps them).
void add_painter(Painter painter);
// The next n PrintWindow calls succeed but paint nothing, as a window drawn by the graphics
// card or a minimised one does: the bitmap stays black.
void blank_prints(int n);

// Bits a pixel of the display, which compatible bitmaps take (32 by default).
void set_display_bits(int bits);

// Names of the calls made since the last reset, in order.
std::vector<std::string> calls();
// DCs, bitmaps and metafile handles not yet given back.
unsigned live_objects();

// No faults, no records, no objects, a 32-bit display.
void reset();

} // namespace qbl::gdi::control
