#pragma once
// The global keyboard-hook library: hotkeys by combination text ("ctrl+alt+space"). The
// control side makes the library absent and plays key presses.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::kbhook {

// Adds a global hotkey; throws errors::Error when the library is absent or the text unknown.
void add_hotkey(std::string_view combo, std::function<void()> callback);

// Control side.
void set_available(bool available);
// Calls the callbacks of the combination on the calling thread; the number called.
int press(std::string_view combo);
std::vector<std::string> combos();
void reset();

} // namespace qbl::kbhook
