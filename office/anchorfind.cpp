/*
 * Drives the WPS writer through COM to place a formula where the user tapped, to replace or undo
 * the last one, and to scroll the view. Work starts in resolve_window, which yields the
 * application, window and document. locate turns a tap into a bookmark; an insertion uses it, or
 * else the caret, then removes it and records the new formula. undo and replace_last_with find
 * that formula again through the record. One State behind a mutex holds the bound window, the kind
 * of anchor, the record and the scroll measurements.
 */
#include "office/anchorfind.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/staqueue.h"
#include "office/suiteprobe.h"
#include "office/writerframes.h"
#include "platform/com/callrun.h"
#include "support/digest.h"
#include "support/errors.h"
#include "support/text.h"
#include "support/thread.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace qbl::anchorfind {

using com::Object;
using com::Variant;
using userfaults::BadInput;
using userfaults::NotReady;

namespace {

// Fractions of the view's width and height, tried in order by view_top_pos from near the top edge
// downwards. In a view of 1000 by 800 at the origin the first point is (250, 16).
constexpr std::pair<double, double> _TOP_PROBE_LADDER[] = {
    {0.25, 0.02}, {0.55, 0.05}, {0.25, 0.11}, {0.55, 0.19}, {0.25, 0.3}};
constexpr long MAX_SCROLL_LINES = 400;
constexpr long WD_STYLE_NORMAL = -1; // the body's ordinary paragraph style

const logsetup::Logger &log() { return logsetup::get("qbl.word"); }

// Module state; each access reads or replaces whole values under the lock, never across a call
// into the writer.
struct State {
  std::mutex mu;
  // The window bound last. It is offered first at the next search, as long as it still exists.
  std::optional<HWND> frame;
  // The child window whose automation object answered; view_rect measures it. Unset after a
  // binding by window handle.
  std::optional<HWND> view;
  std::string bind_mode;
  // An empty object means that there is no formula to undo or replace.
  Json last = Json::object();
  bool last_deleted = false; // the last formula went by a backspace on the tablet
  // the anchor's paragraph of its own, and the document it stands in
  AnchorLine line = AnchorLine::InText;
  // Key of the document for which line was set. In another document the setting does not count.
  std::string line_doc;
  // Unset until ScrollIntoView has been judged by its effect. False sends later scrolls straight
  // to the other methods until abandon_view_cache.
  std::optional<bool> siv_ok;
  // Character positions that one scrolled line covers: a starting guess that _servo_scroll
  // replaces with measured values.
  double cpl = 30.0;
  bool cpl_measured = false;
  // Not owned; null means the real clock.
  clock::Clock *clock = nullptr;
};
State &state() {
  static thread::NoDestructor<State> s; // the COM worker may outlive the exit
  return s.get();
}
// The mutex is not recursive, so fn must not reach with_state again, directly or through a helper.
// The auto return type makes the result a copy, which stays valid after the lock is gone.
template <class F> auto with_state(F fn) {
  std::lock_guard lock(state().mu);
  return fn(state());
}

using com::is_com_failure;
bool is_com_or_os(const std::exception &e) {
  return is_com_failure(e) || dynamic_cast<const errors::OsError *>(&e);
}

// Runs fn; true when it returned, false when it failed with a failure that `accept` takes.
template <class F> bool guarded(F fn, bool (*accept)(const std::exception &) = is_com_failure) {
  // Only errors::Error is examined here; other exceptions pass through, as does an Error that
  // accept turns down.
  try {
    fn();
    return true;
  } catch (const errors::Error &e) {
    if (!accept(e))
      throw;
    return false;
  }
}

double wall() {
  clock::Clock *c = with_state([](State &s) { return s.clock; });
  return (c ? *c : clock::real()).wall();
}

long as_long(const Variant &v) {
  if (v.is_int())
    return static_cast<long>(v.as_int());
  return static_cast<long>(v.as_double());
}

// A number for a coordinate or an amount; not-a-number and infinities are refused.
double finite_number(const Variant &v) {
  double d = v.is_int() ? static_cast<double>(v.as_int()) : v.as_double();
  if (!std::isfinite(d))
    throw BadInput("位置或滚动量不是有效的数字", "重新操作一次");
  return d;
}

// Halves go to the even neighbour under the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
long round_even(double v) { return static_cast<long>(std::nearbyint(v)); }

Object range(const Object &doc, long s, long e) { return doc.call("Range", {s, e}).as_object(); }

std::string md5_16(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
  static const char *HEX = "0123456789abcdef";
  std::string out;
  // Sixteen hex digits are the first eight bytes of the digest, enough for a key that is only
  // compared for equality.
  for (unsigned i = 0; i < len && out.size() < 16; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 15];
  }
  return out;
}

} // namespace

// ---- binding ----

void com_step(std::string_view label, const std::function<void()> &work) {
  // Converts just ComError, naming the step for the user and keeping the original nested inside.
  // Messages already meant for the user, thrown within work, pass unchanged.
  try {
    work();
  } catch (const errors::ComError &e) {
    std::string l(label);
    log().warning("WPS 没有响应「%s」：%s", l.c_str(), e.what());
    std::throw_with_nested(userfaults::Busy("WPS 没有响应「" + l + "」这一步",
                                            "确认 WPS 没有弹出对话框，稍后再试", "com"));
  }
}

std::optional<Object> com_window_from_frame(HWND frame_hwnd) {
  auto views = suiteprobe::writer_views(frame_hwnd);
  if (!views)
    return std::nullopt;
  // Tries the frame's views until one answers.
  for (HWND v : *views) {
    try {
      Object w = suiteprobe::com_object_from_hwnd(v);
      // Reading the name proves that the object leads to a live document; a view that fails here
      // is passed over.
      w.get("Document").as_object().get("Name");
      with_state([&](State &s) { s.view = v; });
      return w;
    } catch (const errors::Error &e) {
      if (!is_com_or_os(e))
        throw;
    }
  }
  return std::nullopt;
}

HWND _root_hwnd(HWND hwnd) {
  try {
    return win::GetAncestor(hwnd, win::GA_ROOT);
  } catch (const errors::Win32Error &) {
    return hwnd;
  }
}

std::optional<HWND> preferred_frame_hwnd() {
  auto f = with_state([](State &s) { return s.frame; });
  // A window closed since the last binding is not offered, which leaves the choice to the window
  // search.
  if (f && *f && win::IsWindow(*f))
    return f;
  return std::nullopt;
}

// A window's Hwnd may name the frame or a document child inside it, so both count as a match.
std::set<HWND> _acceptable_hwnds(HWND frame_hwnd) {
  std::set<HWND> out{frame_hwnd};
  for (HWND h : suiteprobe::writer_doc_children(frame_hwnd))
    out.insert(h);
  return out;
}

bool _is_scratch(const Object &doc) {
  try {
    return docpaste::is_scratch_document(doc);
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    // A document that cannot be asked counts as an ordinary one.
    return false;
  }
}

// Binds in two stages: first from the window handles to their automation objects, then by going
// through the application's Windows and matching handles back to the frame. A given target is the
// only candidate, so a tap is never bound to some other window. NotReady means that neither stage
// reached a usable document.
docpaste::Binding resolve_window(std::optional<HWND> target_hwnd) {
  bool targeted = target_hwnd && *target_hwnd;
  std::optional<HWND> frame =
      targeted ? target_hwnd : writerframes::find_writer_window(preferred_frame_hwnd());
  if (!frame || !*frame)
    throw NotReady("没有找到 WPS 文字窗口", "先打开 WPS 文字并打开一个文档", "no_writer");
  std::vector<HWND> candidates =
      targeted ? std::vector<HWND>{*frame} : writerframes::list_writer_windows();
  // The frame that was found is tried even when the listing leaves it out.
  if (std::find(candidates.begin(), candidates.end(), *frame) == candidates.end())
    candidates.insert(candidates.begin(), *frame);

  for (HWND c : candidates) {
    auto w = com_window_from_frame(c);
    if (!w) {
      writerframes::mark_dead(c);
      continue;
    }
    try {
      Object doc = w->get("Document").as_object();
      doc.get("Name");
      // A window showing the scratch document is passed over without being marked dead, since it
      // does answer.
      if (_is_scratch(doc))
        continue;
      Object app = w->get("Application").as_object();
      // docpaste has to work on the same application as this binding.
      docpaste::_set_app(app);
      with_state([&](State &s) {
        s.frame = c;
        s.bind_mode = "direct";
      });
      return {app, *w, doc};
    } catch (const errors::Error &e) {
      if (!is_com_failure(e))
        throw;
      writerframes::mark_dead(c);
    }
  }

  int reachable = 0;
  try {
    Object app = docpaste::_get_word(false);
    std::set<HWND> acceptable = _acceptable_hwnds(*frame);
    Object windows = app.get("Windows").as_object();
    std::int64_t n = windows.get("Count").as_int();
    // Automation collections count from 1.
    for (std::int64_t i = 1; i <= n; ++i) {
      Object win = windows.item(i);
      HWND h = 0;
      try {
        h = static_cast<HWND>(win.get("Hwnd").as_int());
      } catch (const errors::Error &e) {
        if (!is_com_failure(e))
          throw;
        continue;
      }
      // Counted for the log line below, which tells whether no window could be reached or just
      // none that matched.
      ++reachable;
      if (!acceptable.count(h) && _root_hwnd(h) != *frame)
        continue;
      Object doc = win.get("Document").as_object();
      // The hidden scratch document is never the one the user sees.
      if (_is_scratch(doc))
        continue;
      with_state([&](State &s) {
        s.frame = _root_hwnd(h);
        s.bind_mode = "hwnd-match";
        // The stored view may belong to another window. With it cleared, view_rect gives nothing,
        // and scrolling does without probes rather than measure the wrong place.
        s.view.reset();
      });
      return {app, win, doc};
    }
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "ROT 退路也绑不上");
  } catch (const userfaults::UserFacingError &) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "ROT 退路也绑不上");
  }
  log().info("镜像窗口 %lu 绑定失败：候选 %d 个，ROT 可达窗口 %d 个",
             static_cast<unsigned long>(*frame), static_cast<int>(candidates.size()), reachable);
  throw NotReady("平板上显示的这个文档，程序控制不了。这通常是因为开了不止一个 WPS 窗口",
                 "把要插公式的文档放到同一个 WPS 窗口里，或关掉多余的 WPS 窗口后重试",
                 "unreachable_window");
}

void _activate(const Object &win, const Object &doc) {
  // Failures are only logged; the caller's next step goes ahead either way.
  for (const Object *o : {&win, &doc})
    if (!guarded([&] { o->call("Activate"); }))
      log().debug("Activate 失败，继续");
}

void _clear_anchor(const Object &doc) {
  // The paragraph choice goes first, so a bookmark that cannot be deleted does not cause another
  // paragraph at the next insertion.
  with_state([](State &s) {
    s.line = AnchorLine::InText;
    s.line_doc.clear();
  });
  try {
    Object marks = doc.get("Bookmarks").as_object();
    if (marks.call("Exists", {std::string(ANCHOR_BOOKMARK)}).as_bool())
      marks.call_default({std::string(ANCHOR_BOOKMARK)}).as_object().call("Delete");
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().debug("清除锚点书签失败");
  }
}

std::string _bind_mode() {
  return with_state([](State &s) { return s.bind_mode; });
}
std::optional<HWND> _com_view_hwnd() {
  return with_state([](State &s) { return s.view; });
}

// Forgets the binding and the last formula, but not the view and scroll measurements, which
// abandon_view_cache resets, nor the clock.
void abandon_cache() {
  with_state([](State &s) {
    s.line = AnchorLine::InText;
    s.line_doc.clear();
    s.frame.reset();
    s.bind_mode.clear();
    s.last = Json::object();
    s.last_deleted = false;
  });
}

void abandon_view_cache() {
  with_state([](State &s) {
    s.view.reset();
    s.siv_ok.reset();
    s.cpl = 30.0;
    s.cpl_measured = false;
  });
}

// ---- tap location ----

Json locate(const Variant &nx_in, const Variant &ny_in, const TapPlace &place) {
  // The tap arrives as fractions of the window, and values outside 0 to 1 are moved to the edge.
  double nx = std::clamp(finite_number(nx_in), 0.0, 1.0);
  double ny = std::clamp(finite_number(ny_in), 0.0, 1.0);
  auto hwnd = writerframes::find_writer_window(preferred_frame_hwnd());
  if (!hwnd)
    throw NotReady("没有找到 WPS 文字窗口", "先打开 WPS 文字", "no_writer");
  auto st = writerframes::window_state(*hwnd);
  // The tap's fractions can only be mapped onto a window that is on the screen.
  if (st.minimized)
    throw NotReady("WPS 文字窗口被最小化了", "先还原窗口", "minimized");
  // With left 100, width 801 and nx 0.5 the sum is 500.5, which rounds to 500.
  long x = round_even(st.left + nx * st.width);
  long y = round_even(st.top + ny * st.height);
  // Passing the handle ties the binding to the window whose rectangle was just used.
  auto b = resolve_window(*hwnd);
  Object hit;
  try {
    hit = b.win.call("RangeFromPoint", {x, y}).as_object();
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    throw BadInput("这个位置无法定位（可能点在了工具栏或页面外）", "点文档正文区域");
  }
  if (!hit || !hit.has("Start"))
    throw BadInput("你点到的是图片或图形，不是正文", "点正文里的文字位置");
  Object r;
  com_step("移动光标", [&] {
    r = hit.call("Duplicate").as_object();
    r.call("Collapse", {1});
    // The place callback may shift the position; a new range is made only when it did.
    if (place) {
      const long at = as_long(r.get("Start"));
      if (const long moved = place(b.doc, at); moved != at)
        r = b.doc.call("Range", {moved, moved}).as_object();
    }
    r.call("Select");
    // Clears the old anchor before the new bookmark is added, and resets the paragraph choice with
    // it. A call to set_anchor_line for this tap therefore has to come after locate.
    _clear_anchor(b.doc);
    b.doc.get("Bookmarks").as_object().call("Add", {std::string(ANCHOR_BOOKMARK), r});
  });
  std::string preview;
  // By now the caret and bookmark are set, so a failure to read the preview leaves it empty and
  // the tap still counts.
  try {
    Variant t = r.get("Paragraphs").as_object().item(1).get("Range").as_object().get("Text");
    std::string s = t.is_text() ? t.as_text() : std::string();
    // A table cell's last paragraph ends in the end-of-cell mark after its paragraph mark;
    // the mark goes with the paragraph mark.
    std::erase(s, '\a');
    // Cutting at 40 is done on code points, so no UTF-8 sequence is split.
    std::u32string cps = text::decode(text::strip(text::shown(s)));
    preview = text::encode(cps.substr(0, 40));
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    preview.clear();
    log().debug("段落预览取不到");
  }
  Json out;
  out["start"] = as_long(r.get("Start"));
  out["preview"] = preview;
  out["doc_name"] = b.doc.get("Name").as_text();
  out["screen"] = Json::array({x, y});
  return out;
}

// The flag is true when the position came from the bookmark and false when it is only the caret.
std::pair<long, bool> _anchor_pos(const Object &doc, const Object &win) {
  try {
    Object marks = doc.get("Bookmarks").as_object();
    if (marks.call("Exists", {std::string(ANCHOR_BOOKMARK)}).as_bool()) {
      Object r =
          marks.call_default({std::string(ANCHOR_BOOKMARK)}).as_object().get("Range").as_object();
      r.call("Collapse", {1});
      return {as_long(r.get("Start")), true};
    }
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "读锚点书签失败，改用光标");
  }
  // Asks the bound window for its selection first, then the document's active window.
  for (int source = 0; source < 2; ++source) {
    try {
      Object w = source == 0 ? win : doc.get("ActiveWindow").as_object();
      return {as_long(w.get("Selection").as_object().get("Start")), false};
    } catch (const errors::Error &e) {
      if (!is_com_failure(e))
        throw;
    }
  }
  throw NotReady("找不到插入位置", "先在平板上点一下要插入的位置", "no_anchor");
}

std::optional<double> _font_size_at(const Object &doc, long pos) {
  try {
    Variant v = range(doc, pos, pos).get("Font").as_object().get("Size");
    double size = v.is_int() ? static_cast<double>(v.as_int()) : v.as_double();
    // A value outside this span is not taken for a real font size; the caller then works without
    // one.
    if (size > 0 && size < 1000)
      return size;
    return std::nullopt;
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    return std::nullopt;
  }
}

// ---- last formula ----

namespace {

// The key follows the full path, so a document saved under another name no longer matches records
// made before.
std::string _doc_key(const Object &doc) {
  std::string name;
  try {
    name = doc.get("FullName").as_text();
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    name = doc.get("Name").as_text();
  }
  return md5_16(text::valid(name) ? name : std::string());
}

std::string _range_sig(const Object &r) {
  try {
    Variant t = r.get("Text");
    return t.is_text() ? t.as_text() : std::string();
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    return "";
  }
}

// pad: a space put before the formula; own: the formula's paragraph was made for it.
void _remember(const Object &doc, long start, long end, std::optional<double> size, int pad,
               bool own = false) {
  // The old record goes first. If recording fails, undo finds nothing rather than an earlier
  // formula.
  forget_last();
  try {
    Object maths = range(doc, start, end).get("OMaths").as_object();
    if (maths.get("Count").as_int() < 1) {
      log().debug("插入区间里没有 OMath，不记录");
      return;
    }
    // Records the equation's own range, since the pasted range may be wider, and _match_omath
    // compares exact bounds.
    Object r = maths.item(1).get("Range").as_object();
    Json rec;
    rec["doc"] = _doc_key(doc);
    rec["start"] = as_long(r.get("Start"));
    rec["end"] = as_long(r.get("End"));
    rec["text"] = _range_sig(r);
    rec["pad"] = pad;
    if (own)
      rec["own_paragraph"] = true;
    rec["size"] = size ? Json(*size) : Json(nullptr);
    rec["at"] = wall();
    with_state([&](State &s) {
      s.last = rec;
      s.last_deleted = false;
    });
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "记录刚插入的公式失败");
  }
}

// Looks at the recorded place first, then for the nearest equation with the same length and text,
// since edits before the formula move it. Returns nothing when no equation matches both.
std::optional<Object> _match_omath(const Object &doc, const Json &rec) {
  long start = rec.value("start", 0L), end = rec.value("end", 0L);
  std::string want = rec.value("text", std::string());
  long length = end - start;
  try {
    Object maths = range(doc, start, end).get("OMaths").as_object();
    if (maths.get("Count").as_int() == 1) {
      Object r = maths.item(1).get("Range").as_object();
      if (as_long(r.get("Start")) == start && as_long(r.get("End")) == end && _range_sig(r) == want)
        return r;
    }
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "按原位置找公式失败");
  }
  std::optional<Object> best;
  try {
    Object maths = doc.get("OMaths").as_object();
    const std::int64_t n = maths.get("Count").as_int();
    // The writer lists equations in document order, so the nearest match lies next to the
    // recorded position: bisect to it and widen from there, each side only while it can still
    // beat the best. The result is the whole scan's (on equal distance the lower index), at a
    // few dozen automation calls instead of several per equation.
    struct Probe {
      Object range;
      long start;
    };
    std::map<std::int64_t, Probe> seen;
    // Caches what was read, so the bisection and the widening do not ask twice for one equation.
    // References into a std::map stay valid while others are added.
    auto at = [&](std::int64_t i) -> const Probe & {
      auto it = seen.find(i);
      if (it == seen.end()) {
        Object r = maths.item(i).get("Range").as_object();
        const long rs = as_long(r.get("Start"));
        it = seen.emplace(i, Probe{r, rs}).first;
      }
      return it->second;
    };
    // Ends with lo at the first equation that starts at or after the recorded position, or at n +
    // 1 when there is none.
    std::int64_t lo = 1, hi = n + 1;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (at(mid).start < start)
        lo = mid + 1;
      else
        hi = mid;
    }
    long best_d = 0;
    std::int64_t best_i = 0;
    auto consider = [&](std::int64_t i) {
      const Probe &p = at(i);
      const long d = std::labs(p.start - start);
      // Distance is already known, so this test comes before the two further calls for the end and
      // the text.
      if (best && (d > best_d || (d == best_d && i > best_i)))
        return;
      if (as_long(p.range.get("End")) - p.start != length || _range_sig(p.range) != want)
        return;
      best = p.range;
      best_d = d;
      best_i = i;
    };
    std::int64_t down = lo - 1, up = lo;
    for (;;) {
      // Below uses <= and above <, so the lower index wins a tie. With 100 recorded and starts 40,
      // 90, 110, 200, the two nearest are both 10 away; 90 is looked at first, and if it matches,
      // neither side can beat it and the loop ends.
      const bool below = down >= 1 && (!best || start - at(down).start <= best_d);
      const bool above = up <= n && (!best || at(up).start - start < best_d);
      if (!below && !above)
        break;
      if (below && (!above || start - at(down).start <= at(up).start - start))
        consider(down--);
      else
        consider(up++);
    }
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "全文找公式失败");
  }
  // When a call fails midway, the best match so far is still returned.
  return best;
}

// Each refusal has its own reason code or message. An expired record is dropped, but one from
// another document is kept, so switching back to that document makes it usable again.
Object _find_last(const Object &doc) {
  Json rec = _last_insert();
  if (rec.empty() && with_state([](State &s) { return s.last_deleted; }))
    throw NotReady("刚插入的公式已经删掉了", "是在平板上用退格删的，不用再撤销", "no_last");
  if (rec.empty())
    throw NotReady("还没有插过公式", "先在平板上写一个公式插进去", "no_last");
  double at = rec.contains("at") ? rec["at"].get<double>() : 0.0;
  if (wall() - at > _LAST_TTL) {
    forget_last();
    throw NotReady("刚插入的公式已经过了可撤销的时间", "在电脑上用 Ctrl+Z，或直接删掉它",
                   "expired");
  }
  if (_doc_key(doc) != rec.value("doc", std::string()))
    throw NotReady("刚插入的公式不在当前文档里", "切回插入公式的那个文档再试", "other_doc");
  auto found = _match_omath(doc, rec);
  if (!found)
    throw NotReady("刚插入的公式已不在这个文档里", "它可能已被改动或删除；需要的话在电脑上处理",
                   "gone");
  return *found;
}

long omath_count(const Object &doc) { return doc.get("OMaths").as_object().get("Count").as_int(); }

void _delete_formula(const Object &app, const Object &doc, const Object &rng) {
  // Success is judged by the number of equations falling, since the delete call can return without
  // having removed anything.
  long before = omath_count(doc);
  com_step("删除公式", [&] {
    rng.call("Delete");
    if (omath_count(doc) < before)
      return;
    // A range delete does not always take effect in WPS.
    _activate(doc.get("ActiveWindow").as_object(), doc);
    // The second attempt goes through the selection, which is why the window is activated first.
    rng.call("Select");
    app.get("Selection").as_object().call("Delete");
  });
  if (omath_count(doc) >= before)
    throw NotReady("WPS 没有删掉这个公式", "在电脑上手动删除它", "delete_failed");
}

// The anchor's paragraph of its own, when it is one and stands in doc.
AnchorLine anchor_line(const Object &doc) {
  // Both values are read under one lock, so the kind of line always fits its document key.
  auto [line, key] = with_state([](State &s) { return std::pair{s.line, s.line_doc}; });
  if (line == AnchorLine::InText || key != _doc_key(doc))
    return AnchorLine::InText;
  return line;
}

// Makes the formula's paragraph of its own for an anchor at `at`: an ordinary paragraph just
// before the anchor's one, or after the document's last; its position. Counts the steps made.
long own_paragraph(const Object &doc, AnchorLine line, long at, int &made) {
  com_step("另起一段", [&] {
    if (line == AnchorLine::AtEnd) {
      doc.get("Content").as_object().call("InsertParagraphAfter");
      // Content's end counts the final paragraph mark. "ab" with its mark ends at 3; after the
      // insertion the end is 4, and position 3 is the start of the new last paragraph.
      at = as_long(doc.get("Content").as_object().get("End")) - 1;
    } else {
      range(doc, at, at).call("InsertParagraphAfter");
    }
    // Raised after each call that went through, so that when the style change fails take_back
    // undoes just the one step made.
    ++made;
    range(doc, at, at).put("Style", WD_STYLE_NORMAL);
    ++made;
  });
  return at;
}

// Takes back the steps an insertion made before it failed, so the document is as it was.
void take_back(const Object &doc, int steps) {
  if (steps > 0 && !guarded([&] { doc.call("Undo", {steps}); }))
    log().warning("插入失败后没能收回另起的一段");
}

// The paragraph an insertion made at pos, deleted whole while nothing stands in it: the
// document's last one too, the paragraph before it then keeping its own formatting. Where the
// caret goes then: pos, or the end of the text when the last paragraph went.
long drop_own_paragraph(const Object &doc, long pos) {
  if (!guarded([&] {
        Object para =
            range(doc, pos, pos).get("Paragraphs").as_object().item(1).get("Range").as_object();
        // A paragraph from pos to pos + 1 holds nothing but its mark. If the user has typed into
        // it, it stays.
        if (as_long(para.get("Start")) == pos && as_long(para.get("End")) == pos + 1)
          range(doc, pos, pos + 1).call("Delete");
        // If the last paragraph went, pos may lie past the text: with an end of 3, a pos of 3
        // becomes 2.
        pos = std::min(pos, as_long(doc.get("Content").as_object().get("End")) - 1);
      }))
    log().debug("收回另起的一段失败");
  return pos;
}

void select_at(const Object &doc, long pos, const char *failure_line) {
  // The caret is a convenience after work already done, so a failure is logged and not passed on.
  if (!guarded([&] { range(doc, pos, pos).call("Select"); }))
    log().debug("%s", failure_line);
}

} // namespace

Json _last_insert() {
  return with_state([](State &s) { return s.last; });
}

void set_anchor_line(const Object &doc, AnchorLine line) {
  // The key is worked out before the lock is taken, because it needs calls into the writer.
  const std::string key = line == AnchorLine::InText ? std::string() : _doc_key(doc);
  with_state([&](State &s) {
    s.line = line;
    s.line_doc = key;
  });
}

// True only when the whole formula lies between start and end. Its age is not checked here.
bool holds_last(const Object &doc, long start, long end) {
  Json rec = _last_insert();
  if (rec.empty() || _doc_key(doc) != rec.value("doc", std::string()))
    return false;
  auto found = _match_omath(doc, rec);
  return found && start <= as_long(found->get("Start")) && as_long(found->get("End")) <= end;
}

void forget_last() {
  with_state([](State &s) {
    s.last = Json::object();
    s.last_deleted = false;
  });
}

// Leaves a mark behind, unlike forget_last, so _find_last can say that the formula was already
// deleted instead of that none was inserted.
void forget_deleted_last() {
  with_state([](State &s) {
    s.last = Json::object();
    s.last_deleted = true;
  });
}

// Checks the record and its age only; the formula may still prove to be gone or in another
// document when undo looks for it.
bool has_last() {
  Json rec = _last_insert();
  return !rec.empty() && wall() - rec.value("at", 0.0) <= _LAST_TTL;
}

void _set_clock(clock::Clock *c) {
  with_state([&](State &s) { s.clock = c; });
}

// Picks the position, prepares it with a paragraph or a space, pastes, and then records the result
// for undo. If the paste throws, the preparation is taken back before the error goes on.
Json insert_omml_at_anchor(std::string_view omml) {
  auto b = resolve_window();
  auto [pos, used_anchor] = _anchor_pos(b.doc, b.win);
  // A paragraph of its own belongs to a tapped anchor; a position taken from the caret is used as
  // it is.
  const AnchorLine line = used_anchor ? anchor_line(b.doc) : AnchorLine::InText;
  int pad = 0, made = 0; // made: the writer's steps that made the formula's paragraph
  if (line != AnchorLine::InText) {
    try {
      pos = own_paragraph(b.doc, line, pos, made);
    } catch (...) {
      take_back(b.doc, made);
      throw;
    }
  } else {
    try {
      if (pos > 0 &&
          range(b.doc, pos - 1, pos).get("OMaths").as_object().get("Count").as_int() > 0) {
        // A space parts the new formula from the one that ends right before it. pos then moves
        // past the space, and pad lets undo remove it later.
        range(b.doc, pos, pos).call("InsertAfter", {" "});
        pos += 1;
        pad = 1;
      }
    } catch (const errors::Error &e) {
      if (!is_com_failure(e))
        throw;
      log().debug("检查插入点前面的公式失败，按不相邻处理");
    }
  }
  auto size = _font_size_at(b.doc, pos);
  docpaste::_set_app(b.app);
  docpaste::InsertCounts c;
  try {
    com_step("粘贴公式", [&] { c = docpaste::insert_omml_into(b.app, b.doc, pos, omml, size); });
  } catch (...) {
    // Either pad or made can be set, never both, since they come from different branches above.
    if (pad)
      guarded([&] { range(b.doc, pos - 1, pos).call("Delete"); });
    take_back(b.doc, made);
    throw;
  }
  select_at(b.doc, c.end, "插入后移动光标失败");
  _clear_anchor(b.doc);
  // More equations than before means a native formula went in. Otherwise the old record is
  // dropped, so undo cannot hit an earlier formula after this insertion.
  if (c.after > c.before)
    _remember(b.doc, pos, c.end, size, pad, line != AnchorLine::InText);
  else
    forget_last();
  Json out;
  out["target"] = docpaste::TARGET;
  out["used_anchor"] = used_anchor;
  out["omaths_before"] = c.before;
  out["omaths_after"] = c.after;
  out["is_native"] = c.after > c.before;
  return out;
}

// Prepares the anchor for a paste made at the caret. Without a result the caller pastes where the
// caret is. A result must go to close_at_anchor, which either uses up the anchor or takes the new
// paragraph back.
std::optional<AtAnchor> open_at_anchor(const docpaste::Binding &b) {
  std::pair<long, bool> anchor;
  try {
    anchor = _anchor_pos(b.doc, b.win);
  } catch (const NotReady &) {
    return std::nullopt;
  }
  auto [at, used_anchor] = anchor;
  // the caret moved away since the tap: the insertion goes there
  bool at_caret = false;
  // If the selection cannot be read, at_caret stays false and the anchor is left alone.
  guarded([&] {
    Object sel = b.win.get("Selection").as_object();
    at_caret = as_long(sel.get("Start")) == at && as_long(sel.get("End")) == at;
  });
  if (!used_anchor || !at_caret)
    return std::nullopt;
  const AnchorLine line = anchor_line(b.doc);
  if (line == AnchorLine::InText)
    return AtAnchor{at, line};
  int made = 0;
  try {
    at = own_paragraph(b.doc, line, at, made);
    // The paste goes to the caret, so the caret has to move into the new paragraph.
    com_step("另起一段", [&] { range(b.doc, at, at).call("Select"); });
  } catch (...) {
    take_back(b.doc, made);
    throw;
  }
  return AtAnchor{at, line};
}

void close_at_anchor(const docpaste::Binding &b, const AtAnchor &at, bool used) {
  if (used) {
    _clear_anchor(b.doc);
    return;
  }
  if (at.line == AnchorLine::InText)
    return;
  drop_own_paragraph(b.doc, at.pos);
  try {
    // The position is read again because the deletion above may have shifted the bookmark. The
    // bookmark stays, so another attempt can use the same anchor.
    select_at(b.doc, _anchor_pos(b.doc, b.win).first, "收回另起的一段后移动光标失败");
  } catch (const NotReady &) {
    log().debug("收回另起的一段后找不到锚点");
  }
}

void taken_back_at_anchor(const docpaste::Binding &b, const AtAnchor &at) {
  // close_at_anchor had reset the paragraph choice to InText. When the finished run fails
  // afterwards, this puts the choice back for the next attempt.
  set_anchor_line(b.doc, at.line);
}

std::string insert_omml_at_caret(std::string_view omml) {
  std::optional<docpaste::Binding> b;
  try {
    // With no window to bind, the insertion is left to docpaste and its own idea of the active
    // document.
    b = resolve_window();
  } catch (const NotReady &) {
    return docpaste::insert_omml_into_active_word(omml);
  }
  // the paragraph, the formula and the anchor used up reach the file in one write
  com::CallRun run;
  const std::optional<AtAnchor> at = open_at_anchor(*b);
  std::string target;
  try {
    target = docpaste::insert_omml_into_active_word(omml);
  } catch (...) {
    if (at)
      close_at_anchor(*b, *at, false);
    throw;
  }
  // The anchor is closed before run.finish, so that removing the bookmark belongs to the same run
  // as the formula.
  if (at)
    close_at_anchor(*b, *at, true);
  try {
    run.finish();
  } catch (...) {
    if (at)
      taken_back_at_anchor(*b, *at);
    throw;
  }
  return target;
}

// Deletes the old formula and pastes the new one at the same start. _find_last runs before
// anything is changed, so its refusals leave the document untouched.
Json replace_last_with(std::string_view omml) {
  auto b = resolve_window();
  Json rec = _last_insert();
  Object old = _find_last(b.doc);
  long pos = as_long(old.get("Start"));
  std::optional<double> size;
  // The size from the first insertion is reused. Without one it is measured now, while the old
  // formula still stands at pos.
  if (rec.contains("size") && rec["size"].is_number() && rec["size"].get<double>() != 0)
    size = rec["size"].get<double>();
  else
    size = _font_size_at(b.doc, pos);
  _delete_formula(b.app, b.doc, old);
  docpaste::InsertCounts c;
  try {
    com_step("粘贴新公式", [&] { c = docpaste::insert_omml_into(b.app, b.doc, pos, omml, size); });
  } catch (...) {
    // Asks for one undo step to bring the deleted formula back; the paste error goes on whether or
    // not that works.
    guarded([&] { b.doc.call("Undo"); });
    throw;
  }
  if (c.after <= c.before) {
    // The old formula is gone and no native one took its place, so the record would point at
    // nothing.
    forget_last();
    throw NotReady("新公式没能变成原生公式，旧公式已删除", "在电脑上按 Ctrl+Z 可以恢复旧公式",
                   "not_native");
  }
  select_at(b.doc, c.end, "替换后移动光标失败");
  // Keeps the pad and paragraph marks from the first insertion, so a later undo still removes
  // them. The record also gets a new time, which starts its lifetime afresh.
  _remember(b.doc, pos, c.end, size, rec.value("pad", 0), rec.value("own_paragraph", false));
  Json out;
  out["target"] = docpaste::TARGET;
  return out;
}

Json undo() {
  auto b = resolve_window();
  Json rec = _last_insert();
  Object rng = _find_last(b.doc);
  long pos = as_long(rng.get("Start"));
  _delete_formula(b.app, b.doc, rng);
  try {
    if (rec.value("pad", 0) != 0 && pos > 0) {
      Object before = range(b.doc, pos - 1, pos);
      Variant t = before.get("Text");
      // Removes the character only if it is still the space that was added; the user may have
      // typed something else there.
      if (t.is_text() && t.as_text() == " ") {
        before.call("Delete");
        pos -= 1;
      }
    }
  } catch (const errors::Error &e) {
    if (!is_com_failure(e))
      throw;
    log().debug("收回补的空格失败");
  }
  // The paragraph made for the formula goes with it when nothing else came into it.
  if (rec.value("own_paragraph", false))
    pos = drop_own_paragraph(b.doc, pos);
  forget_last();
  select_at(b.doc, pos, "撤销后移动光标失败");
  Json out;
  out["ok"] = true;
  out["deleted"] = 1;
  return out;
}

// ---- view and scrolling ----

Json scroll(const Variant &lines_in) {
  auto b = resolve_window();
  // A drag never scrolls further than the servo would in one step.
  double amount = std::clamp(std::trunc(finite_number(lines_in)), double(-MAX_SCROLL_LINES),
                             double(MAX_SCROLL_LINES));
  // The value is already within the limit, so the cast cannot overflow. An input of -2.7 becomes
  // -2 and scrolls up two lines; anything between -1 and 1 becomes 0 and makes no call.
  long lines = static_cast<long>(amount);
  if (lines != 0)
    com_step("滚动", [&] {
      if (lines > 0)
        b.win.call("SmallScroll", {}, {{"Down", lines}});
      else
        b.win.call("SmallScroll", {}, {{"Up", -lines}});
    });
  Json out;
  out["ok"] = true;
  return out;
}

// The writing area's rectangle on the screen, or nothing when it is unknown, minimized or hidden.
// It depends on an earlier direct binding having stored the view.
std::optional<ViewRect> view_rect() {
  auto hwnd = _com_view_hwnd();
  if (!hwnd)
    return std::nullopt;
  if (auto frame = preferred_frame_hwnd()) {
    try {
      if (writerframes::window_state(*frame).minimized)
        return std::nullopt;
    } catch (const errors::Win32Error &) {
      return std::nullopt;
    } catch (const errors::OsError &) {
      return std::nullopt;
    }
  }
  win::RECT r;
  try {
    if (!win::IsWindow(*hwnd) || !win::IsWindowVisible(*hwnd))
      return std::nullopt;
    r = win::GetWindowRect(*hwnd);
  } catch (const errors::Win32Error &) {
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "取正文画布矩形失败");
    return std::nullopt;
  }
  ViewRect v{r.left, r.top, r.right - r.left, r.bottom - r.top};
  // Too small an area has no useful points for the probes.
  if (v.width < 80 || v.height < 80)
    return std::nullopt;
  return v;
}

// Estimates what is at the top of the view by asking for the text at each probe point and taking
// the first hit. Points on a picture or outside the text have no start and lead to the next one.
std::optional<long> view_top_pos(const Object &win) {
  auto rect = view_rect();
  if (!rect)
    return std::nullopt;
  for (auto [fx, fy] : _TOP_PROBE_LADDER) {
    long x = static_cast<long>(rect->left + rect->width * fx);
    long y = static_cast<long>(rect->top + rect->height * fy);
    try {
      Object hit = win.call("RangeFromPoint", {x, y}).as_object();
      if (!hit || !hit.has("Start"))
        continue;
      return as_long(hit.get("Start"));
    } catch (const errors::Error &e) {
      if (!is_com_or_os(e))
        throw;
    }
  }
  return std::nullopt;
}

// How far from the target still counts as there: 0.6 of a line, but at least 8 characters. With 30
// characters a line it is 18, with 10 it is 8.
double _servo_tol(double cpl) { return std::max(0.6 * cpl, 8.0); }

std::optional<bool> _scroll_into_view_ok() {
  return with_state([](State &s) { return s.siv_ok; });
}
double _chars_per_line() {
  return with_state([](State &s) { return s.cpl; });
}

// The first use compares the view before and after the call and keeps the verdict in siv_ok. Later
// uses skip the measuring, or the call itself after a bad verdict.
bool _try_scroll_into_view(const Object &win, const Object &doc, long pos) {
  auto verdict = _scroll_into_view_ok();
  if (verdict && !*verdict)
    return false;
  std::optional<long> before;
  if (!verdict)
    before = view_top_pos(win);
  bool called = guarded(
      [&] {
        win.call("ScrollIntoView", {range(doc, pos, pos), true});
      },
      is_com_or_os);
  if (!called) {
    log().info("WPS 上没有可用的 ScrollIntoView，改走 SmallScroll 伺服环");
    with_state([](State &s) { s.siv_ok = false; });
    return false;
  }
  if (verdict && *verdict)
    return true;
  // Without both measurements the call counts as done, but siv_ok stays unset, so the next use
  // tries to judge again.
  if (!before)
    return true;
  auto after = view_top_pos(win);
  if (!after)
    return true;
  // A view that did not move is held against the method only when the target was out of tolerance;
  // otherwise it was already in place.
  if (*after == *before && std::labs(*before - pos) > _servo_tol(_chars_per_line())) {
    with_state([](State &s) { s.siv_ok = false; });
    log().info("WPS 的 ScrollIntoView 没报错但视口没动，改走 SmallScroll 伺服环");
    return false;
  }
  // Good when the view did not end farther away. From 1000 to a target of 5000, a view at 4800
  // leaves 200 instead of 4000.
  bool ok = std::labs(*after - pos) <= std::labs(*before - pos);
  with_state([&](State &s) { s.siv_ok = ok; });
  return ok;
}

// Scrolls in rounds, measuring the top after each and correcting its idea of characters per line.
// It ends when close enough, when the view stops moving, or after _SERVO_ROUNDS.
bool _servo_scroll(const Object &win, long pos) {
  auto cur = view_top_pos(win);
  if (!cur)
    return false;
  auto [cpl, measured_once] = with_state([](State &s) { return std::pair{s.cpl, s.cpl_measured}; });
  for (int round = 0; round < _SERVO_ROUNDS; ++round) {
    double gap = static_cast<double>(pos - *cur);
    if (std::fabs(gap) <= _servo_tol(cpl))
      break;
    // A gap of 600 at 30 characters a line asks for 20 lines. The gap exceeds 0.6 of a line here,
    // so the result is never 0 and the division by lines below has a divisor.
    long lines =
        std::clamp(round_even(gap / std::max(cpl, 1.0)), -MAX_SCROLL_LINES, MAX_SCROLL_LINES);
    bool sent = guarded(
        [&] {
          if (lines > 0)
            win.call("SmallScroll", {}, {{"Down", lines}});
          else
            win.call("SmallScroll", {}, {{"Up", -lines}});
        },
        is_com_or_os);
    if (!sent)
      break;
    auto nxt = view_top_pos(win);
    // No movement means an edge of the document or a call without effect, and more rounds would
    // not help.
    if (!nxt || *nxt == *cur)
      break;
    // Only a move in the requested direction says anything about the line length.
    if ((*nxt > *cur) == (lines > 0)) {
      double measured = std::fabs(static_cast<double>(*nxt - *cur)) / std::labs(lines);
      // The first measurement replaces the guess and later ones are averaged in: 20 lines that
      // moved 800 characters give 40, and a next value of 50 makes it 45.
      cpl = measured_once ? 0.5 * cpl + 0.5 * measured : measured;
      cpl = std::clamp(cpl, 1.0, 2000.0);
      measured_once = true;
    }
    cur = nxt;
  }
  with_state([&](State &s) {
    s.cpl = cpl;
    s.cpl_measured = measured_once;
  });
  // Success is looser than the loop's own goal, one and a half lines instead of 0.6, so a near
  // miss does not fall through to the coarser percent scroll.
  return std::fabs(static_cast<double>(pos - *cur)) <= std::max(1.5 * cpl, 8.0);
}

bool _percent_scroll(const Object &win, const Object &doc, long pos) {
  return guarded(
      [&] {
        // At least 1, so an empty document does not divide by zero. Position 250 of 1000 gives 25
        // percent.
        long total = std::max(as_long(doc.get("Content").as_object().get("End")) - 1, 1L);
        long pct = std::clamp(round_even(100.0 * pos / total), 0L, 100L);
        win.put("VerticalPercentScrolled", pct);
      },
      is_com_or_os);
}

// Goes from the most exact method to the coarsest and names the one that worked; an empty string
// means that none did.
std::string scroll_to_pos(const Object &win, const Object &doc, long pos) {
  pos = std::max(pos, 0L);
  // A target past the end would make a working ScrollIntoView look inert for good.
  guarded(
      [&] {
        pos = std::min(pos, std::max(as_long(doc.get("Content").as_object().get("End")) - 1, 0L));
      },
      is_com_or_os);
  if (_try_scroll_into_view(win, doc, pos))
    return "scroll_into_view";
  if (_servo_scroll(win, pos))
    return "servo";
  if (_percent_scroll(win, doc, pos))
    return "percent";
  return "";
}

// ---- probe ----

Json probe() {
  // The fields start as false or empty, so a return or failure partway still gives the caller a
  // complete report.
  Json result;
  for (const char *k : {"ok", "range_from_point", "bookmarks", "small_scroll", "window_hwnd_match",
                        "scroll_into_view", "top_probe"})
    result[k] = false;
  result["mirrored_title"] = "";
  result["editing_title"] = "";
  result["reason"] = "";
  auto fail = [&](const std::string &why) { result["reason"] = why; };
  try {
    auto hwnd = writerframes::find_writer_window(preferred_frame_hwnd());
    if (!hwnd) {
      result["reason"] = "未找到 WPS 文字窗口";
      return result;
    }
    result["mirrored_title"] = win::GetWindowText(*hwnd);
    auto b = resolve_window(*hwnd);
    std::string mode = _bind_mode();
    result["bind_mode"] = mode;
    if (!guarded([&] { result["editing_title"] = b.doc.get("Name").as_text(); }))
      log().debug("探测：取不到文档名");
    // A direct binding was made from the window handle itself, so there is nothing left to
    // compare.
    if (mode == "direct") {
      result["window_hwnd_match"] = true;
    } else if (!guarded([&] {
                 HWND h = static_cast<HWND>(b.win.get("Hwnd").as_int());
                 result["window_hwnd_match"] = _acceptable_hwnds(*hwnd).count(h) > 0;
               })) {
      log().debug("探测：取不到窗口句柄");
    }
    auto st = writerframes::window_state(*hwnd);
    try {
      Object r = b.win.call("RangeFromPoint", {st.left + st.width / 2, st.top + st.height / 2})
                     .as_object();
      result["range_from_point"] = static_cast<bool>(r) && r.has("Start");
    } catch (const errors::Error &e) {
      if (!is_com_failure(e))
        throw;
      result["reason"] = std::string("RangeFromPoint 不可用：") + e.what();
    }
    if (guarded([&] {
          b.doc.get("Bookmarks").as_object().call("Exists", {std::string(ANCHOR_BOOKMARK)});
        }))
      result["bookmarks"] = true;
    else
      log().debug("探测：书签 API 不可用");
    // Scrolling by 0 lines shows whether the call exists without moving the user's view.
    if (guarded([&] { b.win.call("SmallScroll", {}, {{"Down", 0}}); }))
      result["small_scroll"] = true;
    else
      log().debug("探测：SmallScroll 不可用");
    result["scroll_into_view"] = b.win.has("ScrollIntoView");
    result["top_probe"] = view_top_pos(b.win).has_value();
    // The verdict rests on finding text from a screen point, since locate cannot place a tap
    // without it.
    result["ok"] = result["range_from_point"];
  } catch (const userfaults::UserFacingError &e) {
    fail(!e.message().empty() ? e.message() : e.what());
  } catch (const errors::Error &e) {
    if (!is_com_or_os(e))
      throw;
    fail(e.what());
  }
  return result;
}

} // namespace qbl::anchorfind
