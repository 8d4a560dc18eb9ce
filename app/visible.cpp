// Once the GUI loop is up: make sure the first window is seen, then put up the tray icon.
#include "app/appcore.h"

#include <mutex>

#include "foundation/logsetup.h"
#include "shell/hotkeys.h"
#include "shell/tray.h"
#include "support/qbl_paths.h"

namespace qbl::appcore {
namespace {

auto &log() { return logsetup::get("qbl.app"); }

std::mutex hotkey_mu;
std::function<void()> snip_action, clipboard_action;                  // set by the start-up
std::function<void(const std::vector<hotkeys::Binding> &)> registrar; // none: the real one

void run_action(std::function<void()> &action) {
  std::function<void()> fn;
  {
    std::lock_guard lock(hotkey_mu);
    fn = action;
  }
  if (fn)
    fn();
}

// The desktop window as the tray sees it.
class TrayWindow : public tray::Window {
public:
  explicit TrayWindow(std::shared_ptr<webview::Window> w) : w_(std::move(w)) {}
  void show() override { w_->show(); }
  void hide() override { w_->hide(); }
  void restore() override { w_->restore(); }
  void destroy() override { w_->destroy(); }
  void on_closing(std::function<bool()> handler) override { w_->on_closing(std::move(handler)); }
  void on_minimized(std::function<void()> handler) override {
    w_->on_minimised(std::move(handler));
  }

private:
  std::shared_ptr<webview::Window> w_;
};

} // namespace

void _ensure_visible(clock::Clock &clock) {
  clock.sleep(0.6);
  auto window = _desktop_window();
  if (window && window->snapshot().destroyed)
    return; // the program closed meanwhile: nothing to show, no tray to put up
  try {
    if (window)
      window->show();
    _bring_existing_to_front();
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "窗口置前失败");
  }
  if (!window)
    return;
  tray::start(std::make_shared<TrayWindow>(window), qbl_paths::resource("icon.ico"), APP_NAME);
}

void set_hotkey_actions(std::function<void()> snip, std::function<void()> clipboard) {
  std::lock_guard lock(hotkey_mu);
  snip_action = std::move(snip);
  clipboard_action = std::move(clipboard);
}

void set_hotkey_registrar(std::function<void(const std::vector<hotkeys::Binding> &)> r) {
  std::lock_guard lock(hotkey_mu);
  registrar = std::move(r);
}

void _register_hotkey() {
  try {
    std::vector<hotkeys::Binding> bindings = {
        {"Ctrl+Alt+空格（截图识别）", hotkeys::MOD_CONTROL | hotkeys::MOD_ALT, hotkeys::VK_SPACE,
         "ctrl+alt+space", [] { run_action(snip_action); }},
        {"Ctrl+Alt+L（识别剪贴板）", hotkeys::MOD_CONTROL | hotkeys::MOD_ALT, 76, "ctrl+alt+l",
         [] { run_action(clipboard_action); }},
    };
    std::function<void(const std::vector<hotkeys::Binding> &)> r;
    {
      std::lock_guard lock(hotkey_mu);
      r = registrar;
    }
    // Each outcome (registered, fall-back, failed) is logged by hotkeys itself.
    if (r)
      r(bindings);
    else
      hotkeys::register_(bindings);
  } catch (...) {
    log().exception(logsetup::Level::WARNING, std::current_exception(),
                    "全局热键注册失败（不影响主功能）");
  }
}

} // namespace qbl::appcore
