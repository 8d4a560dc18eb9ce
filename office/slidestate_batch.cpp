// A batch of formulas onto the slide the user sees in one office task: the slide read before
// the first paste, every formula pasted at the slide's top-left corner, measured, given the
// batch's font size and placed where the caller's geometry puts it; a failure takes back what
// the batch pasted.
#include "office/slidestate.h"
#include "office/slidestate_internal.h"

#include "platform/com/callrun.h"
#include "support/errors.h"

#include <cmath>

namespace qbl::slidestate {
using com::Object;
using namespace detail;

namespace {

// The batch's lines are the photo pipeline's, whose batch it is.
logsetup::Logger &batch_log() { return logsetup::get("qbl.shotplace"); }

Object text_range(const Object &shape) { return obj(obj(shape, "TextFrame"), "TextRange"); }

// A pasted formula: its key on the slide, the shape found for it (null once it vanished) and
// the record of the last insertion its paste wrote.
struct Pasted {
  J key;
  Object shape;
  J record;
};

// batch: what the pastes of this call carry from one to the next (the slide's keys, the time
// left to wait), so each paste reads only the shape it made.
Pasted paste_one(const Binding &b, const Object &slide, const std::string &omml,
                 std::optional<double> size, PasteBatch &batch) {
  Package pkg = _eq_shape(b.app, omml);
  struct Discard {
    const Package &p;
    ~Discard() { discard_package(p); }
  } discard{pkg};
  auto text = optional_read([&] { return _text_of(text_range(pkg.shape)); });
  const std::string signature = _norm(text && *text ? **text : std::string());
  J placed = _insert_blank(b.pres, b.win, slide, J{{"left", 0.0}, {"top", 0.0}}, pkg.shape,
                           signature, size, &batch);
  return {placed["shape"], batch.shape, batch.record};
}

// Width and height of a pasted shape; nullopt when it is gone from the slide.
std::optional<std::pair<double, double>> size_of(Pasted &p, const Object &slide) {
  if (p.shape) {
    auto s = optional_read([&] {
      return std::pair{to_real(p.shape.get("Width")), to_real(p.shape.get("Height"))};
    });
    if (s)
      return s;
    // an unreadable shape may have been deleted under us: only a lookup tells
    if (_shape_by_key(slide, p.key))
      throw errors::ComError(-2147467259, "读不到公式形状的大小");
  }
  p.shape = Object();
  return std::nullopt;
}

// Deletes what the batch pasted, so a failed batch leaves the slide as the user had it; returns
// how many stay because the program would not let them go (a full disk it cannot save on).
// Each is looked up by its key: a program that re-read its file holds other objects now.
int roll_back(const Object &slide, const std::vector<Pasted> &pasted) {
  int removed = 0, left = 0;
  const Pasted *last_left = nullptr;
  for (const Pasted &p : pasted) {
    auto shape = optional_read([&] { return _shape_by_key(slide, p.key); });
    if (!shape || !*shape) { // gone already: the program dropped the change it could not save
      ++removed;
      continue;
    }
    try {
      shape->call("Delete");
    } catch (const std::exception &) {
      // counted below with those that stay
    }
    if (optional_read([&] {
          return static_cast<bool>(_shape_by_key(slide, p.key));
        }).value_or(true)) {
      ++left;
      last_left = &p;
    } else {
      ++removed;
    }
  }
  if (!last_left) {
    batch_log().warning("照片公式没有全部插入，已撤回先贴上的 %d 个", removed);
    // the last-insert record named a formula that is gone now
    abandon_cache();
    return 0;
  }
  batch_log().warning("照片公式没有全部插入，已撤回先贴上的 %d 个，%d 个撤不回，留在幻灯片上",
                      removed, left);
  // undo takes the last of those that stay
  _restore_last(last_left->record);
  _invalidate_gate();
  return left;
}

J entry_of(const Object &shape, const J &key) {
  return J{{"id", key},
           {"l", to_real(shape.get("Left"))},
           {"t", to_real(shape.get("Top"))},
           {"w", to_real(shape.get("Width"))},
           {"h", to_real(shape.get("Height"))}};
}

} // namespace

J _slide_shapes(const Object &slide) {
  Object shapes = obj(slide, "Shapes");
  const long long n = to_int(shapes.get("Count"));
  J out = J::array();
  for (long long i = 1; i <= n; ++i) {
    Object s = shapes.item(i);
    auto m = optional_read([&] {
      J m{{"l", to_real(s.get("Left"))},
          {"t", to_real(s.get("Top"))},
          {"w", to_real(s.get("Width"))},
          {"h", to_real(s.get("Height"))},
          {"text", ""},
          {"placeholder", false}};
      m["placeholder"] = optional_read([&] { return to_int(s.get("Type")) == 14; }).value_or(false);
      if (_has_text(s))
        m["text"] = to_text(text_range(s).get("Text"));
      return m;
    });
    if (m)
      out.push_back(std::move(*m));
  }
  return out;
}

J _read_back(const Object &slide, const J &key) {
  Object shape = _shape_by_key(slide, key);
  if (!shape)
    return J{{"id", key}, {"gone", true}};
  return entry_of(shape, key);
}

void require_slide() {
  Binding b = _bind();
  _require_window(b.win);
  _current_slide(b);
}

J insert_batch(std::size_t count, const std::function<std::string(std::size_t)> &omml,
               const BatchLayout &layout, std::optional<double> size, const BatchHooks &hooks) {
  Binding b = _bind();
  _require_window(b.win);
  Object slide = _current_slide(b);
  const SlideSize page = slide_size(b.pres);
  // read before the first paste, so the new formulas are none of the slide's shapes
  const BatchSlide before{page.w, page.h, _slide_shapes(slide)};

  std::vector<Pasted> pasted;
  PasteBatch batch;
  // the deck's file is written once, as the batch ends, not after each of its changes
  com::CallRun run;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      if (hooks.before_each)
        hooks.before_each();
      pasted.push_back(paste_one(b, slide, omml(i), size, batch));
      if (hooks.pasted)
        hooks.pasted(static_cast<int>(pasted.size()));
    }

    // Only the formulas still on the slide take part in the layout.
    std::vector<Measured> live;
    for (std::size_t i = 0; i < pasted.size(); ++i)
      if (pasted[i].shape)
        live.push_back({i, 0, 0});
    auto measure = [&] {
      std::vector<Measured> kept;
      for (const Measured &m : live)
        if (auto s = size_of(pasted[m.index], slide))
          kept.push_back({m.index, s->first, s->second});
      live = std::move(kept);
    };
    measure();
    J reported = size ? J(*size) : J();
    if (layout.font_size) {
      const double base =
          live.empty()
              ? 28.0
              : to_real(obj(text_range(pasted[live.front().index].shape), "Font").get("Size"));
      const double chosen = layout.font_size(before, live, base);
      if (std::fabs(chosen - base) >= 1)
        for (const Measured &m : live)
          optional_read([&] {
            obj(text_range(pasted[m.index].shape), "Font").put("Size", chosen);
            return true;
          });
      reported = chosen;
      measure();
    }
    const BatchPlaces places = layout.place(before, live);

    J shapes = J::array();
    J gone = J::array();
    std::vector<bool> placed(pasted.size(), false);
    for (std::size_t k = 0; k < live.size() && k < places.at.size(); ++k) {
      Pasted &p = pasted[live[k].index];
      std::optional<J> moved;
      try {
        p.shape.put("Left", places.at[k].first);
        p.shape.put("Top", places.at[k].second);
        moved = entry_of(p.shape, p.key);
      } catch (...) {
        // a formula deleted meanwhile is gone; any other failure fails the batch
        if (!_read_back(slide, p.key).contains("gone"))
          throw;
        p.shape = Object();
        continue;
      }
      placed[live[k].index] = true;
      shapes.push_back(std::move(*moved));
    }
    for (std::size_t i = 0; i < pasted.size(); ++i)
      if (!placed[i] && !pasted[i].shape)
        gone.push_back(pasted[i].key);
    _invalidate_gate();
    const auto slide_index = to_int(slide.get("SlideIndex"));
    run.finish();
    J out{{"slide", slide_index},
          {"count", shapes.size()},
          {"shapes", std::move(shapes)},
          {"crowded", places.crowded},
          {"size", reported}};
    if (!gone.empty()) {
      batch_log().warning("有 %d 个刚贴上的公式在幻灯片上不见了", static_cast<int>(gone.size()));
      out["gone"] = std::move(gone);
    }
    return out;
  } catch (...) {
    if (pasted.empty())
      throw;
    if (int left = roll_back(slide, pasted); left > 0)
      throw BatchFailed(std::current_exception(), left);
    throw;
  }
}

} // namespace qbl::slidestate
