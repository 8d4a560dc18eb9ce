/*
 * Tells which office suite a window, process or title belongs to by comparing live answers from
 * Windows with constant tables. The tables are gathered into two suite rows, _merged flattens a
 * column of them into one list, and the window queries match process names and window classes
 * against those lists. Queries that go on to use a frame's views or bind its object model first
 * ask window_responding, so that a hung program does not block the caller. On a separate path,
 * text read by frame_notice goes to refusal_in, whose verdict refuse_shown raises as a user-facing
 * error. The code keeps no state between calls, so two calls may see different windows.
 */
#include "office/suiteprobe.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "support/errors.h"
#include "support/text.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace qbl::suiteprobe {

namespace {

using namespace std::string_view_literals;

// Process names are written in lower case because process_name returns lower case and contains
// compares exactly; an entry with a capital would not match.
constexpr std::string_view WPS_WRITER[] = {"wps.exe"};
constexpr std::string_view WPS_PRESENTATION[] = {"wpp.exe"};
// The same executable as the writer's: a wps.exe window may show a document or a deck, so the
// process name alone does not settle it and the view windows inside it must be looked at.
constexpr std::string_view WPS_INTEGRATED[] = {"wps.exe"};
constexpr std::string_view WPS_PRESENTATION_FRAMES[] = {"PP12FrameClass"};
constexpr std::string_view WPS_NON_WRITER_FRAMES[] = {"PP12FrameClass", "XLMAIN", "EXCEL7"};
constexpr std::string_view WPS_WRITER_PROG_IDS[] = {"kwps.Application", "wps.Application"};
// Narrower than the list above: wps.Application is a known writer prog id but is not among those
// to launch.
constexpr std::string_view WPS_WRITER_LAUNCH[] = {"kwps.Application"};
constexpr std::string_view WPS_PRESENTATION_PROG_IDS[] = {"kwpp.Application", "wpp.Application"};
constexpr std::string_view WPS_BRANDS[] = {"WPS"};
constexpr std::string_view WPS_WRITER_WORDS[] = {"wps 文字", "wps文字", "wps writer"};
constexpr std::string_view WPS_PRESENTATION_WORDS[] = {"wps 演示", "wps演示", "wps presentation"};
// The WOW6432Node entry is where 64-bit Windows keeps the machine-wide keys of 32-bit programs.
constexpr RegistryKey WPS_REGISTRY[] = {
    {"HKEY_CURRENT_USER", "Software\\Kingsoft\\Office\\6.0\\Common"},
    {"HKEY_LOCAL_MACHINE", "SOFTWARE\\Kingsoft\\Office\\6.0\\Common"},
    {"HKEY_LOCAL_MACHINE", "SOFTWARE\\WOW6432Node\\Kingsoft\\Office\\6.0\\Common"},
};

constexpr std::string_view MS_PRESENTATION[] = {"powerpnt.exe"};
constexpr std::string_view MS_WRITER_PROG_IDS[] = {"Word.Application"};
constexpr std::string_view MS_PRESENTATION_PROG_IDS[] = {"PowerPoint.Application"};

// The plain text line a frame shows its message in.
constexpr std::string_view NOTICE_CLASS = "Static";

// What an office program says of a file it would not open or closed, and how the tablet is told.
struct RefusalText {
  std::string_view words;
  Refusal why;
};
// Searched top down by refusal_in as substrings, so a text holding the words of two rows gets the
// verdict of the upper one.
constexpr RefusalText REFUSALS[] = {
    {"文件太大", Refusal::TooLarge},
    {"文件已损坏", Refusal::Damaged},
    {"内存不足", Refusal::NoRoom},
    {"文件已不在文件夹里", Refusal::Gone},
};
struct RefusalReply {
  Refusal why;
  const char *code;
  const char *document, *document_hint;
  const char *deck, *deck_hint;
};
// Each Refusal value needs a row here; refuse_shown throws std::logic_error for a value without
// one.
constexpr RefusalReply REPLIES[] = {
    {Refusal::TooLarge, "too_large", "这份文档太大，平板上显示不了", TOO_LARGE_HINT,
     "这份演示文稿太大，平板上显示不了", DECK_TOO_LARGE_HINT},
    {Refusal::Damaged, "bad_xml", "这份文档的文件已损坏，WPS 打不开它",
     "换一份完好的文件放进文件夹，或在电脑上修好它再试",
     "这份演示文稿的文件已损坏，WPS 演示打不开它",
     "换一份完好的文件放进文件夹，或在电脑上修好它再试"},
    {Refusal::NoRoom, "no_room", "电脑端内存不够，这份文档还在等着打开",
     "关掉几个不用的文档，或等正在处理的事做完，它会自己打开",
     "电脑端内存不够，这份演示文稿还在等着打开",
     "关掉几个不用的文档，或等正在处理的事做完，它会自己打开"},
    {Refusal::Gone, "missing_file",
     "这份文档的文件已不在文件夹里（被删除或移走了），WPS 已把它关掉",
     "把文件放回文件夹，它会重新打开",
     "这份演示文稿的文件已不在文件夹里（被删除或移走了），WPS 演示已把它关掉",
     "把文件放回文件夹，它会重新打开"},
};

enum class Level { Debug, Warning };

// Everything this component logs goes to "qbl.host".
void log(Level level, const std::string &message, const std::exception_ptr &failure = nullptr) {
  logsetup::get("qbl.host")
      .text(level == Level::Debug ? logsetup::Level::DEBUG : logsetup::Level::WARNING, message,
            failure);
}

// The pattern must contain "%s": without it find returns npos and replace throws
// std::out_of_range. The handle is written in decimal.
std::string with_handle(std::string_view pattern, HWND hwnd) {
  std::string out(pattern);
  return out.replace(out.find("%s"), 2, std::to_string(hwnd));
}

bool contains(const std::vector<std::string> &list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string hresult_text(std::string_view call, com::HRESULT hr) {
  char buf[16];
  // The cast makes a negative HRESULT print as its usual eight hex digits: -2147467259 becomes
  // 0x80004005. With the prefix and the terminator that is 11 characters, within the 16 of the
  // buffer.
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return std::string(call) + " 失败，HRESULT " + buf;
}

// The visible descendants of that class, in enumeration order; a failure ends it as a
// Win32Error, with the handles found so far in `found`.
void collect_visible(HWND frame, std::string_view cls, std::vector<HWND> &found) {
  win::EnumChildWindows(frame, [&](HWND h) {
    if (win::IsWindowVisible(h) && win::GetClassName(h) == cls)
      found.push_back(h);
    return true;
  });
}

} // namespace

// The values are positional and must follow the field order of OfficeHost. Most columns share one
// type, so two swapped ones would still compile.
constinit const OfficeHost WPS{
    "wps",
    "WPS",
    WPS_WRITER,
    WPS_PRESENTATION,
    WPS_INTEGRATED,
    WPS_PRESENTATION_FRAMES,
    WPS_NON_WRITER_FRAMES,
    WPS_WRITER_PROG_IDS,
    WPS_WRITER_LAUNCH,
    WPS_PRESENTATION_PROG_IDS,
    WPS_BRANDS,
    WPS_WRITER_WORDS,
    WPS_PRESENTATION_WORDS,
    WPS_REGISTRY,
};

// Empty columns add nothing to the merged lists: writer_processes() yields just "wps.exe", and
// title_has_brand looks for "WPS" alone.
constinit const OfficeHost MICROSOFT{
    "microsoft",
    "Microsoft Office",
    {},
    MS_PRESENTATION,
    {},
    {},
    {},
    MS_WRITER_PROG_IDS,
    MS_WRITER_PROG_IDS,
    MS_PRESENTATION_PROG_IDS,
    {},
    {},
    {},
    {},
};

constinit const std::array<const OfficeHost *, 2> HOSTS{&WPS, &MICROSOFT};

// The member pointer picks the column, so one loop serves all the accessors below. Duplicates are
// kept and row order is preserved: for presentation_processes the result is "wpp.exe",
// "powerpnt.exe".
std::vector<std::string> _merged(Column field) {
  std::vector<std::string> out;
  for (const OfficeHost *host : HOSTS)
    for (std::string_view v : host->*field)
      out.emplace_back(v);
  return out;
}

std::vector<std::string> writer_processes() { return _merged(&OfficeHost::writer_processes); }
std::vector<std::string> presentation_processes() {
  return _merged(&OfficeHost::presentation_processes);
}
std::vector<std::string> integrated_processes() {
  return _merged(&OfficeHost::integrated_processes);
}
std::vector<std::string> writer_prog_ids() { return _merged(&OfficeHost::writer_prog_ids); }
std::vector<std::string> writer_launch_prog_ids() {
  return _merged(&OfficeHost::writer_launch_prog_ids);
}
std::vector<std::string> presentation_prog_ids() {
  return _merged(&OfficeHost::presentation_prog_ids);
}
std::vector<std::string> writer_title_words() { return _merged(&OfficeHost::writer_title_words); }
std::vector<std::string> presentation_title_words() {
  return _merged(&OfficeHost::presentation_title_words);
}

bool title_has_brand(std::optional<std::string_view> title) {
  if (!title || title->empty())
    return false;
  for (const auto &brand : _merged(&OfficeHost::title_brands))
    if (title->find(brand) != std::string_view::npos)
      return true;
  return false;
}

std::string exe_of_pid(win::DWORD pid) {
  // The limited query right is enough to read the image path and is granted for more processes
  // than the full one, such as elevated ones.
  win::Handle process = win::OpenProcess(win::PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (!process)
    return "";
  std::string path;
  win::DWORD size = 512;
  if (win::QueryFullProcessImageNameW(process, 0, path, size) == 0)
    return "";
  // Keeps what follows the last backslash, so "C:\Apps\WPS.EXE" gives "wps.exe"; a path without a
  // backslash is kept whole.
  auto slash = path.rfind('\\');
  return text::ascii_lower(slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string process_name(HWND hwnd) {
  try {
    win::DWORD pid = 0;
    win::GetWindowThreadProcessId(hwnd, &pid);
    return exe_of_pid(pid);
  } catch (const errors::Win32Error &) {
  } catch (const errors::OsError &) {
  } catch (const errors::BadValueError &) {
  } catch (const errors::WrongTypeError &) {
  }
  log(Level::Debug, with_handle("取窗口 %s 的进程名失败", hwnd));
  return "";
}

std::set<std::string> visible_child_classes(HWND hwnd) {
  std::set<std::string> classes;
  try {
    win::EnumChildWindows(hwnd, [&](HWND h) {
      // Caught per window: a child that vanishes during the walk is left out and the others are
      // still collected. A failure of the enumeration itself keeps the classes gathered so far.
      try {
        if (win::IsWindowVisible(h))
          classes.insert(win::GetClassName(h));
      } catch (const errors::Win32Error &) {
      }
      return true;
    });
  } catch (const errors::Win32Error &) {
    log(Level::Debug, with_handle("枚举窗口 %s 的子窗口失败", hwnd));
  }
  return classes;
}

bool window_responding(HWND hwnd, unsigned timeout_ms) {
  if (hwnd == 0)
    return false;
  try {
    // A handle that no longer names a window counts as responding; false is kept for a null handle
    // and for a thread that does not answer.
    if (!win::IsWindow(hwnd))
      return true;
    // Asked before the message is sent, so a window Windows already knows to be hung does not cost
    // the timeout.
    if (win::IsHungAppWindow(hwnd))
      return false;
    std::uintptr_t result = 0;
    // WM_NULL makes the receiver do nothing, so a reply shows just that its thread is handling
    // messages. A zero return means timeout or failure.
    return win::SendMessageTimeoutW(hwnd, win::WM_NULL, 0, 0, win::SMTO_ABORTIFHUNG, timeout_ms,
                                    &result) != 0;
  } catch (const errors::Win32Error &) {
  } catch (const errors::OsError &) {
  } catch (const errors::BadValueError &) {
  } catch (const errors::WrongTypeError &) {
  }
  // Reached after an exception: a check that could not be made is not taken as proof of a hang.
  return true;
}

std::optional<std::vector<HWND>> writer_views(HWND frame_hwnd) {
  if (!window_responding(frame_hwnd)) {
    log(Level::Warning, with_handle("跳过无响应的文字框架窗口 %s", frame_hwnd));
    return std::vector<HWND>{};
  }
  std::vector<HWND> views;
  try {
    collect_visible(frame_hwnd, WRITER_VIEW_CLASS, views);
  } catch (const errors::Win32Error &) {
    // Handles found before the failure are dropped, so a caller can tell a failed walk from a
    // frame without views, which gives an empty list.
    return std::nullopt;
  }
  return views;
}

// Unlike writer_views, this does not ask whether the frame responds, and a failed walk looks like
// a short list to the caller.
std::vector<HWND> writer_doc_children(HWND frame_hwnd) {
  std::vector<HWND> docs;
  try {
    collect_visible(frame_hwnd, WRITER_DOC_CLASS, docs);
  } catch (const errors::Win32Error &) {
    log(Level::Debug, "枚举子窗口失败", std::current_exception());
  }
  return docs;
}

std::optional<HWND> presentation_view(HWND frame) {
  if (!window_responding(frame)) {
    log(Level::Warning, with_handle("跳过无响应的演示框架窗口 %s", frame));
    return std::nullopt;
  }
  std::vector<std::pair<int, HWND>> views;
  try {
    win::EnumChildWindows(frame, [&](HWND h) {
      try {
        if (win::GetClassName(h) == PRESENTATION_VIEW_CLASS)
          views.emplace_back(win::IsWindowVisible(h) ? 0 : 1, h);
      } catch (const errors::Win32Error &) {
      }
      return true;
    });
  } catch (const errors::Win32Error &) {
  }
  // The stable sort keeps enumeration order within each group: hidden A, visible B, visible C
  // gives B. With hidden views alone, the first of them is returned.
  std::stable_sort(views.begin(), views.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  if (views.empty())
    return std::nullopt;
  return views.front().second;
}

bool shows_non_writer(HWND hwnd) {
  auto classes = visible_child_classes(hwnd);
  // The writer view is tested first, so a frame showing both kinds of view counts as a writer. The
  // frame's own class decides just when neither view is visible.
  if (classes.count(std::string(WRITER_VIEW_CLASS)))
    return false;
  if (classes.count(std::string(PRESENTATION_VIEW_CLASS)))
    return true;
  return contains(_merged(&OfficeHost::non_writer_frame_classes), win::GetClassName(hwnd));
}

bool shows_presentation(HWND hwnd) {
  // The process must match as well as the view class: a visible "mdiClass" child in another
  // program's window does not count.
  auto candidates = integrated_processes();
  for (auto &p : presentation_processes())
    candidates.push_back(std::move(p));
  if (!contains(candidates, process_name(hwnd)))
    return false;
  return visible_child_classes(hwnd).count(std::string(PRESENTATION_VIEW_CLASS)) > 0;
}

std::optional<int> _frame_rank(HWND hwnd) {
  std::string cls = win::GetClassName(hwnd);
  bool presentation = shows_presentation(hwnd);
  // A known presentation frame class ranks even without a slide view: 0 with one, 1 without. A
  // frame of another class, such as a wps.exe window on a presentation tab, ranks 0 while it shows
  // one and is otherwise absent.
  if (contains(_merged(&OfficeHost::presentation_frame_classes), cls))
    return presentation ? 0 : 1;
  if (presentation)
    return 0;
  return std::nullopt;
}

std::optional<int> presentation_frame_rank(HWND hwnd) {
  auto rank = _frame_rank(hwnd);
  if (!rank)
    return std::nullopt;
  // Asked after ranking, so the wait of up to 300 ms and the warning are spent on candidate frames
  // and not on every window passed in.
  if (!window_responding(hwnd)) {
    log(Level::Warning, with_handle("跳过无响应的演示框架窗口 %s", hwnd));
    return std::nullopt;
  }
  return rank;
}

bool is_presentation_window(HWND hwnd) {
  std::string exe = process_name(hwnd);
  if (contains(presentation_processes(), exe))
    return true;
  // For the shared process the visible view decides, presentation before writer. With neither view
  // visible, control falls through to the frame class test, which also serves unrelated processes.
  if (contains(integrated_processes(), exe)) {
    auto classes = visible_child_classes(hwnd);
    if (classes.count(std::string(PRESENTATION_VIEW_CLASS)))
      return true;
    if (classes.count(std::string(WRITER_VIEW_CLASS)))
      return false;
  }
  try {
    return contains(_merged(&OfficeHost::presentation_frame_classes), win::GetClassName(hwnd));
  } catch (const errors::Win32Error &) {
    return false;
  }
}

com::Object com_object_from_hwnd(HWND hwnd) {
  // Any call into a hung window's thread could block for good: never bind one.
  if (!window_responding(hwnd))
    throw errors::OsError(0, with_handle("窗口 %s 没有响应，不绑定", hwnd));
  com::GUID iid;
  com::HRESULT hr = com::CLSIDFromString(_IID_IDISPATCH_STR, &iid);
  if (com::FAILED(hr))
    throw errors::OsError(hr, hresult_text("CLSIDFromString", hr));
  com::Object object;
  hr = com::AccessibleObjectFromWindow(hwnd, com::OBJID_NATIVEOM, iid, &object);
  if (com::FAILED(hr))
    throw errors::OsError(hr, hresult_text("AccessibleObjectFromWindow", hr));
  // A success code does not by itself prove that an object came back, so an empty one is raised as
  // the same error type as a failed call.
  if (!object)
    throw errors::OsError(0, "AccessibleObjectFromWindow 返回空对象");
  return object;
}

std::string frame_notice(const std::vector<std::string> &processes) {
  std::string said;
  try {
    win::EnumWindows([&](HWND frame) {
      if (!win::IsWindowVisible(frame) || !contains(processes, process_name(frame)))
        return true;
      win::EnumChildWindows(frame, [&](HWND h) {
        if (!win::IsWindowVisible(h) || win::GetClassName(h) != NOTICE_CLASS)
          return true;
        said = win::GetWindowText(h);
        // Returning false stops an enumeration. Once a text is found, this ends the inner walk and
        // the same test on the shared string ends the outer one, so the first non-empty notice
        // wins.
        return said.empty();
      });
      return said.empty();
    });
  } catch (const errors::Win32Error &) {
    return ""; // a window went while it was asked
  }
  return said;
}

std::optional<Refusal> refusal_in(std::string_view said) {
  for (const RefusalText &r : REFUSALS)
    if (said.find(r.words) != std::string_view::npos)
      return r.why;
  return std::nullopt;
}

void refuse_shown(Refusal why, bool deck) {
  for (const RefusalReply &r : REPLIES) {
    if (r.why != why)
      continue;
    const char *message = deck ? r.deck : r.document;
    const char *hint = deck ? r.deck_hint : r.document_hint;
    // Lack of memory passes by itself and the file then opens, hence Busy; the other verdicts wait
    // for the user to do something about the file, hence NotReady.
    if (why == Refusal::NoRoom)
      throw userfaults::Busy(message, hint, r.code);
    throw userfaults::NotReady(message, hint, r.code);
  }
  throw std::logic_error("a refusal without words");
}

} // namespace qbl::suiteprobe
