// Tablet coordinates to writer positions and back: object spans of a paragraph, the position
// search, tap location, the PC caret and the tablet's backspace.
#include "docmirror/textmap_internal.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/anchorfind.h"
#include "support/fieldnest.h"
#include "support/text.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace qbl::textmap::detail {

namespace {

logsetup::Logger &log() { return logsetup::get("qbl.doc"); }

// What the writer's text shows of a comment's reference mark: one position, which the tablet
// draws as nothing.
constexpr char COMMENT_MARK = '\x05';

// The characters of [a, b) the tablet counts; -1 when the writer cannot say.
long text_len(const com::Object &doc, long a, long b) {
  try {
    com::Variant t = doc.call("Range", {a, b}).as_object().get("Text");
    if (!t.is_text())
      return 0;
    const std::string s = t.as_text();
    return static_cast<long>(text::length(s)) -
           static_cast<long>(std::count(s.begin(), s.end(), COMMENT_MARK));
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    return -1;
  }
}

// Whether a comment's mark stands at pos.
bool comment_mark_at(const com::Object &doc, long pos) {
  try {
    com::Variant t = doc.call("Range", {pos, pos + 1}).as_object().get("Text");
    return t.is_text() && t.as_text() == std::string(1, COMMENT_MARK);
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    return false;
  }
}

void collect(const com::Object &coll, long p_start, long p_end, std::vector<Span> &out) {
  long n = coll.get("Count").as_int();
  for (long i = 1; i <= n; ++i) {
    com::Object r = coll.item(i).get("Range").as_object();
    long s = r.get("Start").as_int(), e = r.get("End").as_int();
    if (p_start <= s && s < p_end)
      out.push_back({s, e});
  }
}

// An equation field: the flow model shows it as one formula, whatever its result holds.
bool is_eq_code(const std::string &code) {
  std::string c = text::strip(code);
  return c.size() >= 2 && (c[0] == 'e' || c[0] == 'E') && (c[1] == 'q' || c[1] == 'Q');
}

// Whether [rs, re) shows any character outside the objects in it.
bool shows_text(const com::Object &doc, const std::vector<Span> &objects, long rs, long re) {
  long cursor = rs;
  for (auto [s, e] : _merge(objects)) {
    if (e <= rs || s >= re)
      continue;
    if (s > cursor && text_len(doc, cursor, s) > 0)
      return true;
    cursor = std::max(cursor, e);
  }
  return cursor < re && text_len(doc, cursor, re) > 0;
}

// One field of a paragraph as the writer reports it: where its code begins (after the begin
// mark) and ends, its result's range when it can be read, and whether the tablet counts the
// field as one object: an equation field, one whose result is nothing but objects (an
// equation-editor object's EMBED field), or one whose result cannot be placed.
struct FieldMarks {
  long code_start = 0, code_end = 0;
  long result = 0, result_end = 0;
  bool object = true;
  long separator() const { return result > code_end ? code_end : -1; }
  long end_mark() const { return result > code_end ? result_end : code_end; }
  // The span the field takes as one object: up to its end mark after a result that follows
  // its code, else up to the end of its code.
  long object_end() const {
    return result_end > result && result_end > code_end ? result_end + 1 : code_end + 1;
  }
};

bool counts_as_object(const com::Object &doc, const com::Object &c, long code_end,
                      std::optional<Span> result, const std::vector<Span> &objects) {
  if (!result || result->first < code_end || result->second < result->first)
    return true;
  std::string code;
  try {
    com::Variant t = c.get("Text");
    code = t.is_text() ? t.as_text() : "";
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    return true;
  }
  if (is_eq_code(code))
    return true;
  auto [rs, re] = *result;
  bool holds_object = std::any_of(objects.begin(), objects.end(),
                                  [&](const Span &o) { return rs <= o.first && o.first < re; });
  return holds_object && !shows_text(doc, objects, rs, re);
}

// What the tablet sees of [p_start, p_end) among its fields, walked mark by mark in the one
// way the flow reader walks a paragraph's runs: the objects the fields stand for, the fields
// shown as their result, and the stretches of marks and codes that show nothing.
void walk_fields(const std::vector<FieldMarks> &fields, long p_start, long p_end, ParaSpans &out) {
  enum Kind { BEGIN, SEPARATE, END };
  struct Event {
    long at;
    Kind kind;
    size_t field;
  };
  std::vector<Event> events;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldMarks &f = fields[i];
    events.push_back({f.code_start - 1, BEGIN, i});
    if (f.separator() >= 0)
      events.push_back({f.separator(), SEPARATE, i});
    events.push_back({f.end_mark(), END, i});
  }
  std::sort(events.begin(), events.end(), [](const Event &a, const Event &b) {
    return std::pair(a.at, a.kind) < std::pair(b.at, b.kind);
  });
  auto hide = [&](long a, long b) {
    a = std::max(a, p_start);
    b = std::min(b, p_end);
    if (a >= b)
      return;
    if (!out.hidden.empty() && a <= out.hidden.back().second)
      out.hidden.back().second = std::max(out.hidden.back().second, b);
    else
      out.hidden.push_back({a, b});
  };
  fieldnest::FieldNest nest;
  // inside_object: the end of the object field the walk is in; none yet, also while the marks
  // of a field that begins before the paragraph are walked
  long cursor = p_start, inside_object = std::numeric_limits<long>::min();
  for (const Event &ev : events) {
    if (ev.at < inside_object)
      continue; // a field nested in one the tablet counts as an object
    if (!nest.shows())
      hide(cursor, ev.at);
    cursor = ev.at + 1;
    const FieldMarks &f = fields[ev.field];
    if (ev.kind == BEGIN && nest.shows()) {
      if (f.object) {
        out.objects.push_back({std::max(ev.at, p_start), std::min(f.object_end(), p_end)});
        inside_object = cursor = f.object_end();
        continue;
      }
      out.fields.push_back(ShownField{ev.at, f.result, f.result_end, f.end_mark() + 1,
                                      p_start <= ev.at && f.end_mark() < p_end});
    }
    hide(ev.at, ev.at + 1);
    if (ev.kind == BEGIN)
      nest.begin();
    else if (ev.kind == SEPARATE)
      nest.separate(false);
    else
      nest.end();
  }
  if (!nest.shows())
    hide(cursor, p_end);
}

ParaSpans spans_scoped(const com::Object &doc, long p_start, long p_end) {
  ParaSpans out;
  std::vector<Span> &spans = out.objects;
  com::Object r = doc.call("Range", {p_start, p_end}).as_object();
  collect(r.get("InlineShapes").as_object(), p_start, p_end, spans);
  collect(r.get("OMaths").as_object(), p_start, p_end, spans);
  const std::vector<Span> inline_objects = spans;
  std::vector<FieldMarks> fields;
  try {
    com::Object all = r.get("Fields").as_object();
    long n = all.get("Count").as_int();
    for (long i = 1; i <= n; ++i) {
      com::Object f = all.item(i);
      com::Object c = f.get("Code").as_object();
      FieldMarks m;
      m.code_start = c.get("Start").as_int();
      m.code_end = c.get("End").as_int();
      std::optional<Span> result;
      try {
        com::Object res = f.get("Result").as_object();
        result = Span{res.get("Start").as_int(), res.get("End").as_int()};
        std::tie(m.result, m.result_end) = *result;
      } catch (...) {
        if (!is_com_err(std::current_exception()))
          throw;
        log().debug("域 %ld 取不到 Result，按无结果处理", i);
      }
      // A field that begins before the paragraph counts where the paragraph lies inside it: a
      // table of contents whose later entry this is.
      const long b = m.code_start - 1;
      if (!(p_start <= b && b < p_end) && !(b < p_start && m.end_mark() >= p_start))
        continue;
      m.object = counts_as_object(doc, c, m.code_end, result, inline_objects);
      fields.push_back(m);
    }
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    log().exception(logsetup::Level::WARNING, std::current_exception(),
                    "这一段的域取不到，只按内嵌对象定位");
  }
  walk_fields(fields, p_start, p_end, out);
  out.objects = _merge(std::move(out.objects));
  return out;
}

std::vector<Span> spans_fullscan(const com::Object &doc, long p_start, long p_end) {
  std::vector<Span> spans;
  for (const char *name : {"InlineShapes", "OMaths"}) {
    try {
      collect(doc.get(name).as_object(), p_start, p_end, spans);
    } catch (...) {
      if (!is_com_err(std::current_exception()))
        throw;
      log().exception(logsetup::Level::WARNING, std::current_exception(), "全文扫描 %s 失败", name);
    }
  }
  return spans;
}

// The searched position could not be confirmed: refusing beats a probably wrong place.
[[noreturn]] void stale_position() {
  throw userfaults::Busy("文档刚变过，平板还没同步", "等一下再点", "stale");
}

struct Memo {
  std::mutex mu;
  std::optional<long> pos;
  std::string revision; // the model the caret was computed on
  Json caret = nullptr;
};
Memo &memo() {
  static auto *m = new Memo;
  return *m;
}

// The CaretTriple of p inside the paragraph [start, end) that the model numbers pi.
Json caret_over(const com::Object &doc, long pi, long start, long end, long p) {
  auto visible = [&](long a, long b) -> long {
    if (b <= a)
      return 0;
    long n = text_len(doc, a, b);
    return n < 0 ? b - a : n;
  };
  long index = 0, skip = 0, cursor = start;
  for (const Piece &pc : _pieces(_spans_in(doc, start, end))) {
    if (p <= pc.s)
      break;
    if (long n = visible(cursor, pc.s); n > 0) {
      index += n;
      skip = 0;
    }
    if (pc.object)
      ++skip;
    cursor = std::max(cursor, pc.e);
  }
  if (long n = visible(cursor, p); n > 0) {
    index += n;
    skip = 0;
  }
  return Json{{"para", pi}, {"index", index}, {"skip", skip}};
}

// The [start, end) of the writer's paragraph that paragraph() gives, or nothing when the writer
// cannot say.
template <class Get> std::optional<Span> para_span(Get paragraph) {
  try {
    com::Object r = paragraph().get("Range").as_object();
    return Span{r.get("Start").as_int(), r.get("End").as_int()};
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    return std::nullopt;
  }
}

// The writer's own range of the tablet's paragraph.
std::optional<Span> writer_para(const com::Object &doc, long para_index) {
  return para_span(
      [&] { return doc.get("Paragraphs").as_object().item(_com_para_index(para_index)); });
}

// The writer's own range of the paragraph that holds pos.
std::optional<Span> writer_para_at(const com::Object &doc, long pos) {
  return para_span([&] {
    return doc.call("Range", {pos, pos}).as_object().get("Paragraphs").as_object().item(1);
  });
}

} // namespace

std::vector<Span> _merge(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end());
  std::vector<Span> out;
  for (auto [s, e] : spans) {
    if (!out.empty() && s < out.back().second)
      out.back().second = std::max(out.back().second, e);
    else
      out.push_back({s, e});
  }
  return out;
}

ParaSpans _spans_in(const com::Object &doc, long p_start, long p_end) {
  try {
    return spans_scoped(doc, p_start, p_end);
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    log().exception(logsetup::Level::WARNING, std::current_exception(),
                    "Range 作用域集合不可用，退回全文扫描（会慢约 0.9 秒）");
    return ParaSpans{_merge(spans_fullscan(doc, p_start, p_end)), {}, {}};
  }
}

std::vector<Piece> _pieces(const ParaSpans &spans) {
  std::vector<Piece> out;
  for (auto [s, e] : spans.objects)
    out.push_back({s, e, true});
  // An object inside a stretch that shows nothing is still counted: the stretch goes round it.
  for (auto [s, e] : spans.hidden) {
    for (auto [os, oe] : spans.objects) {
      if (oe <= s || os >= e)
        continue;
      if (s < os)
        out.push_back({s, os, false});
      s = std::max(s, oe);
    }
    if (s < e)
      out.push_back({s, e, false});
  }
  std::sort(out.begin(), out.end(), [](const Piece &a, const Piece &b) {
    return std::pair(a.s, a.e) < std::pair(b.s, b.e);
  });
  return out;
}

long _out_of_fields(const ParaSpans &spans, long p) {
  for (bool moved = true; moved;) {
    moved = false;
    for (const ShownField &f : spans.fields)
      if (p == f.result_end && p < f.end) {
        p = f.end;
        moved = true;
      }
  }
  return p;
}

long _pos_after_chars(const com::Object &doc, long seg_start, long seg_end, long n_chars) {
  long pos = std::min(seg_end, std::max(seg_start + n_chars, seg_start));
  for (int round = 0; round < 4; ++round) {
    long got = text_len(doc, seg_start, pos);
    if (got < 0)
      return pos;
    long diff = n_chars - got;
    if (diff == 0)
      return pos;
    long next = std::min(seg_end, std::max(pos + diff, seg_start));
    if (next == pos)
      return pos;
    pos = next;
  }
  // Four corrections did not settle: only a measured position is trusted.
  if (text_len(doc, seg_start, pos) != n_chars)
    stale_position();
  return pos;
}

long _com_para_index(long para_index) {
  auto m = current();
  for (const ParaRef &r : m->refs)
    if (r.pi == para_index)
      return r.ci > 0 ? r.ci : para_index;
  // A number the model holds no paragraph of names none of the writer's either (0 is none):
  // taken as the writer's own, it would land in whatever paragraph has that number there.
  return m->refs.empty() ? para_index : 0;
}

void _check_revision(const Json &revision) {
  if (revision.is_null())
    return;
  std::string rev = revision.is_string() ? revision.get<std::string>() : revision.dump();
  if (rev.empty())
    return;
  auto m = current();
  if (rev == m->revision || m->rev_aliases.count(rev))
    return;
  throw userfaults::Busy("文档刚变过，平板还没同步", "等一下再点", "stale");
}

// The document as the tablet's own edits left it since the model was built: these count as
// the model's.
struct OwnEdits {
  std::mutex mu;
  std::string revision; // the model they were made on
  std::vector<std::pair<std::optional<Gate>, std::optional<std::string>>> states;
};
OwnEdits &own_edits() {
  static auto *o = new OwnEdits;
  return *o;
}
constexpr size_t MAX_OWN_EDITS = 64;

void _check_document(const com::Object &doc, const Json &revision) {
  if (revision.is_null() || (revision.is_string() && revision.get<std::string>().empty()))
    return;
  auto m = current();
  if (!m->gate)
    return;
  // Another program that saved over the file, or the user typing, leaves the model's numbers
  // naming other text: the tap waits for the model the tablet is about to get.
  auto gate = _cheap_gate(doc, doc.get("Name").as_text());
  if (!gate)
    return;
  // the text is read only when the counters agree, and once
  std::optional<std::optional<std::string>> text;
  auto same = [&](const std::optional<Gate> &g, const std::optional<std::string> &t) {
    if (!g || *g != *gate)
      return false;
    if (!t)
      return true;
    if (!text)
      text = _text_digest(doc);
    return !*text || **text == *t;
  };
  if (same(m->gate, m->text_digest))
    return;
  auto &own = own_edits();
  std::lock_guard lock(own.mu);
  if (own.revision == m->revision)
    for (const auto &[g, t] : own.states)
      if (same(g, t))
        return;
  stale_position();
}

std::optional<ParaRef> _para_of_pos(long pos) {
  auto m = current();
  for (const ParaRef &r : m->refs)
    if (r.start >= 0 && r.start <= pos && pos < r.end)
      return r;
  return std::nullopt;
}

namespace {

// A tablet coordinate as the writer position its characters and objects name, before a place
// inside a field's result is moved out of it; with the paragraph's range and what stands in it.
struct Resolved {
  long pos = 0;
  com::Object prng;
  ParaSpans spans;
};

// The writer's range of the tablet's paragraph, read once so a paragraph gone is told apart.
com::Object paragraph_range(const com::Object &doc, long para_index, long *p_start = nullptr,
                            long *p_end = nullptr) {
  try {
    com::Object r = doc.get("Paragraphs")
                        .as_object()
                        .item(_com_para_index(para_index))
                        .get("Range")
                        .as_object();
    if (p_start)
      *p_start = r.get("Start").as_int();
    if (p_end)
      *p_end = r.get("End").as_int();
    return r;
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    throw userfaults::Busy("第 " + std::to_string(para_index) + " 段不存在，文档可能已改动",
                           "下拉刷新后再点", "stale");
  }
}

Resolved resolve_in_text(const com::Object &doc, long para_index, long text_index, long skip) {
  Resolved out;
  long p_start = 0, p_end = 0;
  out.prng = paragraph_range(doc, para_index, &p_start, &p_end);
  const long text_end = std::max(p_start, p_end - 1);
  out.spans = _spans_in(doc, p_start, text_end);
  const ParaSpans &spans = out.spans;
  std::vector<Piece> pieces = _pieces(spans);
  long wanted = std::max(0L, text_index), counted = 0, pos = p_start;
  bool done = false;
  for (const Piece &pc : pieces) {
    if (pc.s > pos) {
      long seg_end = std::min(pc.s, text_end);
      long n = std::max(0L, text_len(doc, pos, seg_end));
      if (counted + n >= wanted) {
        pos = _pos_after_chars(doc, pos, seg_end, wanted - counted);
        done = true;
        break;
      }
      counted += n;
    } else if (counted >= wanted) {
      done = true;
      break;
    }
    pos = std::max(pos, pc.e);
  }
  if (!done && pos < text_end) {
    long n = std::max(0L, text_len(doc, pos, text_end));
    pos = _pos_after_chars(doc, pos, text_end, std::min(wanted - counted, n));
  }
  pos = _out_of_fields(spans, std::min(std::max(pos, p_start), text_end));
  auto starting = [&](long at, bool object) {
    return std::find_if(pieces.begin(), pieces.end(),
                        [&](const Piece &pc) { return pc.s == at && pc.object == object; });
  };
  for (long k = 0; k < std::max(0L, skip); ++k) {
    // A field that shows nothing, or a comment's mark, may stand before the object.
    long at = pos;
    for (bool moved = true; moved;) {
      moved = false;
      for (auto h = starting(at, false); h != pieces.end(); h = starting(at, false))
        at = h->e;
      if (at < text_end && starting(at, true) == pieces.end() && comment_mark_at(doc, at)) {
        ++at;
        moved = true;
      }
    }
    auto it = starting(at, true);
    if (it == pieces.end())
      break;
    pos = _out_of_fields(spans, std::min(it->e, text_end));
  }
  out.pos = std::min(pos, text_end);
  return out;
}

// The outermost field shown as its result that holds pos inside that result.
std::optional<ShownField> field_around(const ParaSpans &spans, long pos) {
  for (const ShownField &f : spans.fields)
    if (f.result <= pos && pos < f.result_end)
      return f; // the first is the outermost: a nested field begins after it
  return std::nullopt;
}

// Before the field or behind it, whichever is nearer pos along the result's text (behind it on
// a tie), also when that edge lies in another paragraph.
long nearer_edge(const com::Object &doc, const ShownField &f, long pos) {
  auto visible = [&](long a, long b) {
    long n = text_len(doc, a, b);
    return n < 0 ? b - a : n;
  };
  return visible(pos, f.result_end) <= visible(f.result, pos) ? f.end : f.begin;
}

// pos as a tap puts the caret there among the paragraph's fields: from the end of a shown
// result behind the field, from inside one to the field's nearer edge. Whatever is put inside
// a field's result goes at the writer's next update of the field.
long out_of_results(const com::Object &doc, const ParaSpans &spans, long pos) {
  pos = _out_of_fields(spans, pos);
  if (auto f = field_around(spans, pos))
    return nearer_edge(doc, *f, pos);
  return pos;
}

} // namespace

std::pair<long, com::Object> _resolve_pos(const com::Object &doc, long para_index, long text_index,
                                          long skip) {
  Resolved at = resolve_in_text(doc, para_index, text_index, skip);
  return {out_of_results(doc, at.spans, at.pos), at.prng};
}

long _text_pos(const com::Object &doc, long para_index, long text_index, long skip) {
  return resolve_in_text(doc, para_index, text_index, skip).pos;
}

Json pc_caret(const com::Object &doc) {
  auto &m = memo();
  long pos = 0;
  try {
    pos = doc.get("ActiveWindow").as_object().get("Selection").as_object().get("Start").as_int();
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    std::lock_guard lock(m.mu);
    return m.caret;
  }
  // A caret computed on another model (coordinates refreshed since) is computed again.
  std::string revision = current()->revision;
  {
    std::lock_guard lock(m.mu);
    if (m.pos && *m.pos == pos && m.revision == revision)
      return m.caret;
  }
  Json caret = nullptr;
  try {
    caret = caret_of_pos(doc, pos);
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    log().exception(logsetup::Level::DEBUG, std::current_exception(), "电脑光标换算失败");
  }
  std::lock_guard lock(m.mu);
  m.caret = caret;
  m.pos = pos;
  m.revision = revision;
  return caret;
}

void reset_positions() {
  std::lock_guard lock(memo().mu);
  memo().pos.reset();
  memo().caret = nullptr;
}

} // namespace qbl::textmap::detail

namespace qbl::textmap {

using namespace detail;

void forget_pc_caret() {
  std::lock_guard lock(memo().mu);
  memo().pos.reset();
}

void note_own_edit() {
  try {
    const com::Object doc = anchorfind::resolve_window().doc;
    auto gate = _cheap_gate(doc, doc.get("Name").as_text());
    auto td = _text_digest(doc);
    const std::string revision = current()->revision;
    auto &own = own_edits();
    std::lock_guard lock(own.mu);
    if (own.revision != revision) {
      own.revision = revision;
      own.states.clear();
    }
    if (own.states.size() >= MAX_OWN_EDITS)
      own.states.erase(own.states.begin());
    own.states.emplace_back(std::move(gate), std::move(td));
  } catch (const userfaults::UserFacingError &) {
    // no writer to read: the next tap waits for the next model, as after any other edit
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
  }
}

Json caret_of_pos(const com::Object &doc, long p) {
  auto para = _para_of_pos(p);
  if (!para)
    return nullptr;
  return caret_over(doc, para->pi, para->start, para->end, p);
}

Json caret_in(const com::Object &doc, long para_index, long pos) {
  auto range = writer_para(doc, para_index);
  if (range && range->first <= pos && pos < range->second)
    return caret_over(doc, para_index, range->first, range->second, pos);
  // Put at the far edge of a field that runs over several paragraphs: the writer's paragraph
  // that holds pos, found in the model by its start, which an edit at pos leaves where it was.
  auto other = writer_para_at(doc, pos);
  if (!other)
    return nullptr;
  for (const ParaRef &r : current()->refs)
    if (r.start == other->first)
      return caret_over(doc, r.pi, other->first, other->second, pos);
  return nullptr;
}

namespace {

// A place tapped into a table of contents goes out of it, as the next update of the contents
// rewrites all it holds, the field and its content control alike: into a paragraph of its own
// just after the contents, which the insertion makes (before the paragraph after the contents,
// or after the document's last when the contents end it). The model's paragraph the anchor
// stands in, the anchor's writer position and that paragraph; nothing for a paragraph in no
// contents.
struct AfterContents {
  long pi = 0, pos = 0;
  anchorfind::AnchorLine line = anchorfind::AnchorLine::Before;
};
std::optional<AfterContents> after_contents(const com::Object &doc, long para_index) {
  auto m = current();
  const std::vector<ParaRef> &refs = m->refs;
  auto at =
      std::find_if(refs.begin(), refs.end(), [&](const ParaRef &r) { return r.pi == para_index; });
  if (at == refs.end() || at->contents == 0)
    return std::nullopt;
  auto last = at;
  while (std::next(last) != refs.end() && std::next(last)->contents == at->contents)
    ++last;
  if (auto next = std::next(last); next != refs.end()) {
    if (auto range = writer_para(doc, next->pi))
      return AfterContents{next->pi, range->first, anchorfind::AnchorLine::Before};
  } else if (auto range = writer_para(doc, last->pi)) {
    return AfterContents{last->pi, std::max(range->first, range->second - 1),
                         anchorfind::AnchorLine::AtEnd};
  }
  stale_position(); // the writer lost the paragraph the model names
}

// The writer's text of the model paragraph pi as the tablet shows it: each note reference
// (one control character there) as its mark, and no control character left.
std::string shown_text(long pi, std::string_view writer_text) {
  const auto m = current();
  const auto marks = m->notes.find(pi);
  std::string s;
  size_t next = 0;
  for (char c : writer_text) {
    if (c != '\x02') {
      s += c;
    } else if (marks != m->notes.end() && next < marks->second.size()) {
      s += marks->second[next++];
    }
  }
  return _clean(s);
}

// The writer's caret moved to pos and the anchor set there (LocateResult); with the caret the
// tablet is to show when the place is not the one it tapped.
Json place_caret(const docpaste::Binding &b, long para_index, long text_index, long skip, long pos,
                 const com::Object &prng, const Json &moved_caret = nullptr) {
  anchorfind::com_step("移动光标", [&] {
    com::Object r = b.doc.call("Range", {pos, pos}).as_object();
    r.call("Select");
    anchorfind::_clear_anchor(b.doc);
    b.doc.get("Bookmarks")
        .as_object()
        .call("Add", {com::Variant(std::string(anchorfind::ANCHOR_BOOKMARK)), com::Variant(r)});
  });
  std::string preview;
  try {
    com::Variant t = prng.get("Text");
    std::u32string cps =
        text::decode(text::strip(shown_text(para_index, t.is_text() ? t.as_text() : "")));
    preview = text::strip(text::encode(cps.substr(0, 40)));
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    log().debug("段落预览取不到");
  }
  Json out{{"start", pos}, {"para", para_index}, {"text_index", std::max(0L, text_index)},
           {"skip", skip}, {"preview", preview}, {"doc_name", b.doc.get("Name").as_text()}};
  if (!moved_caret.is_null())
    out["caret"] = moved_caret;
  return out;
}

} // namespace

long out_of_field_results(const com::Object &doc, long pos) {
  auto para = writer_para_at(doc, pos);
  if (!para) {
    log().debug("取不到位置 %ld 所在的段落，按原位置", pos);
    return pos;
  }
  auto [p_start, p_end] = *para;
  const long text_end = std::max(p_start, p_end - 1);
  if (pos < p_start || pos > text_end)
    return pos;
  return out_of_results(doc, _spans_in(doc, p_start, text_end), pos);
}

namespace {

// A tap in the contents: the caret and the anchor where the formula's own paragraph is to be
// made, the reply saying so.
Json place_after_contents(const docpaste::Binding &b, long para_index, long text_index, long skip,
                          const AfterContents &out) {
  Json r = place_caret(b, para_index, text_index, skip, out.pos, paragraph_range(b.doc, para_index),
                       caret_in(b.doc, out.pi, out.pos));
  anchorfind::set_anchor_line(b.doc, out.line);
  r["place"] = "after_contents";
  return r;
}

// What the mark before p is when it stands for a note or a comment, whose reference goes whole
// with its text: the tablet never deletes it. Empty for any other character.
std::string note_mark(const com::Object &doc, long p, char32_t c) {
  if (c == U'\x05')
    return "comment";
  if (c != U'\x02')
    return "";
  for (auto [notes, kind] : {std::pair{"Footnotes", "footnote"}, std::pair{"Endnotes", "endnote"}})
    try {
      if (doc.call("Range", {p - 1, p}).as_object().get(notes).as_object().get("Count").as_int() >
          0)
        return kind;
    } catch (...) {
      if (!is_com_err(std::current_exception()))
        throw;
    }
  return "note";
}

} // namespace

Json locate_by_text(long para_index, long text_index, long skip, const Json &revision) {
  _check_revision(revision);
  auto b = anchorfind::resolve_window();
  _check_document(b.doc, revision);
  if (auto out = after_contents(b.doc, para_index))
    return place_after_contents(b, para_index, text_index, skip, *out);
  auto [pos, prng] = _resolve_pos(b.doc, para_index, text_index, skip);
  return place_caret(b, para_index, text_index, skip, pos, prng);
}

Json backspace_at(long para_index, long text_index, long skip, const Json &revision) {
  _check_revision(revision);
  auto b = anchorfind::resolve_window();
  _check_document(b.doc, revision);
  if (auto out = after_contents(b.doc, para_index)) {
    // Nothing of the contents goes, and the caret stays where a tap there put it, which is
    // where the next formula goes; the text beside the contents is not what was pointed at.
    Json r = place_after_contents(b, para_index, text_index, skip, *out);
    forget_pc_caret();
    return Json{{"deleted", "none"}, {"caret", r["caret"]}, {"kept", "contents"}};
  }
  Resolved at = resolve_in_text(b.doc, para_index, text_index, skip);
  // Inside a field's shown result the key takes the field, as it takes an object; the caret
  // goes to the field's nearer edge first, as a tap there puts it.
  const std::optional<ShownField> around = field_around(at.spans, at.pos);
  const long p = around ? nearer_edge(b.doc, *around, at.pos) : at.pos;
  place_caret(b, para_index, text_index, skip, p, at.prng);
  if (around && !around->one_paragraph) {
    // a field over several paragraphs (a table of contents) keeps its result whole
    forget_pc_caret();
    return Json{
        {"deleted", "none"}, {"caret", caret_in(b.doc, para_index, p)}, {"kept", "contents"}};
  }
  // The writer's own range of the paragraph: a model built before the last edit (a formula
  // just inserted from the tablet, the PC user typing) still holds the old one, and deleting
  // by it would miss what stands before the caret.
  auto para = writer_para(b.doc, para_index);
  if (!para || p < para->first || p >= para->second)
    return Json{{"deleted", "none"}, {"caret", nullptr}};
  auto [p_start, p_end] = *para;
  ParaSpans spans = _spans_in(b.doc, p_start, p_end);
  // What stands right before p: an object (behind a field's end mark when it ends the field's
  // result), else a field shown as text, which goes whole as an object does.
  // Nothing of a field over several paragraphs goes, neither it nor what its result holds.
  auto in_long_field = [&](long at) {
    return std::any_of(spans.fields.begin(), spans.fields.end(), [&](const ShownField &f) {
      return !f.one_paragraph && f.result <= at && at < f.result_end;
    });
  };
  std::optional<Span> target;
  if (around)
    target = Span{around->begin, around->end};
  for (auto [s, e] : spans.objects)
    if (!target && _out_of_fields(spans, e) == p && !in_long_field(s))
      target = Span{s, e};
  for (const ShownField &f : spans.fields)
    if (!target && f.end == p && f.one_paragraph)
      target = Span{f.begin, f.end};
  // The last inserted formula going with it is forgotten, so an undo never takes another.
  const bool last_goes = target && anchorfind::holds_last(b.doc, target->first, target->second);
  std::string deleted = "none", kept;
  long new_pos = p;
  anchorfind::com_step("退格删除", [&] {
    if (target) {
      b.doc.call("Range", {target->first, target->second}).as_object().call("Delete");
      if (last_goes)
        anchorfind::forget_deleted_last();
      deleted = "object";
      new_pos = target->first;
      return;
    }
    const auto &objects = spans.objects;
    bool inside = std::any_of(objects.begin(), objects.end(),
                              [&](const Span &s) { return s.first < p && p < s.second; });
    if (p <= p_start || inside)
      return;
    // One whole code point: its last unit ends at p, a surrogate pair or a character that
    // an object hides is never cut.
    std::string t;
    try {
      com::Variant v = b.doc.call("Range", {p - 1, p}).as_object().get("Text");
      t = v.is_text() ? v.as_text() : "";
    } catch (...) {
      if (!is_com_err(std::current_exception()))
        throw;
    }
    std::u32string cps = text::decode(t);
    if (cps.size() != 1 || cps[0] == U'\r' || cps[0] == U'\a' || cps[0] == 0xFFFD)
      return;
    if (kept = note_mark(b.doc, p, cps[0]); !kept.empty())
      return;
    b.doc.call("Range", {p - 1, p}).as_object().call("Delete");
    deleted = "char";
    new_pos = p - 1;
  });
  try {
    b.doc.call("Range", {new_pos, new_pos}).as_object().call("Select");
  } catch (...) {
    if (!is_com_err(std::current_exception()))
      throw;
    log().debug("退格后移动光标失败");
  }
  forget_pc_caret();
  if (deleted != "none")
    note_own_edit();
  Json out{{"deleted", deleted}, {"caret", caret_in(b.doc, para_index, new_pos)}};
  if (!kept.empty())
    out["kept"] = kept;
  return out;
}

} // namespace qbl::textmap
