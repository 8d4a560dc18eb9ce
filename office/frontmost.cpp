/*
 * Tells whether the foreground window belongs to a presentation program, a writer, this process or
 * something else. current() goes from window to process id to executable name, and classify_window
 * decides from that name and, for a program that serves both kinds, the title. sticky() remembers
 * the last presentation or writer answer across other windows. One mutex guards that memory and
 * the cache of executable names.
 */
#include "office/frontmost.h"

#include "foundation/logsetup.h"
#include "office/suiteprobe.h"
#include "platform/win/win.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/thread.h"

#include <map>
#include <mutex>

namespace qbl::frontmost {

namespace {

constexpr std::string_view _PPT_EXTS[] = {".pptx", ".pptm", ".ppt", ".ppsx", ".pps",
                                          ".potx", ".pot",  ".dps", ".dpt"};

// Held only for the two maps, never across a Windows call.
std::mutex _lock;
std::string_view _last = OTHER;
// Request threads use it until the process has ended.
thread::NoDestructor<std::map<win::DWORD, std::string>> exe_cache;
std::map<win::DWORD, std::string> &_exe_cache = exe_cache.get();

// "qbl.frontmost" only ever logs the one debug line of a failed reading.
void log_failure() {
  logsetup::get("qbl.frontmost")
      .text(logsetup::Level::DEBUG, "读取前台窗口失败", std::current_exception());
}

bool in(const std::vector<std::string> &names, std::string_view name) {
  for (const auto &n : names)
    if (n == name)
      return true;
  return false;
}

win::HWND _foreground_hwnd() { return win::GetForegroundWindow(); }

win::DWORD _window_pid(win::HWND hwnd) {
  win::DWORD pid = 0;
  win::GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

std::string _window_title(win::HWND hwnd) { return win::GetWindowText(hwnd); }

std::string _process_name(win::DWORD pid) { return suiteprobe::exe_of_pid(pid); }

// The lock is dropped during the lookup, so two threads may resolve the same process at once; both
// then store their result.
std::string _exe_of(win::DWORD pid) {
  {
    std::lock_guard lock(_lock);
    auto it = _exe_cache.find(pid);
    if (it != _exe_cache.end())
      return it->second;
  }
  std::string name = _process_name(pid);
  std::lock_guard lock(_lock);
  // The cache is emptied whole once it holds 64 entries, which bounds its size and also sheds
  // names of processes that have ended.
  if (_exe_cache.size() >= _EXE_CACHE_MAX)
    _exe_cache.clear();
  if (!name.empty())
    _exe_cache[pid] = name; // an unreadable name is asked for again next time
  return name;
}

} // namespace

std::string_view classify_window(std::optional<std::string_view> exe,
                                 std::optional<std::string_view> title) {
  std::string e = text::ascii_lower(exe.value_or(""));
  std::string t = text::ascii_lower(title.value_or(""));
  if (in(suiteprobe::presentation_processes(), e))
    return PPT;
  if (!in(suiteprobe::writer_processes(), e))
    return OTHER;
  // Such a process hosts both kinds of document, so the title decides: "Plan.PPTX" is lowered and
  // matches ".pptx". Without a match it counts as the writer.
  if (in(suiteprobe::integrated_processes(), e)) {
    for (std::string_view ext : _PPT_EXTS)
      if (t.find(ext) != std::string::npos)
        return PPT;
    for (const auto &word : suiteprobe::presentation_title_words())
      if (t.find(word) != std::string::npos)
        return PPT;
  }
  return WORD;
}

std::string_view current() {
  try {
    win::HWND hwnd = _foreground_hwnd();
    if (hwnd == 0)
      return OTHER;
    win::DWORD pid = _window_pid(hwnd);
    // Tested before the name lookup, so our own window needs neither cache nor title.
    if (pid == win::GetCurrentProcessId())
      return SELF;
    std::string exe = _exe_of(pid);
    return classify_window(exe, _window_title(hwnd));
  } catch (const errors::Win32Error &) {
    log_failure();
  } catch (const errors::OsError &) {
    log_failure();
  } catch (const errors::BadValueError &) {
    log_failure();
  } catch (const errors::MissingMemberError &) {
    log_failure();
  }
  return OTHER;
}

std::string_view sticky() {
  // Must run before the lock is taken: current() locks the same non-recursive mutex in _exe_of.
  std::string_view now = current();
  std::lock_guard lock(_lock);
  if (now == PPT || now == WORD)
    _last = now;
  return _last;
}

void reset() {
  std::lock_guard lock(_lock);
  _last = OTHER;
  _exe_cache.clear();
}

} // namespace qbl::frontmost
