#pragma once
// The writer window the tablet mirrors: its capture as JPEG frames sent only when they change,
// and the capture self-test.
#include "office/writerframes.h"
#include "platform/win/win.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qbl::windowgrab {

// The frames themselves are the writer frames the desktop insertion also binds.
using writerframes::_DEAD_TTL;
using writerframes::abandon_cache;
using writerframes::find_writer_window;
using writerframes::list_writer_windows;
using writerframes::mark_dead;
using writerframes::SCRATCH_MARK;
using writerframes::window_state;
using writerframes::WindowState;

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

// One frame of the writer window (prefer first), one at a time. Busy when the window does
// not answer in time; window query errors pass unchanged.
MirrorFrame frame_jpeg(int max_width = 1400, int quality = 72,
                       std::optional<std::string> since = std::nullopt,
                       std::optional<win::HWND> prefer = std::nullopt);
// A timed test capture of the best writer window.
CaptureProbe probe();
} // namespace qbl::windowgrab
