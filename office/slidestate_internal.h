#pragma once
// What the slide model's source files (and its tests) share: the insertions' inner steps, the
// module state behind the mirror and the edits, the guards of COM reads and steps, the checks of
// a slide the tablet names, and the small conversions the sides use.
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/slidestate.h"
#include "platform/com/com.h"
#include "support/errors.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qbl::slidestate {

// Internals of the insertions, on the COM worker.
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

// The slide's shapes as {"l", "t", "w", "h", "text", "placeholder"}; unreadable ones left out.
J _slide_shapes(const com::Object &slide);
// The placed entry of the formula shape of that key: {"id", "l", "t", "w", "h"}, or
// {"id", "gone": true} when the slide no longer has it.
J _read_back(const com::Object &slide, const J &key);

} // namespace qbl::slidestate

namespace qbl::slidestate::detail {

logsetup::Logger &log();

template <class F, class H> auto com_guard(F &&f, H &&on_fail) -> decltype(f()) {
  return _COM_ERR::guard(std::forward<F>(f), std::forward<H>(on_fail));
}

// Runs f; a failure of one of the five COM error kinds gives nullopt.
template <class F> auto optional_read(F &&f) -> std::optional<decltype(f())> {
  using R = std::optional<decltype(f())>;
  return com_guard([&]() -> R { return f(); },
                   [](const std::exception &) -> R { return std::nullopt; });
}

template <class F> auto com_step(std::string_view label, F &&f) {
  try {
    return f();
  } catch (const errors::ComError &e) {
    log().warning("WPS 演示没有响应「%s」：%s", std::string(label).c_str(), e.what());
    throw userfaults::Busy("WPS 演示没有响应「" + std::string(label) + "」这一步",
                           "确认 WPS 演示没有弹出对话框，稍后再试", "com");
  }
}

// Every edit leaves the gate open, whether it returned or failed.
template <class F> auto _with_gate_invalidation(F &&f) {
  struct Invalidate {
    ~Invalidate() { _invalidate_gate(); }
  } invalidate;
  return f();
}

struct Signature {
  std::string full_name;
  long long index = 0, count = 0, shapes = 0;
  bool operator==(const Signature &) const = default;
};

struct SlideRecord {
  std::optional<std::string> revision;
  std::shared_ptr<const std::string> png = std::make_shared<const std::string>();
  long long slide = 0, count = 0;
  double w = 960.0, h = 540.0;
  std::string name;
  std::optional<Signature> gate;
  double exported_at = 0.0;
};

// The shared state: request threads read it, the COM worker and the reset thread write it.
struct Module {
  std::timed_mutex _lock; // held by snapshot from its first step to its last
  std::mutex mu;          // guards state and last for the moment of a read or a write
  SlideRecord _state;
  J _last = J::object();
};

Module &mod();
SlideRecord state_copy();

long long to_int(const com::Variant &v);
double to_real(const com::Variant &v);
std::string to_text(const com::Variant &v);
com::Object obj(const com::Object &o, std::string_view member);
void require_finite(double v);

struct SlideSize {
  double w, h;
};
SlideSize slide_size(const com::Object &pres);

std::u32string u32(const std::string &s);

void _check_revision(const J &revision);
bool absent_slide(const J &slide);
long long slide_number(const J &slide);
com::Object _target_slide(const Binding &b, const J &slide);
void _show_slide(const com::Object &pres, const com::Object &win, long long idx);
bool keys_equal(const J &a, const J &b);
std::string key_text(const J &key);

} // namespace qbl::slidestate::detail
