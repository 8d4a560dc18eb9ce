#include "office/slidestate.h"
#include "office/slidestate_internal.h"

#include "foundation/userfaults.h"
#include "support/errors.h"
#include "support/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qbl::slidestate {
using com::Object;
using userfaults::BadInput;
using userfaults::Busy;
using namespace detail;

// ---- public: the shapes of a slide, and turning pages ---------------------------------------

J shapes() {
  Binding b = _bind();
  Object slide = _current_slide(b);
  const SlideSize size = slide_size(b.pres);
  auto coll = obj(slide, "Shapes");
  const long long n = to_int(coll.get("Count"));
  J list = J::array();
  for (long long i = 1; i <= n; ++i) {
    auto s = coll.item(i);
    auto entry = optional_read([&] {
      J e{{"id", _shape_key(s)},          {"name", to_text(s.get("Name"))},
          {"l", to_real(s.get("Left"))},  {"t", to_real(s.get("Top"))},
          {"w", to_real(s.get("Width"))}, {"h", to_real(s.get("Height"))}};
      const bool has = _has_text(s);
      e["has_text"] = has;
      if (has)
        e["text"] = text::encode(
            u32(to_text(obj(obj(s, "TextFrame"), "TextRange").get("Text"))).substr(0, 20));
      return e;
    });
    if (entry)
      list.push_back(*entry);
  }
  auto rev = state_copy().revision;
  return J{{"slide", to_int(slide.get("SlideIndex"))},
           {"w", size.w},
           {"h", size.h},
           {"shapes", list},
           {"revision", rev ? J(*rev) : J()}};
}

namespace {

J id_list(const J &ids) {
  if (ids.is_null() || (ids.is_boolean() && !ids.get<bool>()))
    return J::array();
  if (!ids.is_array())
    throw errors::WrongTypeError("ids is no list");
  return ids;
}

// A tablet that sends neither the slide nor the revision it saw would act on whatever slide
// the PC shows now: its ids may name other shapes there.
void refuse_blind(const J &ids, const J &slide, const J &revision) {
  const bool no_revision =
      revision.is_null() || (revision.is_string() && revision.get<std::string>().empty());
  if (!ids.empty() && no_revision && absent_slide(slide))
    throw Busy("页面刚变过，平板还没同步", "等一下再试", "stale");
}

// The slide an edit of shapes acts on, after the checks every such edit makes, in this order:
// the presentation, ids without slide or revision, the revision, the slide.
Object checked_slide(const J &ids, const J &slide_arg, const J &revision) {
  Binding b = _bind();
  refuse_blind(ids, slide_arg, revision);
  _check_revision(revision);
  return _target_slide(b, slide_arg);
}

void check_coordinate(double v) {
  if (!(std::fabs(v) <= _MAX_COORD))
    throw BadInput("移动的距离太大，形状会移出幻灯片能存的范围", "在平板上重新拖一次", "bad_input");
}

} // namespace

J move(const J &ids_in, double dx, double dy, const J &slide_arg, const J &revision) {
  return _with_gate_invalidation([&] {
    require_finite(dx);
    require_finite(dy);
    // no two places of a slide file lie further apart than twice the largest coordinate
    check_coordinate(dx / 2);
    check_coordinate(dy / 2);
    const J ids = id_list(ids_in);
    Object slide = checked_slide(ids, slide_arg, revision);
    // Where each shape ends (a key given twice moves it twice) must be a place the file can
    // hold; a move that leaves one outside is refused before any shape moves.
    std::vector<std::pair<Object, J>> found;
    std::map<std::string, std::array<double, 3>> ends; // key: left, top, moves
    for (const J &key : ids) {
      Object s = _shape_by_key(slide, key);
      if (!s)
        continue;
      const std::string k = key_text(_shape_key(s));
      auto it = ends.find(k);
      if (it == ends.end())
        it =
            ends.emplace(k, std::array<double, 3>{to_real(s.get("Left")), to_real(s.get("Top")), 0})
                .first;
      auto &[left, top, moves] = it->second;
      ++moves;
      check_coordinate(left + moves * dx);
      check_coordinate(top + moves * dy);
      found.emplace_back(s, key);
    }
    long long moved = 0;
    for (auto &[s, key] : found) {
      com_step("移动形状", [&] {
        s.put("Left", to_real(s.get("Left")) + dx);
        s.put("Top", to_real(s.get("Top")) + dy);
      });
      ++moved;
    }
    return J{{"moved", moved}, {"slide", to_int(slide.get("SlideIndex"))}};
  });
}

J delete_(const J &ids_in, const J &slide_arg, const J &revision) {
  return _with_gate_invalidation([&] {
    const J ids = id_list(ids_in);
    Object slide = checked_slide(ids, slide_arg, revision);
    long long deleted = 0;
    for (const J &key : ids) {
      Object s = _shape_by_key(slide, key);
      if (!s)
        continue; // a key given twice: the shape went the first time
      com_step("删除形状", [&] { s.call("Delete"); });
      ++deleted;
    }
    const long long idx = to_int(slide.get("SlideIndex"));
    {
      std::lock_guard lock(mod().mu);
      const J &last = mod()._last;
      const std::string kind = last.value("kind", "");
      if ((kind == "blank" || kind == "picture") && last.contains("shape") &&
          last.value("slide", -1LL) == idx && std::any_of(ids.begin(), ids.end(), [&](const J &k) {
            return keys_equal(k, last["shape"]);
          }))
        mod()._last = J::object();
    }
    return J{{"deleted", deleted}, {"slide", idx}};
  });
}

J goto_(long delta) {
  return _with_gate_invalidation([&] {
    Binding b = _bind();
    auto shown = optional_read([&]() -> std::optional<long long> {
      auto shows = obj(b.app, "SlideShowWindows");
      if (to_int(shows.get("Count")) <= 0)
        return std::nullopt;
      auto view = obj(shows.item(1), "View");
      com_step("放映翻页", [&] { view.call(delta > 0 ? "Next" : "Previous"); });
      return to_int(obj(view, "Slide").get("SlideIndex"));
    });
    if (shown && *shown)
      return J{{"slide", **shown}};
    if (!shown)
      log().debug("放映窗口不可用，按编辑视图翻页");
    _require_window(b.win);
    long long target = 0;
    com_step("翻页", [&] {
      const long long now = to_int(obj(obj(b.win, "View"), "Slide").get("SlideIndex"));
      const long long count = to_int(obj(b.pres, "Slides").get("Count"));
      // a step further than the slides go is the last (or first) slide, whatever its size
      const long long step = std::clamp(static_cast<long long>(delta), -count, count);
      target = std::max(std::min(now + step, count), 1LL);
      _show_slide(b.pres, b.win, target);
    });
    return J{{"slide", target}};
  });
}

} // namespace qbl::slidestate
