#include "office/slidestate.h"
#include "office/slidestate_internal.h"

#include "foundation/userfaults.h"
#include "office/suiteprobe.h"
#include "support/digest.h"
#include "support/errors.h"
#include "support/memaccount.h"
#include "support/numbers.h"
#include "support/qbl_paths.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace qbl::slidestate {
namespace fs = std::filesystem;
using com::Object;
using com::Variant;
using userfaults::Busy;
using userfaults::NotReady;
using namespace detail;

// ---- public: the mirror ------------------------------------------------------------------------

namespace {

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw errors::FileNotFoundError(ENOENT, "读不到导出的页图", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The slide rendered by the program into a temporary file, read back; the file never stays.
std::string _export_png(const Object &slide, int width, int height) {
  const std::string path = qbl_paths::temp_file("slide.png");
  std::string png;
  try {
    slide.call("Export", {Variant(path), Variant("PNG"), Variant(width), Variant(height)});
    png = read_file(path);
  } catch (...) {
    std::error_code ec;
    fs::remove(path, ec);
    throw;
  }
  std::error_code ec;
  if (!fs::remove(path, ec) && ec)
    log().debug("页图临时文件暂时删不掉");
  return png;
}

// The presentation the tablet mirrors. With none open because the program refused the file,
// the tablet is told why, as for a document the writer refused.
Binding shown_presentation() {
  try {
    return _bind();
  } catch (const NotReady &e) {
    if (e.code() != "no_pres" && e.code() != "no_ppt")
      throw;
    if (auto why =
            suiteprobe::refusal_in(suiteprobe::frame_notice(suiteprobe::presentation_processes())))
      suiteprobe::refuse_shown(*why, true);
    throw;
  }
}

} // namespace

std::pair<int, int> _export_size(double w, double h) {
  double height = std::trunc(_EXPORT_W * h / w);
  if (!(height >= 1)) // also what no slide size gives: zero, negative or not a number
    height = 1;
  if (height <= _EXPORT_MAX_H)
    return {_EXPORT_W, static_cast<int>(height)};
  const double width = std::trunc(_EXPORT_W * (_EXPORT_MAX_H / height));
  return {std::max(1, static_cast<int>(std::min<double>(width, _EXPORT_W))), _EXPORT_MAX_H};
}

namespace {

J snapshot_of_shown() {
  std::unique_lock lock(mod()._lock, std::defer_lock);
  // An export that hangs must not wedge every later worker behind it.
  if (!lock.try_lock_for(std::chrono::duration<double>(_SNAPSHOT_LOCK_WAIT)))
    throw Busy("电脑端正忙，稍等一下", "几秒后会自动恢复", "busy");
  Binding b = shown_presentation();
  Object slide = _current_slide(b);
  const SlideSize size = slide_size(b.pres);
  const long long idx = to_int(slide.get("SlideIndex"));
  Signature sig{to_text(b.pres.get("FullName")), idx, to_int(obj(b.pres, "Slides").get("Count")),
                to_int(obj(slide, "Shapes").get("Count"))};
  const double now = clock().monotonic();
  {
    std::lock_guard g(mod().mu);
    const SlideRecord &st = mod()._state;
    if (st.revision && !st.revision->empty() && st.gate && *st.gate == sig &&
        now - st.exported_at < EXPORT_MIN_INTERVAL)
      return J{{"ok", true},     {"revision", *st.revision},
               {"slide", idx},   {"count", st.count},
               {"w", size.w},    {"h", size.h},
               {"name", st.name}};
  }
  const auto [width, height] = _export_size(size.w, size.h);
  std::string png = _export_png(slide, width, height);
  const std::string revision = digest::md5_hex16(png) + "-" + std::to_string(idx);
  const long long count = to_int(obj(b.pres, "Slides").get("Count"));
  const std::string name = to_text(b.pres.get("Name"));
  std::lock_guard g(mod().mu);
  SlideRecord &st = mod()._state;
  st.gate = sig;
  st.exported_at = now;
  if (st.revision != revision) {
    st.revision = revision;
    st.png = std::make_shared<const std::string>(std::move(png));
  }
  st.slide = idx;
  st.count = count;
  st.w = size.w;
  st.h = size.h;
  st.name = name;
  return J{{"ok", true},  {"revision", revision}, {"slide", idx}, {"count", count},
           {"w", size.w}, {"h", size.h},          {"name", name}};
}

} // namespace

J snapshot() {
  try {
    return snapshot_of_shown();
  } catch (const memaccount::OverShareError &) {
    // what the deck grows into to show this page is more than one job may hold
    suiteprobe::refuse_shown(suiteprobe::Refusal::TooLarge, true);
  }
}

std::string image() { return *state_copy().png; }

std::optional<J> cached_state() {
  SlideRecord st = state_copy();
  if (!st.revision || st.revision->empty())
    return std::nullopt;
  return J{{"ok", true},        {"revision", *st.revision},
           {"slide", st.slide}, {"count", st.count},
           {"w", st.w},         {"h", st.h},
           {"name", st.name},   {"stale", true}};
}

namespace {

// The line of a text range a tap at height y falls on: the first line whose bounds hold y,
// else the nearest (the upper one of two as near); line 1 when none can be read. Lines stand
// top to bottom, so it is found by halving; a line whose bounds cannot be read makes it scan
// every line instead.
long long tapped_line(const Object &tr, long long count, double y) {
  struct Bounds {
    double top, bottom;
  };
  std::map<long long, std::optional<Bounds>> seen;
  auto bounds = [&](long long k) {
    auto it = seen.find(k);
    if (it == seen.end())
      it = seen.emplace(k, optional_read([&] {
                          auto l = tr.call("Lines", {Variant(k), Variant(1)}).as_object();
                          const double top = to_real(l.get("BoundTop"));
                          return Bounds{top, top + to_real(l.get("BoundHeight"))};
                        }))
               .first;
    return it->second;
  };
  auto scan = [&] {
    long long line = 1;
    double best = std::numeric_limits<double>::infinity();
    for (long long k = 1; k <= count; ++k) {
      auto b = bounds(k);
      if (!b)
        continue;
      if (b->top <= y && y <= b->bottom)
        return k;
      const double d = b->top > y ? b->top - y : y - b->bottom;
      if (d < best) {
        best = d;
        line = k;
      }
    }
    return line;
  };
  // the last line starting at or above y
  long long lo = 1, hi = count, above = 0;
  while (lo <= hi) {
    const long long mid = lo + (hi - lo) / 2;
    auto b = bounds(mid);
    if (!b)
      return scan();
    if (b->top <= y) {
      above = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (above == 0)
    return 1; // every line starts below the tap: the first is the nearest
  auto b = bounds(above);
  if (y <= b->bottom) {
    // lines that touch share their edge: the first that holds y
    long long first = above;
    while (first > 1) {
      auto prev = bounds(first - 1);
      if (!prev)
        return scan();
      if (prev->bottom < y)
        break;
      --first;
    }
    return first;
  }
  if (above == count)
    return above;
  auto next = bounds(above + 1);
  if (!next)
    return scan();
  return next->top - y < y - b->bottom ? above + 1 : above;
}

// The position of the first character of a line whose middle lies right of x, when one does;
// nullopt when none does or a character's bounds cannot be read on the way. Characters stand
// left to right, so it is found by halving; an unreadable one makes it scan them in order.
std::optional<long long> tapped_character(const Object &tr, long long start, long long len,
                                          double x) {
  std::map<long long, std::optional<double>> seen;
  auto middle = [&](long long j) {
    auto it = seen.find(j);
    if (it == seen.end())
      it = seen.emplace(
                   j, optional_read([&] {
                     auto c = tr.call("Characters", {Variant(start + j), Variant(1)}).as_object();
                     return to_real(c.get("BoundLeft")) + to_real(c.get("BoundWidth")) / 2;
                   }))
               .first;
    return it->second;
  };
  auto scan = [&]() -> std::optional<long long> {
    for (long long j = 0; j < len; ++j) {
      auto m = middle(j);
      if (!m)
        return std::nullopt;
      if (*m > x)
        return start + j;
    }
    return std::nullopt;
  };
  long long lo = 0, hi = len - 1, right = -1;
  while (lo <= hi) {
    const long long mid = lo + (hi - lo) / 2;
    auto m = middle(mid);
    if (!m)
      return scan();
    if (*m > x) {
      right = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  if (right < 0)
    return std::nullopt;
  return start + right;
}

} // namespace

J locate(double nx, double ny) {
  require_finite(nx);
  require_finite(ny);
  Binding b = _bind();
  Object slide = _current_slide(b);
  const SlideSize size = slide_size(b.pres);
  const double x = std::clamp(nx, 0.0, 1.0) * size.w, y = std::clamp(ny, 0.0, 1.0) * size.h;
  auto shapes = obj(slide, "Shapes");
  const long long n = to_int(shapes.get("Count"));
  Object chosen;
  long long chosen_z = -1;
  for (long long i = 1; i <= n; ++i) {
    auto s = shapes.item(i);
    auto box = optional_read([&] {
      return std::array<double, 4>{to_real(s.get("Left")), to_real(s.get("Top")),
                                   to_real(s.get("Width")), to_real(s.get("Height"))};
    });
    if (!box)
      continue;
    auto [l, t, w, h] = *box;
    if (!(l <= x && x <= l + w && t <= y && y <= t + h))
      continue;
    const long long z = optional_read([&] { return to_int(s.get("ZOrderPosition")); }).value_or(i);
    if (z > chosen_z) {
      chosen = s;
      chosen_z = z;
    }
  }
  const long long slide_idx = to_int(slide.get("SlideIndex"));
  if (!chosen || !_has_text(chosen))
    return J{{"kind", "blank"},
             {"left", numbers::round_half_even(x, 1)},
             {"top", numbers::round_half_even(y, 1)},
             {"slide", slide_idx},
             {"w", size.w},
             {"h", size.h},
             {"preview", chosen ? "图形上（会放一个独立公式框）" : "空白处"}};
  auto tr = obj(obj(chosen, "TextFrame"), "TextRange");
  const std::optional<std::string> whole = _text_of(tr);
  const long long lines =
      optional_read([&] { return to_int(tr.get("Lines").as_object().get("Count")); }).value_or(1);
  const long long line = tapped_line(tr, lines, y);
  auto l = tr.call("Lines", {Variant(line), Variant(1)}).as_object();
  const long long start = to_int(l.get("Start")), len = to_int(l.get("Length"));
  const std::string line_text = to_text(l.get("Text"));
  long long end = start + len;
  // a line ends in its break, a paragraph's or a line break's (U+000B): the formula goes
  // before it and stays on the line
  if (!line_text.empty() &&
      (line_text.back() == '\r' || line_text.back() == '\n' || line_text.back() == '\v'))
    end = start + std::max(len - 1, 0LL);
  const long long index = tapped_character(tr, start, len, x).value_or(end);
  J font_size = nullptr;
  if (auto fsz = optional_read([&] {
        auto c = tr.call("Characters", {Variant(std::max(index - 1, 1LL)), Variant(1)}).as_object();
        return to_real(obj(c, "Font").get("Size"));
      });
      fsz && *fsz > 0 && *fsz < 1000)
    font_size = *fsz;
  std::u32string lt = u32(line_text);
  const size_t c =
      static_cast<size_t>(std::clamp(index - start, 0LL, static_cast<long long>(lt.size())));
  std::string preview =
      text::strip(text::encode(lt.substr(0, c)) + "|" + text::encode(lt.substr(c)));
  std::u32string pv = u32(preview);
  if (pv.size() > 40)
    preview = text::encode(pv.substr(0, 40));
  return J{{"kind", "text"},
           {"shape", _shape_key(chosen)},
           {"shape_name", to_text(chosen.get("Name"))},
           {"index", index},
           {"line", line},
           {"slide", slide_idx},
           {"font_size", font_size},
           {"w", size.w},
           {"h", size.h},
           {"preview", preview},
           {"text_sig", whole ? J(_tapped_sig(*whole)) : J()}};
}

} // namespace qbl::slidestate
