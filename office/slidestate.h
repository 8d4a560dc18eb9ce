#pragma once
// The slide model a paired tablet works on: the current slide of the presentation the user sees
// as a PNG with a revision, taps turned into targets, equations and photos put at a target and
// checked, the last insertion resized or undone, shapes listed, moved and deleted, and pages
// turned. Everything runs on the COM worker except image and cached_state.
#include "platform/com/com.h"
#include "support/clock.h"
#include "support/errors.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace cv {
class Mat;
}

namespace qbl::slidestate {

using J = nlohmann::ordered_json;

inline constexpr double _LAST_TTL = 600.0;
inline constexpr int _EXPORT_W = 1280;
// The tallest picture a slide is exported as: a slide taller than that at _EXPORT_W (the file
// format allows 1 in by 56 in) is exported smaller, to fit.
inline constexpr int _EXPORT_MAX_H = 4 * _EXPORT_W;
inline constexpr double _PASTE_WAIT = 3.0;
inline constexpr double EXPORT_MIN_INTERVAL = 1.0;
inline constexpr int _PP_VIEW_SLIDE = 1;
inline constexpr int PHOTO_MAX_EDGE = 2560;
inline constexpr double PHOTO_FIT = 0.8;
inline constexpr std::size_t _PHOTO_MAX_BYTES = 15 * 1024 * 1024;
// How long a snapshot waits for one still exporting before it answers Busy.
inline constexpr double _SNAPSHOT_LOCK_WAIT = 2.0;
// How long the pastes of one batch (a photo's formulas) may wait for their shapes in all.
inline constexpr double _BATCH_PASTE_WAIT = 20.0;
// The places a slide file can hold: positions in points within 32-bit EMU.
inline constexpr double _MAX_COORD = 2147483647.0 / 12700;

// Error kinds caught together: guard runs f, and a failure of one of them goes to on_fail.
template <class... E> struct ErrorKinds;
template <> struct ErrorKinds<> {
  template <class F, class H> static auto guard(F &&f, H &&) -> decltype(f()) { return f(); }
};
template <class E, class... Rest> struct ErrorKinds<E, Rest...> {
  template <class F, class H> static auto guard(F &&f, H &&on_fail) -> decltype(f()) {
    try {
      return ErrorKinds<Rest...>::guard(f, on_fail);
    } catch (const E &e) {
      return on_fail(e);
    }
  }
};
// What counts as a failed or refused COM call: an automation error, a Windows API error, a
// missing member or object, a value of the wrong type, a value that does not convert.
using _COM_ERR = ErrorKinds<errors::ComError, errors::Win32Error, errors::MissingMemberError,
                            errors::WrongTypeError, errors::BadValueError>;

// Registers the reset callback with the COM worker; the start-up calls it once.
void load();

// The slide mirror.
J snapshot();
// The picture a slide of w x h points is exported as, in pixels: _EXPORT_W wide, unless it would
// then be taller than _EXPORT_MAX_H; never less than a pixel a side.
std::pair<int, int> _export_size(double w, double h);
std::string image();
std::optional<J> cached_state();
J locate(double nx, double ny);

// Insertion and the edits of the tablet; each makes the next snapshot export again.
J insert(const std::string &omml, const J &target, std::optional<double> size);
J insert_picture(const std::string &data, const J &target);
J resize(double size);
J undo_last();
// What undo_last would take back, read from any thread: {kind, size} of the last insertion
// (size only once resized), or null when there is none or it is past its time.
J last_insertion();
J shapes();
J move(const J &ids, double dx, double dy, const J &slide = nullptr, const J &revision = nullptr);
J delete_(const J &ids, const J &slide = nullptr, const J &revision = nullptr);
J goto_(long delta);

// The COM reset callback: the gate invalidated, the last insertion forgotten.
void abandon_cache();
// A deck was closed under the tablet (its file left the folder): the picture, the state of the
// slide and the record of the last insertion go with it, so no reply reads what it held.
void forget_shown();

// Internals the photo pipeline's slide insertion calls on the COM worker.
struct Binding {
  com::Object app, pres, win; // win null without an edit window
};
Binding _bind();
void _require_window(const com::Object &win);
com::Object _current_slide(const Binding &b);
std::string _norm(std::string_view text);
void _invalidate_gate();
J _shape_key(const com::Object &shape);
com::Object _shape_by_key(const com::Object &slide, const J &key);
bool _has_text(const com::Object &shape);
std::optional<std::string> _text_of(const com::Object &range);
// What a text target carries of its shape's whole text, so an insertion can tell the text it
// was tapped in from another that a deck saved over since holds under the same key.
std::string _tapped_sig(const std::string &text);
struct Package {
  com::Object pres;
  std::string path;
  com::Object shape;
};
Package _eq_shape(const com::Object &app, const std::string &omml);
// Closes the package and deletes its file.
void discard_package(const Package &pkg);
// What a batch of pastes onto one slide carries from one paste to the next: the slide's shape
// keys as the last paste left them, so a paste reads only the shape it made; the time its
// pastes may still wait in all; and the shape the last paste made, with the record of the last
// insertion it wrote.
struct PasteBatch {
  std::vector<J> keys;
  std::unordered_set<std::string> key_texts; // the keys as text, for a look-up per shape
  bool keys_known = false;
  double wait_left = _BATCH_PASTE_WAIT;
  com::Object shape;
  J record;
};
// Makes a record that an earlier paste wrote the record of the last insertion again.
void _restore_last(J record);
J _insert_blank(const com::Object &pres, const com::Object &win, const com::Object &slide,
                const J &target, const com::Object &eshape, const std::string &eq_text,
                std::optional<double> size, PasteBatch *batch = nullptr);

// Reads a received photo as an upright image; throws on bytes that hold no picture. The
// start-up hands in the photo pipeline's reader, so this module needs no photo code of its own.
using PhotoReader = std::function<cv::Mat(std::span<const std::uint8_t>)>;
void set_photo_reader(PhotoReader read);

// Seams: the clock of waits, gates and records (the real one when null).
void set_clock(clock::Clock *clock);
clock::Clock &clock();

} // namespace qbl::slidestate
