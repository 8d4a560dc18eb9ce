/*
 * Gets an OMML equation onto a slide by building a one-slide package from a template, opening it
 * without a window, copying its shape and pasting that into the user's presentation.
 * omml_to_clipboard must run before paste_into_active_ppt, because it fills the clipboard and
 * remembers the target window. Both reach the program through _get_wpp, which prefers the
 * presentation window in view over the cached or registered Application. COM objects live in one
 * mutex-guarded state, and those of a hung program are set aside unreleased. Package files are
 * tracked separately until they can be deleted.
 */
#include "office/slidepaste.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/suiteprobe.h"
#include "platform/win/input.h"
#include "support/errors.h"
#include "support/qbl_paths.h"
#include "support/text.h"
#include "support/thread.h"
#include "support/xml.h"
#include "support/zipfile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <libxml/tree.h>
#include <memory>
#include <mutex>
#include <openssl/rand.h>
#include <set>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace qbl::slidepaste {
namespace fs = std::filesystem;
using com::Object;
using userfaults::BadInput;
using userfaults::Busy;
using userfaults::NotReady;
using win::HWND;

namespace {

logsetup::Logger &log() { return logsetup::get("qbl.slidepaste"); }

// The bridge's state. The mutex guards single reads and swaps only and is never held across a
// COM call: the reset runs on another thread while the retired worker may still be in a call.
struct State {
  std::mutex mu;
  Object _app;
  HWND _app_frame = 0; // frame the cached Application was bound through (0: from the table)
  // The presentation the last equation was copied from. It stays open until the next
  // omml_to_clipboard or shutdown closes it through _close_temp, which also deletes _temp_path.
  Object _temp_pres;
  std::optional<std::string> _temp_path;
  // Where the equation should go; paste_into_active_ppt tries this window first and uses
  // _target_hwnd only for its keystroke fallback.
  Object _target_window;
  HWND _target_hwnd = 0;
  // The presentation window the user sees: its frame, its DocumentWindow and the view child it
  // came from, always set and cleared together.
  struct {
    HWND hwnd = 0;
    Object win;
    HWND view = 0;
  } _bound;
  std::vector<Object> _QUARANTINE; // dropped and held unreleased for the life of the process
  std::function<void(double)> sleep;
  DecksWatch decks;
};

State &st() {
  static State *s = new State; // outlives the exit handlers that clean up after it
  return *s;
}

// The result is returned by value, so it is copied while the lock is still held. The mutex is not
// recursive: f must not call locked again, nor any function that does.
template <class F> auto locked(F &&f) {
  std::lock_guard lock(st().mu);
  return f(st());
}

// A failure of the five kinds the bridge treats as a failed COM call, as text; nullopt for
// anything else (which the caller lets pass).
std::optional<std::string> com_err_text(const std::exception_ptr &e) {
  try {
    std::rethrow_exception(e);
  } catch (const errors::ComError &c) {
    char hr[16];
    // The mask cuts the sign extension of a negative result where long has 64 bits, leaving eight
    // digits: -2147467259 prints as 0x80004005.
    std::snprintf(hr, sizeof hr, "0x%08lX", static_cast<unsigned long>(c.hresult) & 0xFFFFFFFFul);
    return std::string("COM 错误 ") + hr + (c.description.empty() ? "" : " " + c.description);
  } catch (const errors::Win32Error &w) {
    return std::string("Windows 错误 ") + std::to_string(w.winerror) + " " + w.text;
  } catch (const errors::MissingMemberError &m) {
    return m.what();
  } catch (const errors::WrongTypeError &m) {
    return m.what();
  } catch (const errors::BadValueError &m) {
    return m.what();
  } catch (...) {
    return std::nullopt;
  }
}

// Runs f; a _COM_ERR failure comes back as its text, any other failure passes through.
template <class F> std::optional<std::string> com_guard(F &&f) {
  try {
    f();
    return std::nullopt;
  } catch (...) {
    auto e = std::current_exception();
    auto text = com_err_text(e);
    if (!text)
      throw;
    return text;
  }
}

// Works on the text alone, so the file need not exist and links are not resolved. The window path
// and the temp path both go through it before they are compared.
std::string absolute_normal(const std::string &path) {
  return fs::absolute(fs::path(path)).lexically_normal().string();
}

// Drops the binding; a hung frame's window object goes to the quarantine unreleased.
void clear_bound(bool quarantine) {
  locked([&](State &s) {
    if (quarantine && s._bound.win)
      s._QUARANTINE.push_back(std::move(s._bound.win));
    s._bound.hwnd = 0;
    s._bound.win = Object();
    s._bound.view = 0;
  });
}

// Hung check of the bound frame, shared by bound_presentation and _capture_target.
void drop_hung_binding() {
  auto [hwnd, bound] = locked([](State &s) {
    return std::pair{s._bound.hwnd, bool(s._bound.win)};
  });
  // Asked after the lock is released, on copies of the fields, so a slow answer does not hold up
  // other threads.
  if (!bound || suiteprobe::window_responding(hwnd))
    return;
  log().warning("绑定的演示框架 %llu 失去响应，丢弃缓存", static_cast<unsigned long long>(hwnd));
  clear_bound(true);
}

void escape(std::string &out, std::string_view s, bool attribute) {
  text::escape_markup(out, s, attribute ? text::Markup::attribute : text::Markup::text);
}

// A prefix m with the name r gives "m:r"; with no namespace or no prefix the bare name is
// returned.
std::string qname(const xmlNs *ns, const xmlChar *name) {
  std::string q;
  if (ns && ns->prefix)
    q = std::string(reinterpret_cast<const char *>(ns->prefix)) + ":";
  return q + reinterpret_cast<const char *>(name);
}

void write_ns(std::string &out, const xmlNs *ns) {
  out += ns->prefix ? std::string(" xmlns:") + reinterpret_cast<const char *>(ns->prefix)
                    : std::string(" xmlns");
  out += "=\"";
  escape(out, ns->href ? reinterpret_cast<const char *>(ns->href) : "", true);
  out += '"';
}

constexpr std::string_view W_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";

// Takes exactly six hex digits: "ff0000" passes, while a word such as "auto" or a three-digit
// value does not.
bool is_hex_colour(std::string_view v) {
  return v.size() == 6 && std::all_of(v.begin(), v.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

std::string upper_hex(std::string v) {
  for (char &c : v)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

// Word formats a math run with w:rPr, the presentation with a:rPr, where the run's colour is
// the fill of its characters. The other Word properties mean nothing on a slide.
void write_presentation_rpr(std::string &out, const xmlNode *wrpr) {
  // The first colour with a usable value wins and ends the search; w:val="ff0000" becomes a solid
  // fill of FF0000. With none, nothing is written and the run keeps no properties.
  for (const xmlNode *c : xml::children(wrpr, W_NS, "color")) {
    const auto v = xml::attr(c, "val", W_NS);
    if (!v || !is_hex_colour(*v))
      continue;
    out += "<a:rPr xmlns:a=\"" + std::string(A_NS) + "\"><a:solidFill><a:srgbClr val=\"" +
           upper_hex(*v) + "\"/></a:solidFill></a:rPr>";
    return;
  }
}

// One element; the top one of a fragment declares every namespace in scope.
void write_element(std::string &out, const xmlNode *n, bool top) {
  // The whole w:rPr is replaced, children included, so no Word formatting reaches the slide.
  if (xml::is(n, W_NS, "rPr")) {
    write_presentation_rpr(out, n);
    return;
  }
  out += '<' + qname(n->ns, n->name);
  if (top) {
    // The list includes declarations inherited from ancestors, which the fragment loses once it is
    // moved into the slide. libxml allocates the array, so it is freed here, while the namespaces
    // in it stay with the document. It is null when none are in scope.
    xmlNs **list = xmlGetNsList(n->doc, n);
    for (xmlNs **p = list; p && *p; ++p)
      write_ns(out, *p);
    xmlFree(list);
  } else {
    // Deeper elements repeat only their own declarations, since the top element already carries
    // the inherited ones.
    for (const xmlNs *ns = n->nsDef; ns; ns = ns->next)
      write_ns(out, ns);
  }
  for (const xmlAttr *a = n->properties; a; a = a->next) {
    out += ' ' + qname(a->ns, a->name) + "=\"";
    // Returns an allocated string with entities resolved, or null for an empty value. The text is
    // therefore escaped again on output and the string freed.
    xmlChar *v = xmlNodeListGetString(n->doc, a->children, 1);
    escape(out, v ? reinterpret_cast<const char *>(v) : "", true);
    xmlFree(v);
    out += '"';
  }
  if (!n->children) {
    out += "/>";
    return;
  }
  out += '>';
  for (const xmlNode *c = n->children; c; c = c->next) {
    switch (c->type) {
    case XML_ELEMENT_NODE:
      write_element(out, c, false);
      break;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      escape(out, c->content ? reinterpret_cast<const char *>(c->content) : "", false);
      break;
    case XML_COMMENT_NODE:
      out += "<!--";
      out += c->content ? reinterpret_cast<const char *>(c->content) : "";
      out += "-->";
      break;
    // Other node kinds, such as processing instructions, are dropped from the output.
    default:
      break;
    }
  }
  out += "</" + qname(n->ns, n->name) + '>';
}

std::string random_part() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw errors::Error("no random bytes");
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0x3f becomes "3f", so the eight bytes make 16
  // characters.
  for (auto b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// A new, empty, exclusively created file in the temporary directory.
std::string create_package_file() {
  const std::string dir = qbl_paths::temp_dir();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto path =
        absolute_normal((fs::path(dir) / ("qblppt_eq_" + random_part() + ".pptx")).string());
    // O_EXCL makes creation fail when the name is taken, so the check and the claim are one step.
    // Only that case draws a new name, up to 100 times.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno == EEXIST)
      continue;
    // Saved at once, since building the message below may change errno.
    int e = errno;
    if (e == EACCES || e == EPERM)
      throw errors::PermissionError(e, std::strerror(e) + std::string(": ") + path, path);
    if (e == ENOENT)
      throw errors::FileNotFoundError(e, std::strerror(e) + std::string(": ") + path, path);
    throw errors::OsError(e, std::strerror(e) + std::string(": ") + path, path);
  }
  throw errors::OsError(EEXIST, "no new package name is free in " + dir, dir);
}

void default_sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

const std::string &TEMPLATE() {
  // The COM worker opens it until the process has ended.
  static const thread::NoDestructor<std::string> path(qbl_paths::resource("template.pptx"));
  return path.get();
}

// ---- Equation package ------------------------------------------------------------------------

std::string _omath_inner(std::string_view omml) {
  xml::DocPtr doc;
  try {
    // Raised inside the try so that empty input ends in the same BadInput as malformed XML.
    if (omml.empty())
      throw xml::XmlError("Document is empty");
    doc = xml::parse_strict(omml);
  } catch (const xml::XmlError &) {
    std::throw_with_nested(BadInput("公式转换结果不是合法的 XML", "换一种写法再试"));
  }
  xmlNode *root = xmlDocGetRootElement(doc.get());
  std::vector<xmlNode *> maths;
  if (root && xml::local_name(root) == "oMath")
    maths.push_back(root);
  else if (root)
    maths = xml::descendants(root, _MATH_NS, "oMath");
  if (maths.empty())
    throw BadInput("公式转换结果里没有 Office 公式", "检查 LaTeX 写法");

  std::string out;
  for (xmlNode *math : maths) {
    bool after_written = false; // text right after a written child stays with it
    for (xmlNode *c = math->children; c; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) {
        write_element(out, c, true);
        after_written = true;
      } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
        // Text in front of the first element, such as indentation, is skipped; text behind a
        // written element is kept.
        if (after_written)
          escape(out, c->content ? reinterpret_cast<const char *>(c->content) : "", false);
      } else {
        // A comment or other node ends that run. For an element, "x", a comment and "y", the
        // output holds the element and "x" only.
        after_written = false;
      }
    }
  }
  return out;
}

std::string build_equation_pptx(std::string_view omml) {
  // Converted first, so unusable OMML throws before a file is created.
  const std::string inner = _omath_inner(omml);
  const std::string path = create_package_file();
  // Registered while still empty, so cleanup_files finds the file even if reading the template or
  // writing the package fails.
  _temp_files().add(path);

  // The template is read anew for each equation. Only the slide member is edited in memory; the
  // others are written back unchanged.
  std::vector<zipfile::Member> members = zipfile::Reader(TEMPLATE()).read_all();
  for (auto &m : members) {
    if (m.name != "ppt/slides/slide1.xml")
      continue;
    if (!text::valid(m.data))
      throw errors::BadValueError("ppt/slides/slide1.xml of the template is not UTF-8");
    auto at = m.data.find(_PLACEHOLDER);
    if (at != std::string::npos)
      m.data.replace(at, _PLACEHOLDER.size(), inner);
  }
  zipfile::write(path, members);
  return path;
}

PackageFiles &_temp_files() {
  static auto *files = new PackageFiles(); // outlives the exit handlers that clean up after it
  return *files;
}

void PackageFiles::add(const std::string &path) {
  std::lock_guard lock(mu_);
  paths_.insert(path);
}

void PackageFiles::discard(const std::string &path) {
  std::lock_guard lock(mu_);
  paths_.erase(path);
}

// A copy, so cleanup_files can call discard while walking it without holding the lock.
std::vector<std::string> PackageFiles::paths() const {
  std::lock_guard lock(mu_);
  return {paths_.begin(), paths_.end()};
}

void PackageFiles::clear() {
  std::lock_guard lock(mu_);
  paths_.clear();
}

// ---- Office host identification -----------------------------------------------------------------

// ---- Presentation window binding ----------------------------------------------------------------

namespace detail {

// Lists the visible, titled presentation windows, best rank first. The handles are gathered before
// they are examined, and a window whose query fails, perhaps because it has just closed, is left
// out.
std::vector<std::pair<int, HWND>> _ranked_frames() {
  std::vector<HWND> all;
  win::EnumWindows([&](HWND h) {
    all.push_back(h);
    return true;
  });
  std::vector<std::pair<int, HWND>> kept;
  for (HWND h : all) {
    try {
      if (!win::IsWindowVisible(h) || win::GetWindowText(h).empty())
        continue;
      if (auto rank = suiteprobe::presentation_frame_rank(h))
        kept.emplace_back(*rank, h);
    } catch (const errors::Win32Error &) {
    }
  }
  HWND fg = 0;
  try {
    fg = win::GetForegroundWindow();
  } catch (const errors::Win32Error &) {
  }
  // Lower rank comes first, then the foreground window within a rank, and the stable sort keeps
  // enumeration order for the rest. With A of rank 1, B of rank 0 and foreground C of rank 0, the
  // result is C, B, A. If the foreground is unknown, fg stays 0 and has no effect.
  std::stable_sort(kept.begin(), kept.end(), [fg](const auto &a, const auto &b) {
    return std::pair{a.first, a.second == fg ? 0 : 1} < std::pair{b.first, b.second == fg ? 0 : 1};
  });
  return kept;
}

std::vector<HWND> _presentation_frames() {
  std::vector<HWND> out;
  for (const auto &[rank, h] : _ranked_frames())
    out.push_back(h);
  return out;
}

std::optional<HWND> _view_child(HWND frame) { return suiteprobe::presentation_view(frame); }

std::optional<std::pair<HWND, HWND>> _visible_presentation_view() {
  // Looks at the best frame alone and answers only when its rank is 0 and it has a view child.
  // bound_presentation reads nullopt as "no evidence of a switch" and keeps its binding.
  auto frames = _ranked_frames();
  if (frames.empty() || frames.front().first != 0)
    return std::nullopt;
  HWND frame = frames.front().second;
  auto view = _view_child(frame);
  if (!view)
    return std::nullopt;
  return std::pair{frame, *view};
}

bool _is_ppt_foreground(HWND hwnd) {
  if (hwnd == 0)
    return false;
  return suiteprobe::is_presentation_window(hwnd);
}

std::string _window_pres_path(const Object &win) {
  std::string path;
  auto failed =
      com_guard([&] { path = win.get("Presentation").as_object().get("FullName").as_text(); });
  // A failed read gives an empty path, which cannot equal the non-empty path that
  // paste_into_active_ppt wants to avoid.
  if (failed)
    return "";
  return absolute_normal(path);
}

void _capture_target(const Object &app) {
  drop_hung_binding();
  // Named variables, not a structured binding: the lambdas below capture them.
  Object bwin;
  HWND bhwnd = 0;
  std::tie(bwin, bhwnd) = locked([](State &s) { return std::pair{s._bound.win, s._bound.hwnd}; });
  if (bwin) {
    // Reading Caption tests whether the bound window still answers. If so, window and frame become
    // the target together and the search below is skipped.
    auto failed = com_guard([&] { bwin.get("Caption"); });
    if (!failed) {
      locked([&](State &s) {
        s._target_window = bwin;
        s._target_hwnd = bhwnd;
      });
      return;
    }
    clear_bound(false);
  }
  // The old target is forgotten before the search, so a search that finds nothing does not leave a
  // stale window behind.
  locked([](State &s) {
    s._target_window = Object();
    s._target_hwnd = 0;
  });
  try {
    // Recorded apart from the window object: the keystroke fallback needs a handle even when no
    // COM window can be found.
    HWND fg = win::GetForegroundWindow();
    if (_is_ppt_foreground(fg))
      locked([&](State &s) { s._target_hwnd = fg; });
  } catch (const errors::Win32Error &) {
    log().debug("取前台窗口失败");
  }
  Object active;
  if (!com_guard([&] {
        active = app.get("ActiveWindow").as_object();
        // Read just as a test; an active window without a readable View is not accepted as target.
        active.get("View");
      })) {
    locked([&](State &s) { s._target_window = active; });
    return;
  }
  log().debug("没有 ActiveWindow，试所有窗口");
  auto failed = com_guard([&] {
    Object windows = app.get("Windows").as_object();
    const auto count = windows.get("Count").as_int();
    for (std::int64_t i = 1; i <= count; ++i) {
      Object w = windows.call_default({com::Variant(i)}).as_object();
      w.get("View");
      locked([&](State &s) { s._target_window = w; });
      // Leaves the lambda, so the first window with a readable View is taken.
      return;
    }
  });
  if (failed)
    log().debug("没有可用的演示窗口");
}

} // namespace detail

PresentationBinding bound_presentation() {
  using namespace detail;
  drop_hung_binding();
  {
    auto [bhwnd, bview, bound] = locked([](State &s) {
      return std::tuple{s._bound.hwnd, s._bound.view, bool(s._bound.win)};
    });
    if (bound) {
      auto visible = _visible_presentation_view();
      // Both handles are compared, because one frame may come to show a different view child. When
      // no view can be determined, the present binding stays.
      if (visible && *visible != std::pair{bhwnd, bview}) {
        log().info("用户切到了另一份演示（框架 %llu），重新绑定",
                   static_cast<unsigned long long>(visible->first));
        clear_bound(false);
      }
    }
  }
  Object bwin;
  HWND bhwnd = 0;
  std::tie(bwin, bhwnd) = locked([](State &s) { return std::pair{s._bound.win, s._bound.hwnd}; });
  if (bwin) {
    PresentationBinding b;
    auto failed = com_guard([&] {
      // All three reads have to succeed before the cached window is handed out; a failure in any
      // of them drops the binding and the frames are searched afresh.
      bwin.get("Caption");
      b.app = bwin.get("Application").as_object();
      b.pres = bwin.get("Presentation").as_object();
    });
    if (!failed) {
      b.win = bwin;
      b.hwnd = bhwnd;
      return b;
    }
    clear_bound(false);
  }
  for (HWND frame : _presentation_frames()) {
    auto view = _view_child(frame);
    if (!view)
      continue;
    Object dw, pres;
    try {
      // A frame whose view yields no window object, or whose presentation does not answer, is
      // passed over for the next one. Nothing is stored until the name has been read.
      dw = suiteprobe::com_object_from_hwnd(*view);
      pres = dw.get("Presentation").as_object();
      pres.get("Name");
    } catch (const errors::OsError &) {
      continue;
    } catch (const errors::Win32Error &) {
      continue;
    } catch (const errors::ComError &) {
      continue;
    } catch (const errors::MissingMemberError &) {
      continue;
    }
    locked([&](State &s) {
      s._bound.hwnd = frame;
      s._bound.win = dw;
      s._bound.view = *view;
    });
    log().info("演示窗口已绑定：框架 %llu", static_cast<unsigned long long>(frame));
    return {dw.get("Application").as_object(), pres, dw, frame};
  }
  throw NotReady("没有打开的演示文稿", "先在 WPS 演示里打开一个 PPT", "no_pres");
}

com::Object _get_wpp() {
  com::CoInitialize();
  try {
    auto b = bound_presentation();
    // A bound window supplies the Application and the target in one step, so the two belong to the
    // same program.
    locked([&](State &s) {
      s._app = b.app;
      s._app_frame = b.hwnd;
      s._target_window = b.win;
      s._target_hwnd = b.hwnd;
    });
    return b.app;
  } catch (const NotReady &) {
    log().debug("没有可绑定的演示窗口，退回 ROT");
  }
  Object app;
  HWND frame = 0;
  std::tie(app, frame) = locked([](State &s) { return std::pair{s._app, s._app_frame}; });
  if (app) {
    // A call into a hung program blocks the COM thread with no time-out, so the cached
    // Application is only called while the frame it came through (or, for one taken from the
    // running-object table, every presentation frame) still answers.
    bool responding = true;
    // A frame of 0 marks an Application from the running-object table, whose window is unknown;
    // then a single hung presentation window is enough to give it up. The enumeration stops at the
    // first one.
    if (frame != 0) {
      responding = suiteprobe::window_responding(frame);
    } else {
      try {
        win::EnumWindows([&](HWND h) {
          if (win::IsWindowVisible(h) && suiteprobe::is_presentation_window(h) &&
              !suiteprobe::window_responding(h))
            responding = false;
          return responding;
        });
      } catch (const errors::Win32Error &) {
      }
    }
    if (!responding) {
      log().warning("缓存的演示程序失去响应，丢弃缓存");
      locked([&](State &s) {
        // Checked again under the lock, because abandon_cache may have emptied the field on
        // another thread since it was copied.
        if (s._app)
          s._QUARANTINE.push_back(std::move(s._app));
        s._app = Object();
        s._app_frame = 0;
      });
    } else if (!com_guard([&] { app.get("Presentations").as_object().get("Count"); })) {
      return app;
    } else {
      // The program's windows respond but the call failed, so the reference is simply released
      // rather than quarantined.
      locked([](State &s) {
        s._app = Object();
        s._app_frame = 0;
      });
    }
  }
  std::string last = "没有登记的演示程序";
  for (const auto &prog_id : suiteprobe::presentation_prog_ids()) {
    Object found;
    auto failed = com_guard([&] { found = com::GetActiveObject(prog_id); });
    if (!failed && found) {
      locked([&](State &s) {
        s._app = found;
        // Zero records that this one came from the running-object table, which selects the wider
        // hung check next time.
        s._app_frame = 0;
      });
      return found;
    }
    if (failed)
      last = *failed;
  }
  log().debug("连不上 WPS 演示 / PowerPoint：%s", last.c_str());
  throw NotReady("没有打开 WPS 演示 / PowerPoint",
                 "先打开 WPS 演示并打开一个 PPT，进入普通编辑视图", "no_ppt");
}

// ---- Equation copy and slide paste --------------------------------------------------------------

namespace detail {

void _close_temp() {
  // Closed before the file is removed, since the program may hold the file open. A failure to
  // close is logged and the removal is tried anyway.
  Object pres = locked([](State &s) { return s._temp_pres; });
  if (pres) {
    if (com_guard([&] { pres.call("Close"); }))
      log().debug("关临时演示文稿失败");
  }
  auto path = locked([](State &s) {
    s._temp_pres = Object();
    return s._temp_path;
  });
  if (path && !path->empty()) {
    std::error_code ec;
    const bool existed = fs::exists(*path, ec);
    // The path leaves the tracking set only when the file was really removed here. Otherwise it
    // stays there for cleanup_files, although _temp_path is reset in either case.
    if (existed && fs::remove(*path, ec) && !ec)
      _temp_files().discard(*path);
    else
      log().debug("临时 pptx 暂时删不掉，退出时再清");
  }
  locked([](State &s) { s._temp_path.reset(); });
}

void _paste_with_keys(HWND hwnd) {
  win::SetForegroundWindow(hwnd);
  // Gives the window switch a moment to take effect before it is checked. A function installed
  // through set_sleep replaces the real delay.
  auto sleep = locked([](State &s) { return s.sleep; });
  (sleep ? sleep : default_sleep)(0.15);
  if (win::GetForegroundWindow() != hwnd)
    throw Busy("WPS 演示窗口没能切到前台，为避免把公式贴到别的程序里，这次没有粘贴",
               "点一下 WPS 演示的窗口，再插入一次", "foreground");
  // Keystrokes go to whichever window has the focus, hence the check above. The keys are released
  // in reverse order, so Ctrl does not stay pressed.
  win::keybd_event(win::VK_CONTROL, 0, 0, 0);
  win::keybd_event(win::VK_V, 0, 0, 0);
  win::keybd_event(win::VK_V, 0, win::KEYEVENTF_KEYUP, 0);
  win::keybd_event(win::VK_CONTROL, 0, win::KEYEVENTF_KEYUP, 0);
}

} // namespace detail

void omml_to_clipboard(std::string_view omml) {
  Object app = _get_wpp();
  // Must come before the package is opened, so that the remembered target is a window of the
  // user's and not one belonging to the package.
  detail::_capture_target(app);
  const std::string path = build_equation_pptx(omml);
  Object pres = app.get("Presentations")
                    .as_object()
                    .call("Open", {com::Variant(path)},
                          {com::NamedArg("ReadOnly", 0), com::NamedArg("Untitled", 0),
                           com::NamedArg("WithWindow", 0)})
                    .as_object();
  try {
    Object slide = pres.get("Slides").as_object().call_default({com::Variant(1)}).as_object();
    Object shape = slide.get("Shapes").as_object().call_default({com::Variant(1)}).as_object();
    detail::_fit_and_place(shape, locked([](State &s) { return s._target_window; }));
    shape.call("Copy");
  } catch (...) {
    // When copying fails with a COM-type error, the new presentation is closed and the original
    // error goes on to the caller; a failing Close is ignored. The package file remains registered
    // for cleanup_files.
    auto e = std::current_exception();
    if (!com_err_text(e))
      throw;
    com_guard([&] { pres.call("Close"); });
    throw;
  }
  // Closes the previous equation's presentation, and only after the new shape has been copied. It
  // has to precede the assignment below, or it would close the presentation just opened.
  detail::_close_temp();
  locked([&](State &s) {
    s._temp_pres = pres;
    s._temp_path = path;
  });
}

// Tries the remembered window, the active window and then every listed window, and returns the
// label of the first that accepts the paste. Failures are collected for the log, and keystrokes
// are the last resort.
std::string paste_into_active_ppt() {
  Object app = _get_wpp();
  std::vector<std::pair<std::string, Object>> candidates;
  std::vector<std::string> errors;
  Object target;
  HWND target_hwnd = 0;
  std::optional<std::string> temp_path;
  std::tie(target, target_hwnd, temp_path) = locked([](State &s) {
    return std::tuple{s._target_window, s._target_hwnd, s._temp_path};
  });
  if (target)
    candidates.emplace_back("remembered PPT window", target);

  Object active;
  if (auto failed = com_guard([&] { active = app.get("ActiveWindow").as_object(); }))
    errors.push_back("ActiveWindow: " + *failed);
  else
    candidates.emplace_back("active PPT window", active);

  if (auto failed = com_guard([&] {
        Object windows = app.get("Windows").as_object();
        const std::string avoid =
            temp_path && !temp_path->empty() ? absolute_normal(*temp_path) : std::string();
        const auto count = windows.get("Count").as_int();
        for (std::int64_t i = 1; i <= count; ++i) {
          Object w = windows.call_default({com::Variant(i)}).as_object();
          // Skips the equation's own package, so the shape is not pasted back into the
          // presentation it was copied from.
          if (!avoid.empty() && detail::_window_pres_path(w) == avoid)
            continue;
          candidates.emplace_back("PPT window " + std::to_string(i), w);
        }
      }))
    errors.push_back("Windows: " + *failed);

  std::set<const void *> seen;
  for (auto &candidate : candidates) {
    const std::string &label = candidate.first;
    Object &w = candidate.second;
    if (w) {
      const void *id = w.dispatch().get();
      // One window can turn up by several routes, for example as remembered and as active;
      // comparing the COM pointers avoids a second attempt on the same object.
      if (!seen.insert(id).second)
        continue;
    } else {
      log().debug("候选窗口 %s 没有 COM 接口，不去重", label.c_str());
    }
    auto failed = com_guard([&] { w.get("View").as_object().call("Paste"); });
    if (!failed)
      return label;
    errors.push_back(label + ": " + *failed);
  }

  // Only a remembered handle that still counts as a presentation window is used; 0 means none was
  // recorded.
  if (detail::_is_ppt_foreground(target_hwnd)) {
    try {
      detail::_paste_with_keys(target_hwnd);
      return "foreground PPT window";
    } catch (const userfaults::UserFacingError &u) {
      // A refusal meant for the user, such as the window not coming to the front, only goes into
      // the log here; the caller gets the NotReady below.
      errors.push_back("Ctrl+V fallback: " + u.message());
    } catch (...) {
      auto text = com_err_text(std::current_exception());
      if (!text)
        throw;
      errors.push_back("Ctrl+V fallback: " + *text);
    }
  }
  std::string joined;
  // Logs the last four failures at most: with six entries it starts at index 2. The size test
  // keeps the unsigned subtraction from wrapping.
  for (size_t i = errors.size() > 4 ? errors.size() - 4 : 0; i < errors.size(); ++i)
    joined += (joined.empty() ? "" : "; ") + errors[i];
  log().info("PPT 粘贴失败：%s", joined.c_str());
  throw NotReady("没有找到可插入的 PPT 编辑窗口",
                 "让 WPS 演示 / PowerPoint 停留在普通编辑视图，再插入一次", "no_ppt_view");
}

// ---- State, clean-up and COM reset
// ---------------------------------------------------------------

void cleanup_files() {
  for (const auto &path : _temp_files().paths()) {
    std::error_code ec;
    fs::remove(path, ec); // a missing file counts as deleted
    if (!ec)
      _temp_files().discard(path);
  }
}

void set_decks_watch(DecksWatch watch) {
  locked([&](State &s) { s.decks = std::move(watch); });
}

void await_decks(double seconds) {
  // Works on a copy, so the callbacks run without the lock. With no watch installed nothing counts
  // as opening; after the wait the state is asked again, as the time may have run out.
  const DecksWatch w = locked([](State &s) { return s.decks; });
  if (!w.opening || !w.opening())
    return;
  if (w.wait)
    w.wait(seconds);
  if (w.opening())
    throw Busy("WPS 演示还在打开文件夹里的演示文稿，这次没有插入", "等演示文稿打开后再插入一次",
               "opening");
}

void shutdown() {
  // Closes the open package first, so that the file it may hold can go with the others.
  detail::_close_temp();
  cleanup_files();
}

namespace {
// The cached COM objects and the handles they were found under, as at start.
void clear_cache(State &s) {
  s._app = Object();
  s._app_frame = 0;
  s._temp_pres = Object();
  s._temp_path.reset();
  s._target_window = Object();
  s._target_hwnd = 0;
  s._bound.hwnd = 0;
  s._bound.win = Object();
  s._bound.view = 0;
}
} // namespace

void abandon_cache() {
  locked([](State &s) {
    // Moved rather than released, because a release would be a call into COM objects of the
    // retired worker. The package paths stay registered, so their files are still removed at
    // shutdown.
    for (Object *o : {&s._app, &s._temp_pres, &s._target_window, &s._bound.win})
      if (*o)
        s._QUARANTINE.push_back(std::move(*o));
    clear_cache(s);
  });
  log().warning("已丢弃演示端的 COM 缓存（COM 线程换代）");
}

namespace detail {

// Read under one lock, so the fields belong to the same moment.
Snapshot snapshot() {
  return locked([](State &s) {
    return Snapshot{bool(s._app),     bool(s._temp_pres), s._temp_path,
                    s._target_window, s._target_hwnd,     s._bound.hwnd,
                    s._bound.win,     s._bound.view,      s._QUARANTINE.size()};
  });
}

Object temp_pres() {
  return locked([](State &s) { return s._temp_pres; });
}

void set_sleep(std::function<void(double)> sleep) {
  locked([&](State &s) { s.sleep = std::move(sleep); });
}

// Goes further than abandon_cache: the quarantined objects are released and the package paths
// forgotten, without deleting the files. The lock of PackageFiles is taken inside the state lock
// here; taking them in the opposite order elsewhere could deadlock.
void reset() {
  locked([](State &s) {
    clear_cache(s);
    _temp_files().clear();
    s._QUARANTINE.clear();
    s.sleep = nullptr;
    s.decks = {};
  });
}

} // namespace detail
} // namespace qbl::slidepaste
