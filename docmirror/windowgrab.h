#pragma once
// The writer window the tablet mirrors: candidate writer frames best first, the one to use,
// windows COM could not reach kept out for a while, and a window's place on screen; its
// capture as JPEG frames sent only when they change, and the capture self-test.
#include "platform/win/win.h"
#include "support/clock.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qbl::windowgrab {

inline constexpr double _DEAD_TTL = 30.0;
inline constexpr const char *SCRATCH_MARK = "qblsuite_scratch";

struct WindowState {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool minimized = false;
  std::string title;
};

// One capture of the writer window. Fields a given outcome leaves out are empty.
struct MirrorFrame {
  bool ok = false;
  std::optional<bool> changed;
  std::optional<std::string> hash;
  std::optional<WindowState> state;
  std::optional<std::string> error;
  std::shared_ptr<const std::string> data; // the JPEG when changed
  std::optional<int> shot_width, shot_height;
};

// The capture self-test; with no writer window only ok and reason are set.
struct CaptureProbe {
  bool ok = false;
  std::optional<win::HWND> hwnd;
  std::optional<WindowState> state;
  std::optional<long> grab_ms;
  std::string reason;
};

// Candidate writer frames, document windows first, each group front to back.
std::vector<win::HWND> list_writer_windows();
// The frame to work on: prefer when it is a candidate, else the best one; nullopt for none.
std::optional<win::HWND> find_writer_window(std::optional<win::HWND> prefer = std::nullopt);
// Keeps the window out of the candidates for _DEAD_TTL seconds.
void mark_dead(win::HWND hwnd);
// Placement, rectangle and title; a failing window query raises errors::Win32Error.
WindowState window_state(win::HWND hwnd);
// One frame of the writer window (prefer first), one at a time. Busy when the window does
// not answer in time; window query errors pass unchanged.
MirrorFrame frame_jpeg(int max_width = 1400, int quality = 72,
                       std::optional<std::string> since = std::nullopt,
                       std::optional<win::HWND> prefer = std::nullopt);
// A timed test capture of the best writer window.
CaptureProbe probe();
// Reset callback: empties the blacklist.
void abandon_cache();
// The clock of the blacklist (tests pass a fake one; nullptr restores the real one).
void _set_clock(clock::Clock *clock);

} // namespace qbl::windowgrab
