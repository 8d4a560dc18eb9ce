#include "photo/shotplace.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/anchorfind.h"
#include "office/docpaste.h"
#include "office/slidestate.h"
#include "platform/com/callrun.h"
#include "support/errors.h"

#include <cmath>
#include <memory>
#include <optional>

namespace qbl::shotplace {
namespace {

using com::Object;
namespace ss = slidestate;

// The caller gave up waiting and asked the batch to end before its next formula.
void stop_if_asked(const Progress *progress) {
  if (progress && progress->stop)
    throw errors::TimeoutError("照片公式这一批停在了调用方等不下去的时候");
}

logsetup::Logger &log() { return logsetup::get("qbl.shotplace"); }

Object obj(const Object &o, const char *member) { return o.get(member).as_object(); }

void require_finite(double v) {
  if (!std::isfinite(v) || v < 0)
    throw userfaults::BadInput("请求里的参数格式不对", "更新平板 App 到和电脑端匹配的版本",
                               "bad_input");
}

std::vector<slotplan::Size> sizes_of(const std::vector<ss::Measured> &measured) {
  std::vector<slotplan::Size> out;
  for (const ss::Measured &m : measured)
    out.emplace_back(m.width, m.height);
  return out;
}

ss::BatchPlaces placed(const std::vector<slotplan::Spot> &spots, bool crowded) {
  ss::BatchPlaces out;
  for (const slotplan::Spot &s : spots)
    out.at.emplace_back(s.left, s.top);
  out.crowded = crowded;
  return out;
}

// Stacked into the free places the slide's shapes leave.
ss::BatchLayout stacked() {
  ss::BatchLayout l;
  l.place = [](const ss::BatchSlide &slide, const std::vector<ss::Measured> &measured) {
    const auto occupied = slotplan::obstacles(slide.shapes, slide.width, slide.height);
    auto r = slotplan::stack(sizes_of(measured), slide.width, slide.height, occupied);
    return placed(r.positions, r.crowded);
  };
  return l;
}

// As the regions lay in the photo, in the part of the slide its shapes leave clear, at the
// font size that keeps them apart there; the part the size was chosen for is where they go.
ss::BatchLayout as_in_photo(std::vector<slotplan::NormBox> boxes, double photo_aspect) {
  struct Plan {
    std::vector<slotplan::NormBox> boxes;
    double aspect;
    slotplan::SlideRect area;
    std::vector<slotplan::NormBox> of(const std::vector<ss::Measured> &measured) const {
      std::vector<slotplan::NormBox> out;
      for (const ss::Measured &m : measured)
        out.push_back(boxes[m.index]);
      return out;
    }
  };
  auto plan = std::make_shared<Plan>(Plan{std::move(boxes), photo_aspect, {}});
  ss::BatchLayout l;
  l.font_size = [plan](const ss::BatchSlide &slide, const std::vector<ss::Measured> &measured,
                       double base) {
    const auto occupied = slotplan::obstacles(slide.shapes, slide.width, slide.height);
    const slotplan::PhotoPlan p =
        slotplan::photo_plan(plan->of(measured), plan->aspect, sizes_of(measured), base,
                             slide.width, slide.height, occupied);
    plan->area = p.area;
    return p.size;
  };
  l.place = [plan](const ss::BatchSlide &slide, const std::vector<ss::Measured> &measured) {
    return placed(slotplan::arrange(plan->of(measured), plan->aspect, sizes_of(measured),
                                    plan->area, slide.width, slide.height),
                  false);
  };
  return l;
}

} // namespace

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
  ss::BatchHooks hooks;
  hooks.before_each = [progress] { stop_if_asked(progress); };
  if (progress)
    hooks.pasted = [progress](int n) { progress->inserted = n; };
  try {
    return ss::insert_batch(formulas.count, formulas.omml,
                            photo ? as_in_photo(boxes, photo_aspect) : stacked(), size, hooks);
  } catch (const ss::BatchFailed &e) {
    throw BatchFailed(e.cause, e.left);
  }
}

void require_target(const std::string &target, std::size_t count) {
  if (target == "word") {
    // a single formula falls back to whichever document the writer has, as insert_word does
    if (count > 1)
      anchorfind::resolve_window();
    return;
  }
  ss::require_slide();
}

namespace {

// Runs f; a failed or refused COM call gives nullopt.
template <class F> auto com_read(F &&f) -> std::optional<decltype(f())> {
  using R = std::optional<decltype(f())>;
  return ss::_COM_ERR::guard([&]() -> R { return f(); },
                             [](const std::exception &) -> R { return std::nullopt; });
}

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
  // A batch at the caret a tap left goes where the tap's one formula would (after a tap into the
  // contents, into a paragraph of its own just after them, in the body's ordinary style), and
  // uses the tap up as that formula does.
  const std::optional<anchorfind::AtAnchor> at =
      mirrored ? anchorfind::open_at_anchor(*mirrored) : std::nullopt;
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
      if (at)
        anchorfind::close_at_anchor(*mirrored, *at, count > 0);
      if (count == 0)
        throw;
      const std::exception_ptr cause = std::current_exception();
      try {
        run.finish(); // what stays is what the file takes
      } catch (...) {
        if (at)
          anchorfind::taken_back_at_anchor(*mirrored, *at);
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
  if (at)
    anchorfind::close_at_anchor(*mirrored, *at, true);
  try {
    run.finish();
  } catch (...) {
    // the writer took the batch back: the document is what its file holds, none of it stays
    if (at)
      anchorfind::taken_back_at_anchor(*mirrored, *at);
    log().warning("照片公式插进去了 %d 个，但文档没能写回文件，已全部撤回", count);
    throw;
  }
  return J{{"count", count}};
}

} // namespace qbl::shotplace
