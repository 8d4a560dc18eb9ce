#pragma once
// The presentation insertion bridge: a one-equation presentation package built from OMML, the
// binding to the presentation window the user sees, the clipboard copy of the equation through
// the hidden package, the guarded paste into the active slide, and the bridge's clean-up.
// Everything except cleanup_files and abandon_cache runs on the COM worker thread.
#include "office/staqueue.h"
#include "platform/com/com.h"
#include "platform/win/win.h"

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::slidepaste {

inline constexpr std::string_view _PLACEHOLDER = "__OMATH__";
inline constexpr std::string_view _MATH_NS =
    "http://schemas.openxmlformats.org/officeDocument/2006/math";

// Path of the shipped "template.pptx", fixed when the bridge is loaded.
const std::string &TEMPLATE();

// The equation content of an OMML text: the element children of its m:oMath elements, each a
// self-contained fragment. BadInput when it is not XML or holds no equation.
std::string _omath_inner(std::string_view omml);
// A new package in the temporary directory (absolute path, registered in the temp files).
std::string build_equation_pptx(std::string_view omml);

// The presentation the user sees: Application, Presentation, DocumentWindow, frame handle.
struct PresentationBinding {
  com::Object app;
  com::Object pres;
  com::Object win;
  win::HWND hwnd = 0;
};
// NotReady "no_pres" when no presentation window can be bound.
PresentationBinding bound_presentation();
// The running presentation Application; never starts one (NotReady "no_ppt").
com::Object _get_wpp();

// Puts the equation shape on the clipboard through a hidden package.
void omml_to_clipboard(std::string_view omml);
// Pastes the clipboard into the current slide; the label of the way that worked.
std::string paste_into_active_ppt();

// What the presentation program is doing with the decks it opens itself (on this desktop, those
// of the documents folder): whether those it started with are still opening, and a wait for
// them (returns once they are open, or after `seconds`). Handed by the composition root;
// without it none are opening.
struct DecksWatch {
  std::function<bool()> opening;
  std::function<void(double seconds)> wait;
};
void set_decks_watch(DecksWatch watch);
// On a request's thread, before an insertion into the presentation is queued: waits while the
// program is opening its decks, at most `seconds` (the worker's time-out), so the insertion goes
// into the deck the user has in front once they are open. Busy "opening" when they still are.
void await_decks(double seconds = staqueue::DEFAULT_CALL_TIMEOUT);

// Closes the hidden presentation and deletes the package files (COM worker, at exit).
void shutdown();
// Drops every cached COM object unreleased (after the COM worker was replaced).
void abandon_cache();
// Deletes the package files left on disk; no COM call.
void cleanup_files();

// The package files not yet deleted: each build adds its path; a reader that deletes a
// package's file itself takes the path out with discard, which ignores a path not listed.
class PackageFiles {
public:
  void add(const std::string &path);
  void discard(const std::string &path);
  std::vector<std::string> paths() const;
  void clear();

private:
  mutable std::mutex mu_;
  std::set<std::string> paths_;
};
PackageFiles &_temp_files();

namespace detail {
// What tests look at and set.
struct Snapshot {
  bool has_app = false;
  bool has_temp_pres = false;
  std::optional<std::string> temp_path;
  com::Object target_window;
  win::HWND target_hwnd = 0;
  win::HWND bound_hwnd = 0;
  com::Object bound_win;
  win::HWND bound_view = 0;
  size_t quarantined = 0;
};
Snapshot snapshot();
// The kept hidden presentation (null when none).
com::Object temp_pres();
// Wait between SetForegroundWindow and the foreground check.
void set_sleep(std::function<void(double seconds)> sleep);
// Back to the state at load (caches, temp files, quarantine); a real sleep.
void reset();

std::vector<std::pair<int, win::HWND>> _ranked_frames();
// The frames of _ranked_frames, in its order.
std::vector<win::HWND> _presentation_frames();
// The frame's presentation view child: the visible one first; none without one or when the
// frame does not respond.
std::optional<win::HWND> _view_child(win::HWND frame);
std::optional<std::pair<win::HWND, win::HWND>> _visible_presentation_view();
bool _is_ppt_foreground(win::HWND hwnd);
std::string _window_pres_path(const com::Object &win);
void _capture_target(const com::Object &app);
void _close_temp();
void _paste_with_keys(win::HWND hwnd);
// Sizes the package's equation shape to its formula and moves it where the current slide of
// target_window (when there is one) leaves room for it; what cannot be read leaves it as it is.
void _fit_and_place(const com::Object &shape, const com::Object &target_window);

} // namespace detail

} // namespace qbl::slidepaste
