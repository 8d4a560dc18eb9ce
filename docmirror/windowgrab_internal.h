#pragma once
// The capture steps of windowgrab, for its tests.
#include "docmirror/windowgrab.h"
#include "platform/win/screen.h"

#include <cstdint>
#include <utility>

namespace qbl::windowgrab {

// The clock of the frames' dead marks, for tests.
using writerframes::_set_clock;

inline constexpr std::uint32_t PW_RENDERFULLCONTENT = 2;
// No real window is larger; a bogus rectangle never reaches an allocation.
inline constexpr int MAX_CAPTURE_SIDE = 16384;
inline constexpr long long MAX_CAPTURE_PIXELS = 1ll << 26;
// How long a capture waits for the window to paint before it answers Busy.
inline constexpr double CAPTURE_WAIT = 5.0;

// 8-bit RGB, top row first.
using Image = win::screen::Image;

std::optional<Image> _print_window(win::HWND hwnd, int width, int height);
bool _looks_black(const Image &img);
std::pair<std::optional<Image>, std::optional<WindowState>>
grab(std::optional<win::HWND> hwnd = std::nullopt, std::optional<win::HWND> prefer = std::nullopt);
std::string _frame_hash(const Image &img);
// The height of an image scaled to max_width: rounded half to even, at least 1.
int _scaled_height(int width, int height, int max_width);
// Tests shorten the wait for a window that does not paint (seconds; < 0 restores it).
void _set_capture_wait(double seconds);

} // namespace qbl::windowgrab
