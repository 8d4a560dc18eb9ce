/*
 * Registers system-wide hotkeys and runs a binding's callback when its keys are pressed. start()
 * hands the bindings to a thread that registers them and then reads messages, because Windows
 * posts a hotkey's message to the queue of the thread that registered it. The caller waits for
 * that thread's ready flag, then deals with the bindings marked "busy", through the fall-back
 * where one is given. Statuses and the ready and ended flags pass between the threads under mu_.
 */
#include "shell/hotkeys.h"

#include "foundation/logsetup.h"
#include "platform/kbhook/kbhook.h"
#include "platform/win/hotkey.h"
#include "support/thread.h"

namespace qbl::hotkeys {
namespace {

const logsetup::Logger &log() { return logsetup::get("qbl.hotkeys"); }

// Runs on the press's own thread; an exception from the callback is logged and goes no further.
void _fire(const Binding &b) {
  try {
    b.callback();
  } catch (...) {
    log().exception(logsetup::Level::WARNING, std::current_exception(), "热键 %s 的处理出错",
                    b.name.c_str());
  }
}

std::mutex state_mu;
// Kept until the process ends; its thread is a daemon that never holds up the exit.
HotkeyManager *&_state_manager() {
  static HotkeyManager *manager = nullptr;
  return manager;
}

} // namespace

bool _keyboard_fallback(const std::string &combo, const std::function<void()> &callback) {
  try {
    kbhook::add_hotkey(combo, callback);
    return true;
  } catch (...) {
    log().exception(logsetup::Level::WARNING, std::current_exception(), "旧方式注册热键 %s 也失败",
                    combo.c_str());
    return false;
  }
}

HotkeyManager::HotkeyManager(FallbackRegister fallback_register)
    : _fallback_register(fallback_register ? std::move(fallback_register)
                                           : FallbackRegister(_keyboard_fallback)) {}

HotkeyManager::~HotkeyManager() {
  // The thread lives as long as the process in the program; a manager that goes away
  // (tests) lets its thread go rather than block on a loop that may never end.
  if (_thread.joinable())
    _thread.detach();
}

void HotkeyManager::set_status(const std::string &name, const std::string &status) {
  std::lock_guard lk(mu_);
  results_[name] = status;
}

Statuses HotkeyManager::results() const {
  std::lock_guard lk(mu_);
  return results_;
}

Statuses HotkeyManager::start(const std::vector<Binding> &bindings, double timeout) {
  _pending = bindings;
  _thread = std::thread([this] {
    thread::set_current_name("hotkeys");
    thread::run_guarded([this] { _run(); });
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  });
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return _ready; })) {
      lk.unlock();
      log().warning("热键线程 %.0f 秒内没准备好", timeout);
    }
  }
  for (const auto &b : _pending) {
    // results() returns a copy, so a binding the thread has not reached after a time-out reads as
    // "" here and gets no fall-back.
    if (results()[b.name] != "busy")
      continue;
    if (!b.fallback.empty() && _fallback_register(b.fallback, b.callback)) {
      set_status(b.name, "fallback");
      log().warning("热键 %s 已被其他程序占用，退回旧方式（长时间后台可能失效）", b.name.c_str());
    } else {
      set_status(b.name, "failed");
      log().warning("热键 %s 已被其他程序占用，且旧方式也没注册上", b.name.c_str());
    }
  }
  return results();
}

void HotkeyManager::_run() {
  _tid = win::GetCurrentThreadId();
  for (size_t i = 0; i < _pending.size(); ++i) {
    const auto &b = _pending[i];
    // The id is the index plus one, so the third binding has id 3; WM_HOTKEY brings it back in
    // wParam.
    int id = static_cast<int>(i + 1);
    if (win::RegisterHotKey(0, id, b.mods | MOD_NOREPEAT, b.vk)) {
      _bindings[id] = b;
      set_status(b.name, "registered");
      log().info("全局热键 %s 已注册（RegisterHotKey）", b.name.c_str());
      continue;
    }
    // Read before the status and log calls below, which could change the last error.
    auto err = win::GetLastError();
    set_status(b.name, err == ERROR_HOTKEY_ALREADY_REGISTERED ? "busy" : "failed");
    if (err != ERROR_HOTKEY_ALREADY_REGISTERED)
      log().warning("热键 %s 注册失败（错误 %d）", b.name.c_str(), static_cast<int>(err));
  }
  {
    std::lock_guard lk(mu_);
    // Ready means that each binding has been tried, not that it was registered.
    _ready = true;
    cv_.notify_all();
  }
  // A hotkey can be unregistered only from the thread that registered it, so this runs here and
  // not in stop().
  auto cleanup = [this] {
    for (const auto &[id, b] : _bindings)
      win::UnregisterHotKey(0, id);
    _bindings.clear();
  };
  try {
    win::MSG msg;
    for (;;) {
      int got = win::GetMessageW(&msg, 0, 0, 0);
      if (got == 0 || got == -1)
        break;
      if (msg.message != WM_HOTKEY)
        continue;
      auto it = _bindings.find(static_cast<int>(msg.wParam));
      if (it == _bindings.end())
        continue;
      // A separate thread keeps a slow callback from holding up the loop, and the copied binding
      // outlives the clearing of _bindings.
      thread::spawn_daemon("hotkey-cb", [b = it->second] { _fire(b); });
    }
  } catch (...) {
    cleanup();
    throw;
  }
  cleanup();
}

void HotkeyManager::stop(double timeout) {
  if (auto tid = _tid.load())
    win::PostThreadMessageW(tid, WM_QUIT, 0, 0);
  if (!_thread.joinable())
    return;
  std::unique_lock lk(mu_);
  // After a time-out the thread stays joinable, and the destructor detaches it.
  if (cv_.wait_for(lk, std::chrono::duration<double>(timeout), [&] { return ended_; })) {
    lk.unlock();
    _thread.join();
  }
}

Statuses register_(const std::vector<Binding> &bindings) {
  std::unique_lock lk(state_mu);
  auto &manager = _state_manager();
  if (manager)
    return manager->results();
  manager = new HotkeyManager();
  // start() can wait for seconds, so the lock goes first; a call in the meantime gets the statuses
  // gathered so far.
  lk.unlock();
  return manager->start(bindings);
}

} // namespace qbl::hotkeys
