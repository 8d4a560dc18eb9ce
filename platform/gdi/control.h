#pragma once
// The control side of the GDI stand-in: tests set faults and the display format here and read
// back which calls were made and which objects are still alive. One process-wide state.
#include <exception>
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
// Bits a pixel of the display, which compatible bitmaps take (32 by default).
void set_display_bits(int bits);

// Names of the calls made since the last reset, in order.
std::vector<std::string> calls();
// DCs, bitmaps and metafile handles not yet given back.
unsigned live_objects();

// No faults, no records, no objects, a 32-bit display.
void reset();

} // namespace qbl::gdi::control
