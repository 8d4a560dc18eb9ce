// The two hotkey actions: a snip with the program's own snip tool, and the clipboard image
// handed to the page's recognition.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/appcore.h"
#include "foundation/config.h"
#include "foundation/logsetup.h"
#include "recognition/recognizer.h"
#include "support/errors.h"
#include "support/qbl_paths.h"
#include "support/thread.h"

namespace qbl::appcore {
namespace {

auto &log() { return logsetup::get("qbl.app"); }

constexpr const char *SNIP_NOT_STARTED = "截图遮罩没能启动，查看日志了解原因";
constexpr const char *CLIPBOARD_BUSY = "剪贴板正被其它程序占用，截图没有放进去；等一秒再试";

// Taken on the hotkey's thread and released on the snip thread, so not a mutex.
class SnipLock {
public:
  bool try_take() {
    std::lock_guard lock(mu_);
    if (held_)
      return false;
    held_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  bool wait_free(double seconds) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !held_; });
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// The snip thread may still hold or read these while the process exits.
SnipLock &_snip_lock() {
  static thread::NoDestructor<SnipLock> lock;
  return lock.get();
}

std::mutex seams_mu;
SnipSeams &seams_slot() {
  static thread::NoDestructor<SnipSeams> s;
  return s.get();
}

SnipSeams seams() {
  std::lock_guard lock(seams_mu);
  SnipSeams s = seams_slot();
  if (s.exe.empty())
    s.exe = std::filesystem::read_symlink("/proc/self/exe").string();
  if (!s.clock)
    s.clock = &clock::real();
  if (!s.start_thread)
    s.start_thread = [](std::function<void()> body) {
      thread::spawn_daemon("snip", std::move(body));
    };
  return s;
}

void snip_not_started() {
  log().exception(logsetup::Level::WARNING, std::current_exception(), "拉起截图遮罩失败");
  _push_status("err", SNIP_NOT_STARTED);
}

void snip_worker(const SnipSeams &s) {
  struct Release {
    ~Release() { _snip_lock().release(); }
  } release;
  auto spec = snip_command(s.exe, qbl_paths::app_dir());
  std::optional<process::Child> child;
  try {
    child.emplace(spec);
  } catch (const errors::OsError &) {
    snip_not_started();
    return;
  }
  auto code = child->wait(s.wait_limit);
  if (!code) {
    // The tool's own time-out did not end it: it hangs, and would keep the hotkey dead.
    log().warning("截图遮罩 %.0f 秒还没结束，强制结束它", s.wait_limit);
    child->kill();
    child->wait();
    return;
  }
  if (*code == 0) {
    s.clock->sleep(SNIP_SETTLE);
    _hotkey_recognize();
  } else if (*code == 3) {
    _push_status("err", CLIPBOARD_BUSY);
  }
}

} // namespace

process::Spec snip_command(const std::string &exe, const std::string &app_dir) {
  return {.argv = {exe, "--snip"}, .cwd = app_dir, .output = process::Output::Inherit};
}

void set_snip_seams(SnipSeams s) {
  std::lock_guard lock(seams_mu);
  seams_slot() = std::move(s);
}

bool _wait_snip_free(double timeout) { return _snip_lock().wait_free(timeout); }

void _arm_and_snip() {
  if (!_snip_lock().try_take()) {
    log().debug("截图遮罩已在进行中，忽略重复热键");
    return;
  }
  try {
    auto s = seams();
    s.start_thread([s] { snip_worker(s); });
  } catch (...) {
    // No snip thread will release it: the lock goes back now, or every later press is ignored.
    _snip_lock().release();
    snip_not_started();
  }
}

void _hotkey_recognize() {
  try {
    if (recognizer::needs_consent(config::load())) {
      // The page answers with its consent dialog, which a hidden window would keep unseen.
      log().info("热键识别前要先问在线识别的同意：把窗口拿到前面");
      _raise_window();
    }
  } catch (...) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "检查同意状态失败");
  }
  _eval_js_async(AUTO_RECOGNIZE_SCRIPT);
}

} // namespace qbl::appcore
