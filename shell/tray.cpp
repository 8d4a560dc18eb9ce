/*
 * Keeps an application alive in the tray when its window is closed or minimised. start shows the
 * icon, hooks the window's events and starts a watcher thread that brings the window back when a
 * second launch sets a named event. While an icon exists and no quit is under way, a close is
 * cancelled and becomes a delayed hide. quit_app marks the quit, stops icon and watcher, runs the
 * callback and destroys the window. This state is process-wide and reached from several threads,
 * hence the mutexes and atomics.
 */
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
constexpr double WATCH_END_TIMEOUT = 5.0;

// Never destroyed: a hide timer or the watcher may still run while the process exits.
std::mutex _window_mu;
std::shared_ptr<Window> &window_slot() {
  static auto *w = new std::shared_ptr<Window>();
  return *w;
}
// Hands out a shared copy, so the window stays alive and can be called without holding the lock,
// even if it is replaced meanwhile.
std::shared_ptr<Window> current_window() {
  std::lock_guard lk(_window_mu);
  return window_slot();
}
void set_window(std::shared_ptr<Window> w) {
  std::lock_guard lk(_window_mu);
  window_slot() = std::move(w);
}
std::shared_ptr<traysim::Icon> _icon;
std::mutex _icon_mu; // makes the take-and-clear of _icon one step
std::atomic<bool> _quitting{false};
// Set just before the first balloon is attempted, so there is one attempt until _reset.
std::atomic_flag _notified;
std::mutex _lock;

std::mutex timer_mu;
std::function<void(double, std::function<void()>)> timer_seam;

std::shared_ptr<traysim::Icon> current_icon() {
  std::lock_guard lk(_icon_mu);
  return _icon;
}

// Without a seam the delay runs on a thread of its own, so the window's event handler returns
// without waiting. The seam is copied under the lock but called outside it, as it may run fn at
// once.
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

// One watcher of the show signal per start; it ends when told, so none outlives the window it
// shows or a later start.
struct ShowWatch {
  std::atomic<bool> ending{false};
  std::atomic<std::uintptr_t> handle{0};
};
std::mutex watch_mu;
std::shared_ptr<ShowWatch> _watch;
std::shared_ptr<thread::Daemon> _watch_thread;

void _wait_show_signal(const std::shared_ptr<ShowWatch> &watch) {
  using namespace detail;
  auto handle = CreateEventW(nullptr, false, false, SHOW_EVENT_NAME);
  if (!handle) {
    log().warning("创建显示信号失败（再次双击快捷方式将不能唤出窗口）");
    return;
  }
  // The handle stays open for the life of the process: it is what a second launch finds.
  watch->handle = handle;
  // The handle is published before ending is read, and end_watch sets ending before it reads the
  // handle. So either the loop sees ending here or end_watch sees the handle and wakes it.
  while (!watch->ending) {
    auto got = WaitForSingleObject(handle, WATCH_PERIOD_MS);
    if (watch->ending)
      break; // woken to end, not to show
    if (got == WAIT_OBJECT_0) {
      log().info("收到显示信号，唤出窗口");
      show();
    } else if (got == WAIT_FAILED) {
      // A failed wait may return at once; the pause keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(WATCH_PERIOD_MS));
    }
  }
}

// Ends the watcher and waits for it, at most WATCH_END_TIMEOUT; false when it is still there.
bool end_watch() {
  std::shared_ptr<ShowWatch> watch;
  std::shared_ptr<thread::Daemon> watcher;
  {
    // Taken out under the lock, so two callers cannot both end the same watcher, and the join
    // below runs unlocked.
    std::lock_guard lk(watch_mu);
    watch.swap(_watch);
    watcher.swap(_watch_thread);
  }
  if (!watch)
    return true;
  watch->ending = true;
  if (auto handle = watch->handle.load())
    detail::SetEvent(handle);
  if (!watcher || watcher->join(WATCH_END_TIMEOUT))
    return true;
  log().warning("显示信号的监听线程没有在 %.0f 秒内结束", WATCH_END_TIMEOUT);
  return false;
}

} // namespace

bool start(std::shared_ptr<Window> window, const std::string &icon_path,
           const std::string &app_name, std::function<void()> on_quit) {
  // Stored before the icon runs, because a menu click can call show from then on.
  set_window(window);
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
  // Hooked only once the icon runs; otherwise a close could hide the window with no icon to bring
  // it back.
  window->on_closing([] { return _on_closing(); });
  window->on_minimized([] { _on_minimized(); });
  end_watch();
  auto watch = std::make_shared<ShowWatch>();
  auto watcher = thread::Daemon::start("tray-show", [watch] { _wait_show_signal(watch); });
  {
    std::lock_guard lk(watch_mu);
    _watch = std::move(watch);
    _watch_thread = std::move(watcher);
  }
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
  auto window = current_window();
  if (!window)
    return;
  try {
    window->hide();
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "隐藏窗口失败");
    return;
  }
  auto icon = current_icon();
  // The icon is tested first, so a hide without one does not use up the balloon.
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
    if (auto window = current_window()) {
      window->show();
      window->restore();
    }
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
  // A failing callback is remembered and rethrown last, so the window is destroyed in either case.
  std::exception_ptr failure;
  if (on_quit) {
    try {
      on_quit();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  try {
    if (auto window = current_window())
      window->destroy();
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "销毁窗口失败");
  }
  if (failure)
    std::rethrow_exception(failure);
}

bool stop() {
  std::shared_ptr<traysim::Icon> icon;
  {
    // The swap leaves _icon empty: one caller gets to stop the icon, and closes are no longer
    // cancelled from here on.
    std::lock_guard lk(_icon_mu);
    icon.swap(_icon);
  }
  if (icon) {
    try {
      icon->stop();
    } catch (...) {
      log().exception(logsetup::Level::DEBUG, std::current_exception(),
                      "托盘停止失败（不影响退出）");
    }
  }
  return end_watch();
}

void _set_timer(std::function<void(double, std::function<void()>)> timer) {
  std::lock_guard lk(timer_mu);
  timer_seam = std::move(timer);
}

void _reset() {
  // Must come first: the watcher and the icon use the window that is dropped next.
  stop();
  set_window(nullptr);
  _quitting = false;
  _notified.clear();
}

} // namespace qbl::tray
