/*
 * Picks the top-level windows of the writer's processes that a user may be working in. Each
 * listing enumerates the desktop afresh, filters the windows and puts those with a document name
 * in front; find_writer_window chooses from that list. What lasts between calls is a table of
 * marked windows and the clock that ages them, shared by threads under one mutex.
 */
#include "office/writerframes.h"

#include "office/suiteprobe.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/thread.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

namespace qbl::writerframes {

namespace {

// Looked for anywhere in the lowered title, since text such as the brand may follow the file name.
constexpr std::string_view DOC_EXTENSIONS[] = {".doc", ".docx", ".wps", ".rtf", ".txt"};
constexpr long MIN_AREA = 40000;

// When a window was marked, and the title it had then.
struct Mark {
  double at = 0;
  std::string title;
};

struct State {
  std::mutex mu;
  std::map<win::HWND, Mark> dead;
  clock::Clock *clock = nullptr;
};
State &state() {
  static thread::NoDestructor<State> s; // request and COM threads may outlive the exit
  return s.get();
}

// Takes the mutex itself, and std::mutex is not recursive, so is_dead and mark_dead call this
// before they lock.
double now() {
  auto &s = state();
  clock::Clock *c;
  {
    std::lock_guard lock(s.mu);
    c = s.clock;
  }
  return (c ? *c : clock::real()).wall();
}

// A window whose title changed since it was marked shows another document now (one the writer
// opened after refusing a file, say): it is tried again at once, as the document in front.
bool is_dead(win::HWND hwnd, const std::string &title) {
  double t = now();
  auto &s = state();
  std::lock_guard lock(s.mu);
  auto it = s.dead.find(hwnd);
  if (it == s.dead.end())
    return false;
  // Marked at 100 s with the title unchanged, a window stays out up to and including 130 s; the
  // first look after that erases its mark.
  if (t - it->second.at <= _DEAD_TTL && it->second.title == title)
    return true;
  s.dead.erase(it);
  return false;
}

bool is_document_title(const std::string &lower) {
  return std::any_of(std::begin(DOC_EXTENSIONS), std::end(DOC_EXTENSIONS),
                     [&](std::string_view e) { return lower.find(e) != std::string::npos; });
}

} // namespace

std::vector<win::HWND> list_writer_windows() {
  std::vector<win::HWND> documents, others;
  win::EnumWindows([&](win::HWND h) {
    if (!win::IsWindowVisible(h))
      return true;
    std::string title = win::GetWindowText(h);
    if (title.empty() || (win::GetWindowLong(h, win::GWL_EXSTYLE) & win::WS_EX_TOOLWINDOW))
      return true;
    if (is_dead(h, title))
      return true;
    std::string lower = text::ascii_lower(title);
    if (lower.find(SCRATCH_MARK) != std::string::npos)
      return true;
    std::string exe = suiteprobe::process_name(h);
    auto writers = suiteprobe::writer_processes();
    if (std::find(writers.begin(), writers.end(), exe) == writers.end())
      return true;
    if (suiteprobe::shows_non_writer(h))
      return true;
    win::RECT r = win::GetWindowRect(h);
    long area = static_cast<long>(r.right - r.left) * static_cast<long>(r.bottom - r.top);
    // The brand exempts a window from the size test: 300 by 100 gives 30000, which is dropped
    // without the brand and kept with it, while 200 by 200 just passes.
    if (!suiteprobe::title_has_brand(title) && area < MIN_AREA)
      return true;
    (is_document_title(lower) ? documents : others).push_back(h);
    return true;
  });
  documents.insert(documents.end(), others.begin(), others.end());
  return documents;
}

std::optional<win::HWND> find_writer_window(std::optional<win::HWND> prefer) {
  auto list = list_writer_windows();
  if (list.empty())
    return std::nullopt;
  if (prefer && *prefer && std::find(list.begin(), list.end(), *prefer) != list.end())
    return prefer;
  return list.front();
}

void mark_dead(win::HWND hwnd) {
  double t = now();
  std::string title;
  try {
    // If this fails the stored title stays empty. Listing skips untitled windows before is_dead,
    // so a new window under the same handle differs from the mark and is not held back.
    title = win::GetWindowText(hwnd);
  } catch (const errors::Win32Error &) {
    // a window already gone is marked all the same
  }
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.dead[hwnd] = {t, std::move(title)};
}

WindowState window_state(win::HWND hwnd) {
  WindowState st;
  st.minimized = win::GetWindowPlacement(hwnd).showCmd == win::SW_SHOWMINIMIZED;
  win::RECT r = win::GetWindowRect(hwnd);
  st.left = r.left;
  st.top = r.top;
  st.width = r.right - r.left;
  st.height = r.bottom - r.top;
  st.title = win::GetWindowText(hwnd);
  return st;
}

std::string writer_notice() { return suiteprobe::frame_notice(suiteprobe::writer_processes()); }

void abandon_cache() {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.dead.clear();
}

// The pointer is not owned: a clock set here must stay alive until another one or nullptr replaces
// it.
void _set_clock(clock::Clock *c) {
  auto &s = state();
  std::lock_guard lock(s.mu);
  s.clock = c;
}

} // namespace qbl::writerframes
