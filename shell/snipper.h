#pragma once
// The full-screen snip tool, run as a process of its own (--snip): the user drags a box over
// all screens and it lands on the clipboard as CF_DIB. The exit status is the whole answer.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/win/screen.h"

namespace qbl::snipper {

inline constexpr const char *TRANSP = "#ff00ff";
inline constexpr const char *CROSS = "#79d2ff";
inline constexpr const char *LINE = "#1f8fff";
inline constexpr const char *HANDLE = "#ffffff";
inline constexpr int _CLIP_RETRIES = 8;
inline constexpr double _CLIP_RETRY_DELAY = 0.05;
inline constexpr const char *HINT = "拖拽框选公式\u3000·\u3000Esc / 右键 取消";

// SnipExitCode
enum SnipExitCode : int { SNIP_OK = 0, SNIP_CANCELLED = 2, SNIP_CLIPBOARD_FAILED = 3 };

// One drawing item of the overlay, in canvas coordinates.
struct Item {
  enum Kind { Line, Rect, Text } kind;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0; // Text: the centre in x1, y1
  std::string fill, outline;             // "" for none; Line and Text colour in fill
  int width = 0;
  std::string text, font;
  int size = 0;
  std::string tag;
  bool operator==(const Item &) const = default;
};

// The four cross-hair lines around a canvas point.
std::vector<Item> cross_items(double cx, double cy);
// The twelve selection items for two screen corners, in any order, on a virtual screen whose
// top-left corner is (vx, vy).
std::vector<Item> selection_items(double sx1, double sy1, double sx2, double sy2, int vx, int vy);
// The CF_DIB bytes of an RGB image: a BMP file without its 14-byte file header.
std::string dib_of(const win::screen::Image &img);
// Puts the image on the clipboard as CF_DIB, retrying a busy clipboard; throws
// errors::Win32Error when it cannot.
void _to_clipboard(const win::screen::Image &img);
void _set_dpi_aware();

// What the tool runs on; the defaults are the real ones.
struct Seams {
  std::function<void(int)> exit;     // ends the process with a status
  std::function<void(double)> sleep; // the waits of the finish and the clipboard retries
  int timeout_ms = 60000;            // automatic cancel after set-up
  std::string script;                // Tcl run once the overlay is up (tests drive it)
};

// Sets up the overlay and runs its event loop; every path ends the process through
// seams.exit. An event loop that ends without one of the tool's exits ends with 2.
void main(const Seams &seams = {});

} // namespace qbl::snipper
