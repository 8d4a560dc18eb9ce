#pragma once
// The writer frames a user may mean: candidate writer windows best first, the one to use,
// windows COM could not reach kept out for a while, and a window's place on screen. The
// desktop insertion binds one of them and the tablet mirror captures one.
#include "platform/win/win.h"
#include "support/clock.h"

#include <optional>
#include <string>
#include <vector>

namespace qbl::writerframes {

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

// Candidate writer frames, document windows first, each group front to back.
std::vector<win::HWND> list_writer_windows();
// The frame to work on: prefer when it is a candidate, else the best one; nullopt for none.
std::optional<win::HWND> find_writer_window(std::optional<win::HWND> prefer = std::nullopt);
// Keeps the window out of the candidates for _DEAD_TTL seconds, or until its title changes.
void mark_dead(win::HWND hwnd);
// Placement, rectangle and title; a failing window query raises errors::Win32Error.
WindowState window_state(win::HWND hwnd);
// What a writer's frame on screen says where a document would be, as a writer tells why it did
// not open a file; empty when none says anything. Windows COM could not reach are asked too.
std::string writer_notice();
// Reset callback: empties the blacklist.
void abandon_cache();
// The clock of the blacklist (tests pass a fake one; nullptr restores the real one).
void _set_clock(clock::Clock *clock);

} // namespace qbl::writerframes
