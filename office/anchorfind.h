#pragma once
// The writer window the tablet mirrors, bound by window handle: taps that set an anchor,
// insertion at the anchor with replace and undo of the last formula, the view and its
// scrolling, and the probe of what the writer supports.
#include "office/docpaste.h"
#include "platform/com/com.h"
#include "platform/win/win.h"
#include "support/clock.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace qbl::anchorfind {

using Json = nlohmann::ordered_json;
using win::HWND;

inline constexpr std::string_view ANCHOR_BOOKMARK = "_QBL_Anchor";
inline constexpr double _LAST_TTL = 600.0;
inline constexpr int _SERVO_ROUNDS = 3;

// The guard around one named object-model step: a failed COM call becomes Busy "com".
void com_step(std::string_view label, const std::function<void()> &work);

// Binding of the mirrored frame.
std::optional<com::Object> com_window_from_frame(HWND frame_hwnd);
HWND _root_hwnd(HWND hwnd);
std::optional<HWND> preferred_frame_hwnd();
std::set<HWND> _acceptable_hwnds(HWND frame_hwnd);
docpaste::Binding resolve_window(std::optional<HWND> target_hwnd = std::nullopt);
void _activate(const com::Object &win, const com::Object &doc);
bool _is_scratch(const com::Object &doc);
void _clear_anchor(const com::Object &doc);
// Where the formula at the anchor goes: into the text there, or into a paragraph of its own in
// the body's ordinary style that the insertion makes just before the anchor's paragraph, or
// after the document's last one.
enum class AnchorLine { InText, Before, AtEnd };
// The anchor just set in doc stands for such a paragraph; clearing the anchor forgets it.
void set_anchor_line(const com::Object &doc, AnchorLine line);
std::string _bind_mode();
std::optional<HWND> _com_view_hwnd();
// Reset callbacks for a replaced COM worker.
void abandon_cache();
void abandon_view_cache();

// Where a tap puts the caret, given the writer's position under the tapped point.
using TapPlace = std::function<long(const com::Object &doc, long pos)>;
// Tap location: WriterLocateResult {start, preview, doc_name, screen}; place, when given,
// moves the position under the point before the caret goes there.
Json locate(const com::Variant &nx, const com::Variant &ny, const TapPlace &place = nullptr);
std::pair<long, bool> _anchor_pos(const com::Object &doc, const com::Object &win);
std::optional<double> _font_size_at(const com::Object &doc, long pos);

// The last inserted formula, {doc, start, end, text, pad, size, at}; empty when none.
Json _last_insert();
// Whether the last inserted formula lies in [start, end) of doc. The program itself removing
// that stretch forgets the formula (forget_last), so an undo never takes another for it.
bool holds_last(const com::Object &doc, long start, long end);
void forget_last();
// Forgets it as deleted by a backspace on the tablet: an undo then says it is gone already.
void forget_deleted_last();
// Whether undo has a formula to take back: one inserted and not past its time. Any thread.
bool has_last();
Json insert_omml_at_anchor(std::string_view omml); // WriterInsertResult
Json replace_last_with(std::string_view omml);     // {target}
Json undo();                                       // {ok, deleted}
// An insertion at the caret (one formula or a batch) that starts where a tap left the caret:
// the anchor's position and where the tap's formula goes (after a tap into the contents, into
// a paragraph of its own, which is then made with the caret in it).
struct AtAnchor {
  long pos = 0;
  AnchorLine line = AnchorLine::InText;
};
// Nothing when no tap left an anchor in b's document or the caret moved away since.
std::optional<AtAnchor> open_at_anchor(const docpaste::Binding &b);
// Ends it: once a formula went in the anchor is used up, as by an insertion at the anchor, so
// the next formula goes behind what went in; else the paragraph made is taken out again and
// the caret is back at the anchor.
void close_at_anchor(const docpaste::Binding &b, const AtAnchor &at, bool used);
// The writer took the whole insertion back when its file could not be written, the anchor
// with it: the tap's place stands for what it stood for before.
void taken_back_at_anchor(const docpaste::Binding &b, const AtAnchor &at);
// The caret insertion of the desktop page and of the tablet's writer action (docpaste's),
// where the caret stands at the tap's place going where the tablet's own formula would.
std::string insert_omml_at_caret(std::string_view omml);
// The wall clock of the record (tests pass a fake one; nullptr restores the real one).
void _set_clock(clock::Clock *clock);

// View and scrolling.
struct ViewRect {
  int left = 0, top = 0, width = 0, height = 0;
};
Json scroll(const com::Variant &lines); // {ok: true}
std::optional<ViewRect> view_rect();
std::optional<long> view_top_pos(const com::Object &win);
std::string scroll_to_pos(const com::Object &win, const com::Object &doc, long pos);
double _servo_tol(double cpl);
bool _try_scroll_into_view(const com::Object &win, const com::Object &doc, long pos);
bool _servo_scroll(const com::Object &win, long pos);
bool _percent_scroll(const com::Object &win, const com::Object &doc, long pos);
std::optional<bool> _scroll_into_view_ok();
double _chars_per_line();

// What the tap-to-insert road can do on the mirrored window: WriterProbe.
Json probe();

} // namespace qbl::anchorfind
