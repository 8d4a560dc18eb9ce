#include "photo/shotplace.h"
#include "photo/shotplace_internal.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/slidestate.h"
#include "platform/com/callrun.h"
#include "support/errors.h"

#include <cmath>

namespace qbl::shotplace {
namespace {

using com::Object;
using com::Variant;
namespace ss = slidestate;

// The caller gave up waiting and asked the batch to end before its next formula.
void stop_if_asked(const Progress *progress) {
  if (progress && progress->stop)
    throw errors::TimeoutError("照片公式这一批停在了调用方等不下去的时候");
}

logsetup::Logger &log() { return logsetup::get("qbl.shotplace"); }

// Runs f; one of the automation error kinds gives nullopt, every other failure passes.
template <class F> auto com_read(F &&f) -> std::optional<decltype(f())> {
  using R = std::optional<decltype(f())>;
  return ss::_COM_ERR::guard([&]() -> R { return f(); },
                             [](const std::exception &) -> R { return std::nullopt; });
}

Object obj(const Object &o, const char *member) { return o.get(member).as_object(); }

// A pasted formula: its key on the slide, the shape found for it (null once it vanished) and
// the record of the last insertion its paste wrote.
struct Pasted {
  J key;
  Object shape;
  J record;
};

// batch: what the pastes of this call carry from one to the next (the slide's keys, the time
// left to wait), so each paste reads only the shape it made.
Pasted _paste_one(const ss::Binding &b, const Object &slide, const std::string &omml,
                  std::optional<double> size, ss::PasteBatch &batch) {
  ss::Package pkg = ss::_eq_shape(b.app, omml);
  struct Discard {
    const ss::Package &p;
    ~Discard() { ss::discard_package(p); }
  } discard{pkg};
  auto text = com_read([&] { return ss::_text_of(obj(obj(pkg.shape, "TextFrame"), "TextRange")); });
  const std::string signature = ss::_norm(text && *text ? **text : std::string());
  J placed = ss::_insert_blank(b.pres, b.win, slide, J{{"left", 0.0}, {"top", 0.0}}, pkg.shape,
                               signature, size, &batch);
  return {placed["shape"], batch.shape, batch.record};
}

// Width and height of a pasted shape; nullopt when it is gone from the slide.
std::optional<slotplan::Size> size_of(Pasted &p, const Object &slide) {
  if (p.shape) {
    auto s = com_read([&] {
      return slotplan::Size{p.shape.get("Width").as_double(), p.shape.get("Height").as_double()};
    });
    if (s)
      return s;
    // an unreadable shape may have been deleted under us: only a lookup tells
    if (ss::_shape_by_key(slide, p.key))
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
    auto shape = com_read([&] { return ss::_shape_by_key(slide, p.key); });
    if (!shape || !*shape) { // gone already: the program dropped the change it could not save
      ++removed;
      continue;
    }
    try {
      shape->call("Delete");
    } catch (const std::exception &) {
      // counted below with those that stay
    }
    if (com_read([&] {
          return static_cast<bool>(ss::_shape_by_key(slide, p.key));
        }).value_or(true)) {
      ++left;
      last_left = &p;
    } else {
      ++removed;
    }
  }
  if (!last_left) {
    log().warning("照片公式没有全部插入，已撤回先贴上的 %d 个", removed);
    // the last-insert record named a formula that is gone now
    ss::abandon_cache();
    return 0;
  }
  log().warning("照片公式没有全部插入，已撤回先贴上的 %d 个，%d 个撤不回，留在幻灯片上", removed,
                left);
  // undo takes the last of those that stay
  ss::_restore_last(last_left->record);
  ss::_invalidate_gate();
  return left;
}

double font_size(const Object &shape) {
  return obj(obj(obj(shape, "TextFrame"), "TextRange"), "Font").get("Size").as_double();
}

J entry_of(const Object &shape, const J &key) {
  return J{{"id", key},
           {"l", shape.get("Left").as_double()},
           {"t", shape.get("Top").as_double()},
           {"w", shape.get("Width").as_double()},
           {"h", shape.get("Height").as_double()}};
}

void require_finite(double v) {
  if (!std::isfinite(v) || v < 0)
    throw userfaults::BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本",
                               "bad_input");
}

} // namespace

J _slide_shapes(const Object &slide) {
  Object shapes = obj(slide, "Shapes");
  const std::int64_t n = shapes.get("Count").as_int();
  J out = J::array();
  for (std::int64_t i = 1; i <= n; ++i) {
    Object s = shapes.item(i);
    auto m = com_read([&] {
      J m{{"l", s.get("Left").as_double()},
          {"t", s.get("Top").as_double()},
          {"w", s.get("Width").as_double()},
          {"h", s.get("Height").as_double()},
          {"text", ""},
          {"placeholder", false}};
      m["placeholder"] = com_read([&] { return s.get("Type").as_int() == 14; }).value_or(false);
      if (ss::_has_text(s))
        m["text"] = obj(obj(s, "TextFrame"), "TextRange").get("Text").as_text();
      return m;
    });
    if (m)
      out.push_back(std::move(*m));
  }
  return out;
}

J _read_back(const Object &slide, const J &key) {
  Object shape = ss::_shape_by_key(slide, key);
  if (!shape)
    return J{{"id", key}, {"gone", true}};
  return entry_of(shape, key);
}

Formulas listed(const std::vector<std::string> &ommls) {
  return {ommls.size(), [&ommls](std::size_t i) { return ommls[i]; }};
}

J insert_ppt(const Formulas &formulas, const std::string &layout,
             const std::vector<slotplan::NormBox> &boxes, double photo_aspect,
             std::optional<double> size, Progress *progress) {
  require_finite(photo_aspect);
  if (size)
    require_finite(*size);
  for (const auto &b : boxes)
    for (double v : b)
      require_finite(v);
  const bool photo = layout == "photo" && !boxes.empty();
  if (photo && boxes.size() != formulas.count)
    throw userfaults::BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本",
                               "bad_input");
  ss::Binding b = ss::_bind();
  ss::_require_window(b.win);
  Object slide = ss::_current_slide(b);
  Object setup = obj(b.pres, "PageSetup");
  const double sw = setup.get("SlideWidth").as_double();
  const double sh = setup.get("SlideHeight").as_double();
  // read before the first paste, so the new formulas are no obstacles; both layouts keep off
  // them
  const auto occupied = slotplan::obstacles(_slide_shapes(slide), sw, sh);

  std::vector<Pasted> pasted;
  ss::PasteBatch batch;
  // the deck's file is written once, as the batch ends, not after each of its changes
  com::CallRun run;
  try {
    for (std::size_t i = 0; i < formulas.count; ++i) {
      stop_if_asked(progress);
      pasted.push_back(_paste_one(b, slide, formulas.omml(i), size, batch));
      if (progress)
        progress->inserted = static_cast<int>(pasted.size());
    }

    // Only the formulas still on the slide take part in the layout.
    std::vector<std::size_t> live;
    auto measure = [&] {
      std::vector<slotplan::Size> sizes;
      std::vector<std::size_t> kept;
      for (std::size_t i : live)
        if (auto s = size_of(pasted[i], slide)) {
          sizes.push_back(*s);
          kept.push_back(i);
        }
      live = std::move(kept);
      return sizes;
    };
    for (std::size_t i = 0; i < pasted.size(); ++i)
      if (pasted[i].shape)
        live.push_back(i);
    auto live_boxes = [&] {
      std::vector<slotplan::NormBox> out;
      for (std::size_t i : live)
        out.push_back(boxes[i]);
      return out;
    };

    std::vector<slotplan::Spot> positions;
    bool crowded = false;
    J reported = size ? J(*size) : J();
    if (photo) {
      auto sizes = measure();
      const double base = live.empty() ? 28.0 : font_size(pasted[live.front()].shape);
      // the arrangement goes where the slide's own shapes leave room, at the size that room
      // gives it
      const slotplan::SlideRect area =
          slotplan::photo_area(live_boxes(), photo_aspect, sw, sh, occupied);
      const double psize = slotplan::photo_font_size(live_boxes(), photo_aspect, sizes, base, area);
      if (std::fabs(psize - base) >= 1)
        for (std::size_t i : live)
          com_read([&] {
            obj(obj(obj(pasted[i].shape, "TextFrame"), "TextRange"), "Font").put("Size", psize);
            return true;
          });
      reported = psize;
      sizes = measure();
      positions = slotplan::from_photo(live_boxes(), photo_aspect, sizes, sw, sh, area, occupied);
    } else {
      auto r = slotplan::stack(measure(), sw, sh, occupied);
      positions = std::move(r.positions);
      crowded = r.crowded;
    }

    J shapes = J::array();
    J gone = J::array();
    std::vector<bool> placed(pasted.size(), false);
    for (std::size_t k = 0; k < live.size() && k < positions.size(); ++k) {
      Pasted &p = pasted[live[k]];
      std::optional<J> moved;
      try {
        p.shape.put("Left", positions[k].left);
        p.shape.put("Top", positions[k].top);
        moved = entry_of(p.shape, p.key);
      } catch (...) {
        // a formula deleted meanwhile is gone; any other failure fails the batch
        if (!_read_back(slide, p.key).contains("gone"))
          throw;
        p.shape = Object();
        continue;
      }
      placed[live[k]] = true;
      shapes.push_back(std::move(*moved));
    }
    for (std::size_t i = 0; i < pasted.size(); ++i)
      if (!placed[i] && !pasted[i].shape)
        gone.push_back(pasted[i].key);
    ss::_invalidate_gate();
    const auto slide_index = slide.get("SlideIndex").as_int();
    run.finish();
    J out{{"slide", slide_index},
          {"count", shapes.size()},
          {"shapes", std::move(shapes)},
          {"crowded", crowded},
          {"size", reported}};
    if (!gone.empty()) {
      log().warning("有 %d 个刚贴上的公式在幻灯片上不见了", static_cast<int>(gone.size()));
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

void require_target(const std::string &target, std::size_t count) {
  if (target == "word") {
    // a single formula falls back to whichever document the writer has, as insert_word does
    if (count > 1)
      anchorfind::resolve_window();
    return;
  }
  ss::Binding b = ss::_bind();
  ss::_require_window(b.win);
  ss::_current_slide(b);
}

namespace {

// What stands beside the caret of the mirrored writer window in its paragraph: something before
// it (before a selection's start) and something after it (behind a selection's end); nothing
// known when the writer cannot say.
struct Beside {
  bool before = false, after = false;
};
Beside beside_caret(const docpaste::Binding &b) {
  auto paragraph_at = [&](long pos) {
    return obj(obj(b.doc.call("Range", {pos, pos}).as_object(), "Paragraphs").item(1), "Range");
  };
  return com_read([&] {
           const Object sel = obj(b.win, "Selection");
           const long s = sel.get("Start").as_int(), e = sel.get("End").as_int();
           const long start = paragraph_at(s).get("Start").as_int();
           const long text_end = paragraph_at(e).get("End").as_int() - 1;
           return Beside{s > start, e < text_end};
         })
      .value_or(Beside{});
}

void type_paragraph(const docpaste::Binding &b) { obj(b.win, "Selection").call("TypeParagraph"); }

} // namespace

J insert_word(const Formulas &formulas, Progress *progress) {
  if (formulas.count == 0)
    return J{{"count", 0}};
  // The lines need the mirrored window: without one, refuse before the first formula lands
  // in whichever document the single insertion would fall back to; one formula goes there.
  std::optional<docpaste::Binding> mirrored;
  try {
    mirrored = anchorfind::resolve_window();
  } catch (const userfaults::NotReady &) {
    if (formulas.count > 1)
      throw;
  }
  int count = 0;
  // the document's file is written once, as the batch ends, not after each of its changes
  com::CallRun run;
  // Each formula on a line of its own, none joined to the user's text: a break before the first
  // when the caret has text before it, and after the last when text follows it.
  const Beside beside = mirrored ? beside_caret(*mirrored) : Beside{};
  if (beside.before)
    type_paragraph(*mirrored);
  for (std::size_t i = 0; i <= formulas.count; ++i) {
    try {
      if (i == formulas.count) {
        if (beside.after) {
          docpaste::Binding bound = anchorfind::resolve_window();
          const long end = obj(bound.win, "Selection").get("Start").as_int();
          type_paragraph(bound);
          bound.doc.call("Range", {end, end}).as_object().call("Select");
        }
        break;
      }
      if (i > 0) {
        stop_if_asked(progress);
        type_paragraph(anchorfind::resolve_window());
      }
      docpaste::insert_omml_into_active_word(formulas.omml(i));
    } catch (...) {
      if (count == 0)
        throw;
      const std::exception_ptr cause = std::current_exception();
      try {
        run.finish(); // what stays is what the file takes
      } catch (...) {
        log().warning("照片公式插到第 %d 个时失败，文档也没能写回文件，已全部撤回", count + 1);
        throw;
      }
      log().warning("照片公式插到第 %d 个时失败，前 %d 个留在文档里", count + 1, count);
      throw BatchFailed(cause, count);
    }
    ++count;
    if (progress)
      progress->inserted = count;
  }
  try {
    run.finish();
  } catch (...) {
    // the writer took the batch back: the document is what its file holds, none of it stays
    log().warning("照片公式插进去了 %d 个，但文档没能写回文件，已全部撤回", count);
    throw;
  }
  return J{{"count", count}};
}

} // namespace qbl::shotplace
