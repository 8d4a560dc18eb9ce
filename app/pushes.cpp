// Scripts pushed into the desktop page without waiting: a page under a modal dialog holds
// its script calls, and the tablet's request must not hang with it.
#include <atomic>
#include <mutex>

#include "app/appcore.h"
#include "foundation/logsetup.h"
#include "support/json.h"
#include "support/thread.h"

namespace qbl::appcore {
namespace {

std::mutex window_mu;
// Daemon threads (the start-up's bring-to-front, page scripts) may still read it at exit.
std::shared_ptr<webview::Window> &window_slot() {
  static thread::NoDestructor<std::shared_ptr<webview::Window>> w;
  return w.get();
}

// The JSON string of a text in ASCII only, a valid script literal whatever the text holds.
std::string js_string(const std::string &text) {
  return json::dumps(json::Json(text), false, true);
}

} // namespace

std::shared_ptr<webview::Window> _desktop_window() {
  std::lock_guard lock(window_mu);
  return window_slot();
}

void _set_desktop_window(std::shared_ptr<webview::Window> window) {
  std::lock_guard lock(window_mu);
  window_slot() = std::move(window);
}

void _eval_js_async(const std::string &script) {
  auto window = _desktop_window();
  if (!window)
    return;
  thread::spawn_daemon("page-script", [window, script] {
    try {
      window->evaluate_js(script);
    } catch (...) {
      logsetup::get("qbl.app").exception(logsetup::Level::DEBUG, std::current_exception(),
                                         "同步到桌面窗口失败（不影响平板本身的结果）");
    }
  });
}

std::string push_latex_script(const std::string &latex) {
  return "window.setLatexFromTablet && setLatexFromTablet(" + js_string(latex) + ")";
}

std::string push_status_script(const std::string &kind, const std::string &text) {
  return "window.showStatus && showStatus(" + js_string(kind) + ", " + js_string(text) + ")";
}

void _push_to_window(const std::string &latex) {
  if (latex.empty())
    return;
  _eval_js_async(push_latex_script(latex));
}

void _push_status(const std::string &kind, const std::string &text) {
  _eval_js_async(push_status_script(kind, text));
}

} // namespace qbl::appcore
