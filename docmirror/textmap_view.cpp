// Where the writer's view stands in tablet coordinates, with echo suppression, and the
// writer's view following the tablet's scrolling.
#include "docmirror/textmap_internal.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/anchorfind.h"

#include <cmath>

namespace qbl::textmap::detail {

namespace {

// The last known top of the writer's view. seq counts moves made on the writer's side, while
// pad_seq holds the highest-numbered tablet scroll carried out; the two are never compared. pos is
// the raw document position behind para and frac, empty when no position is known.
struct View {
  long seq = 0;
  std::optional<long> pos;
  long para = -1, index = 0, skip = 0;
  double frac = 0.0, probed_at = 0.0, applied_at = 0.0;
  long pad_seq = 0;
  std::string src = "pc", state = "off";
};

// Callers take the lock in short stretches around their COM calls, so the fields can change
// between two of them.
struct ViewState {
  std::mutex mu; // _view_lock: never held across a COM call
  View v;
};
ViewState &vs() {
  static auto *s = new ViewState;
  return *s;
}

Json view_public(const View &v) {
  return Json{{"seq", v.seq},   {"para", v.para}, {"index", v.index}, {"skip", v.skip},
              {"frac", v.frac}, {"src", v.src},   {"state", v.state}};
}

// Clearing pos keeps the next probe off the unchanged-position shortcut, so the paragraph is
// worked out again. seq and src stay as they were.
Json mark_view_off() {
  std::lock_guard lock(vs().mu);
  View &v = vs().v;
  v.state = "off";
  v.pos.reset();
  v.para = -1;
  v.index = v.skip = 0;
  v.frac = 0.0;
  return view_public(v);
}

double round3(double f) { return std::nearbyint(f * 1000.0) / 1000.0; }

logsetup::Logger &log() { return logsetup::get("qbl.doc"); }

Json refused(std::string reason) { return Json{{"applied", false}, {"reason", std::move(reason)}}; }

} // namespace

// Gives the half-open start and end of the paragraph numbered pi in the current model, or nothing
// when it is absent or its range is unset or empty.
std::optional<std::pair<long, long>> _para_by_pi(long pi) {
  auto m = current();
  for (const ParaRef &r : m->refs)
    if (r.pi == pi) {
      if (r.start >= 0 && r.end > r.start)
        return std::pair{r.start, r.end};
      return std::nullopt;
    }
  return std::nullopt;
}

double _frac_of_pos(long pi, long pos) {
  auto se = _para_by_pi(pi);
  if (!se)
    return 0.0;
  // The last position is left out of the span: for a range of 100 to 151 the span is 50, so
  // position 125 gives 0.5. The floor of 1 prevents division by zero in a paragraph one position
  // long.
  double span = static_cast<double>(std::max(se->second - 1 - se->first, 1L));
  double f = static_cast<double>(pos - se->first) / span;
  return round3(std::clamp(f, 0.0, 1.0));
}

Json view_top(const com::Object &doc, const com::Object &win) {
  double now = clk().monotonic();
  {
    std::lock_guard lock(vs().mu);
    if (now - vs().v.probed_at < VIEW_PROBE_EVERY)
      return view_public(vs().v);
    // Stamped before the COM call, so a failed probe also waits out the interval.
    vs().v.probed_at = now;
  }
  auto pos = anchorfind::view_top_pos(win);
  if (!pos)
    return mark_view_off();
  {
    std::lock_guard lock(vs().mu);
    bool same = vs().v.pos && *vs().v.pos == *pos;
    vs().v.pos = *pos;
    // An unmoved view skips the costly caret conversion and keeps its seq and src.
    if (same) {
      vs().v.state = "ok";
      return view_public(vs().v);
    }
  }
  Json caret = nullptr;
  try {
    caret = caret_of_pos(doc, *pos);
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "视口顶端换算失败");
  }
  if (caret.is_null())
    return mark_view_off();
  long para = caret["para"].get<long>();
  double frac = _frac_of_pos(para, *pos);
  std::lock_guard lock(vs().mu);
  View &v = vs().v;
  // Soon after a tablet scroll, a moved view is taken as the result of that scroll: the new place
  // is stored, but seq stays, so it does not count as a move by the writer.
  bool echo = now - v.applied_at < ECHO_WINDOW;
  bool changed = para != v.para || std::fabs(frac - v.frac) > FRAC_EPS;
  if (echo || changed) {
    v.para = para;
    v.index = caret["index"].get<long>();
    v.skip = caret["skip"].get<long>();
    v.frac = frac;
    v.src = echo ? "tablet" : "pc";
    if (!echo)
      ++v.seq;
  }
  v.state = "ok";
  return view_public(v);
}

std::optional<long> _scroll_target_pos(const com::Object &doc, long para, long index, long skip,
                                       double frac) {
  // A negative index means no text offset was given, so the fraction alone decides. A COM error is
  // not caught here and reaches apply_scroll.
  if (index >= 0) {
    try {
      return _text_pos(doc, para, index, skip);
    } catch (const userfaults::UserFacingError &) {
      log().exception(logsetup::Level::DEBUG, std::current_exception(),
                      "滚动目标段落定位失败，退回段内比例");
    }
  }
  auto se = _para_by_pi(para);
  if (!se)
    return std::nullopt;
  // Reverses _frac_of_pos: 0.5 in a range of 100 to 151 gives 100 + 0.5 * 50 = 125.
  double f = std::clamp(frac, 0.0, 1.0);
  return static_cast<long>(static_cast<double>(se->first) +
                           f * static_cast<double>(std::max(se->second - 1 - se->first, 0L)));
}

// Unlike abandon_view_cache, this also returns seq and pad_seq to 0, so tablet numbering can start
// again from 1.
void reset_view() {
  std::lock_guard lock(vs().mu);
  vs().v = View{};
}

} // namespace qbl::textmap::detail

namespace qbl::textmap {

using namespace detail;

// Reports the view as off without changing the stored state.
Json view_off() {
  std::lock_guard lock(vs().mu);
  const View &v = vs().v;
  return Json{{"seq", v.seq}, {"para", -1},   {"index", 0},    {"skip", 0},
              {"frac", 0.0},  {"src", v.src}, {"state", "off"}};
}

Json apply_scroll(long para, long index, long skip, double frac, long seq, const Json &revision) {
  {
    std::lock_guard lock(vs().mu);
    // pad_seq advances only after a successful scroll, so a refused request may be sent again
    // under the same number.
    if (seq <= vs().v.pad_seq)
      return refused("old_seq");
  }
  std::string rev = revision.is_string() ? revision.get<std::string>()
                    : revision.is_null() ? ""
                                         : revision.dump();
  // An empty or null revision skips the staleness check; aliases of the current revision are
  // accepted too.
  if (!rev.empty()) {
    auto m = current();
    if (rev != m->revision && !m->rev_aliases.count(rev))
      return refused("stale");
  }
  long pos = 0;
  std::string how;
  try {
    auto b = anchorfind::resolve_window();
    auto target = _scroll_target_pos(b.doc, para, index, skip, frac);
    if (!target)
      return refused("no_para");
    pos = *target;
    how = anchorfind::scroll_to_pos(b.win, b.doc, pos);
  } catch (const userfaults::UserFacingError &e) {
    std::string code = e.code();
    return refused(code.empty() ? "not_ready" : code);
  } catch (...) {
    // A writer that did not answer is a refusal; anything else is a fault of ours, which
    // travels as what it is rather than as a writer failure.
    bool com = is_com_err(std::current_exception());
    log().exception(com ? logsetup::Level::DEBUG : logsetup::Level::WARNING,
                    std::current_exception(), "滚动同步：执行失败");
    if (!com)
      throw;
    return refused("com");
  }
  if (how.empty())
    return refused("unsupported");
  double f = _frac_of_pos(para, pos);
  std::lock_guard lock(vs().mu);
  View &v = vs().v;
  v.pad_seq = seq;
  v.applied_at = clk().monotonic();
  // Storing the target lets the next probe see an unmoved view if the writer landed exactly there.
  v.pos = pos;
  v.para = para;
  v.index = std::max(0L, index);
  v.skip = skip;
  v.frac = f;
  v.src = "tablet";
  v.state = "ok";
  return Json{{"applied", true}, {"how", how}};
}

// Keeps seq, pad_seq and src, so numbering carries on; zeroing probed_at and applied_at drops the
// probe wait and the echo window.
void abandon_view_cache() {
  std::lock_guard lock(vs().mu);
  View &v = vs().v;
  v.pos.reset();
  v.para = -1;
  v.index = v.skip = 0;
  v.frac = v.probed_at = v.applied_at = 0.0;
  v.state = "off";
}

} // namespace qbl::textmap
