#include "shell/tray.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "foundation/logsetup.h"
#include "platform/tray/traysim.h"
#include "shell/tray_event.h"
#include "support/thread.h"

namespace qbl::tray {
namespace {

const logsetup::Logger &log() { return logsetup::get("qbl.tray"); }

constexpr double HIDE_DELAY = 0.05;
constexpr win::DWORD WATCH_PERIOD_MS = 1000;

std::shared_ptr<Window> _window;
std::shared_ptr<traysim::Icon> _icon;
std::mutex _icon_mu; // makes the take-and-clear of _icon one step
std::atomic<bool> _quitting{false};
std::atomic_flag _notified;
std::mutex _lock;

std::mutex timer_mu;
std::function<void(double, std::function<void()>)> timer_seam;

std::shared_ptr<traysim::Icon> current_icon() {
  std::lock_guard lk(_icon_mu);
  return _icon;
}

void later(std::function<void()> fn) {
  std::function<void(double, std::function<void()>)> timer;
  {
    std::lock_guard lk(timer_mu);
    timer = timer_seam;
  }
  if (timer)
    return timer(HIDE_DELAY, std::move(fn));
  thread::spawn_daemon("tray-hide", [fn = std::move(fn)] {
    std::this_thread::sleep_for(std::chrono::duration<double>(HIDE_DELAY));
    fn();
  });
}

void _wait_show_signal() {
  using namespace detail;
  auto handle = CreateEventW(nullptr, false, false, SHOW_EVENT_NAME);
  if (!handle) {
    log().warning("创建显示信号失败（再次双击快捷方式将不能唤出窗口）");
    return;
  }
  // The handle stays open for the life of the process: it is what a second launch finds.
  while (!_quitting) {
    auto got = WaitForSingleObject(handle, WATCH_PERIOD_MS);
    if (got == WAIT_OBJECT_0) {
      log().info("收到显示信号，唤出窗口");
      show();
    } else if (got == WAIT_FAILED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(WATCH_PERIOD_MS));
    }
  }
}

} // namespace

bool start(std::shared_ptr<Window> window, const std::string &icon_path,
           const std::string &app_name, std::function<void()> on_quit) {
  _window = std::move(window);
  try {
    auto image = traysim::open_image(icon_path);
    std::vector<traysim::MenuItem> menu = {
        {"显示 " + app_name, [] { show(); }, true},
        {"退出", [on_quit] { quit_app(on_quit); }, false},
    };
    auto icon = std::make_shared<traysim::Icon>(app_name, std::move(image), app_name, menu);
    {
      std::lock_guard lk(_icon_mu);
      _icon = icon;
    }
    icon->run_detached();
  } catch (...) {
    log().exception(logsetup::Level::WARNING, std::current_exception(),
                    "托盘图标启动失败，关窗口将直接退出");
    std::lock_guard lk(_icon_mu);
    _icon.reset();
    return false;
  }
  _window->on_closing([] { return _on_closing(); });
  _window->on_minimized([] { _on_minimized(); });
  thread::spawn_daemon("tray-show", _wait_show_signal);
  log().info("托盘就绪：关窗口或最小化会收进托盘");
  return true;
}

bool _on_closing() {
  if (_quitting || !current_icon())
    return true;
  later(hide);
  return false;
}

void _on_minimized() {
  if (!current_icon() || _quitting)
    return;
  later(hide);
}

void hide() {
  try {
    _window->hide();
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "隐藏窗口失败");
    return;
  }
  auto icon = current_icon();
  if (!icon || _notified.test_and_set())
    return;
  try {
    icon->notify("程序还在运行，双击托盘图标可以打开窗口", "已收进托盘");
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "托盘气泡失败（不影响）");
  }
}

void show() {
  try {
    _window->show();
    _window->restore();
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "显示窗口失败");
  }
}

bool signal_show() {
  using namespace detail;
  auto handle = OpenEventW(EVENT_MODIFY_STATE, false, SHOW_EVENT_NAME);
  if (!handle)
    return false;
  bool ok = SetEvent(handle);
  CloseHandle(handle);
  return ok;
}

void quit_app(std::function<void()> on_quit) {
  {
    std::lock_guard lk(_lock);
    if (_quitting)
      return;
    _quitting = true;
  }
  stop();
  std::exception_ptr failure;
  if (on_quit) {
    try {
      on_quit();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  try {
    if (_window)
      _window->destroy();
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "销毁窗口失败");
  }
  if (failure)
    std::rethrow_exception(failure);
}

void stop() {
  std::shared_ptr<traysim::Icon> icon;
  {
    std::lock_guard lk(_icon_mu);
    icon.swap(_icon);
  }
  if (!icon)
    return;
  try {
    icon->stop();
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "托盘停止失败（不影响退出）");
  }
}

void _set_timer(std::function<void(double, std::function<void()>)> timer) {
  std::lock_guard lk(timer_mu);
  timer_seam = std::move(timer);
}

void _reset() {
  stop();
  _window.reset();
  _quitting = false;
  _notified.clear();
}

} // namespace qbl::tray
