#pragma once
// Global hotkeys: RegisterHotKey on one "hotkeys" thread that also runs its message loop, the
// keyboard-hook library as the fall-back for taken combinations, one "hotkey-cb" thread per press.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbl::hotkeys {

inline constexpr unsigned MOD_ALT = 1, MOD_CONTROL = 2, MOD_SHIFT = 4, MOD_WIN = 8;
inline constexpr unsigned MOD_NOREPEAT = 0x4000;
inline constexpr unsigned VK_SPACE = 0x20;
inline constexpr unsigned WM_HOTKEY = 0x0312;
inline constexpr unsigned WM_QUIT = 0x12;
inline constexpr unsigned ERROR_HOTKEY_ALREADY_REGISTERED = 1409;

struct Binding {
  std::string name;     // display name; key of the status map
  unsigned mods;        // MOD_* bits, without MOD_NOREPEAT
  unsigned vk;          // virtual-key code
  std::string fallback; // the combination for the hook library; "" for none
  std::function<void()> callback;
};

using Statuses = std::map<std::string, std::string>;
using FallbackRegister = std::function<bool(const std::string &, const std::function<void()> &)>;

class HotkeyManager {
public:
  explicit HotkeyManager(FallbackRegister fallback_register = {});
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager &) = delete;
  HotkeyManager &operator=(const HotkeyManager &) = delete;
  // Registers on a new "hotkeys" thread, waits up to timeout s, then tries the fall-back for
  // taken combinations; a copy of the statuses.
  Statuses start(const std::vector<Binding> &bindings, double timeout = 5.0);
  // Ends the message loop (which unregisters everything) and waits up to timeout s.
  void stop(double timeout = 2.0);
  Statuses results() const;

private:
  void _run();
  void set_status(const std::string &name, const std::string &status);

  FallbackRegister _fallback_register;
  std::thread _thread;
  std::atomic<unsigned> _tid{0};
  mutable std::mutex mu_; // guards results_, ready and ended
  std::condition_variable cv_;
  bool _ready = false;
  bool ended_ = false;
  std::map<int, Binding> _bindings; // hotkey thread only
  std::vector<Binding> _pending;
  Statuses results_;
};

// The process's one manager: made and started by the first call; later calls return its
// statuses and register nothing.
Statuses register_(const std::vector<Binding> &bindings);
// The hook library's registration; false (after a warning) when it fails.
bool _keyboard_fallback(const std::string &combo, const std::function<void()> &callback);

} // namespace qbl::hotkeys
