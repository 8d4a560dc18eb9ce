// The document model build: one read of the whole document, writer coordinates, revisions,
// and the cached model for polls that find nothing changed.
#include "docmirror/flowreader.h"
#include "docmirror/textmap_internal.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/anchorfind.h"
#include "office/suiteprobe.h"
#include "office/writerframes.h"
#include "support/digest.h"
#include "support/json.h"
#include "support/memaccount.h"
#include "support/text.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <variant>

namespace qbl::textmap::detail {

namespace {

std::atomic<double> &text_at() {
  static std::atomic<double> t{0.0};
  return t;
}

double round1(double v) { return std::nearbyint(v * 10.0) / 10.0; }

// A JSON value as the replies write it: no spaces, text that is not UTF-8 mended.
void put(std::string &out, const Json &v) {
  out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The reply's fields after `blocks`, each ",\"key\":value", and the closing brace.
struct Tail {
  std::string text;
  void field(std::string_view key, const Json &v) {
    text.append(",\"").append(key).append("\":");
    put(text, v);
  }
  void raw(std::string_view key, const std::string &json) {
    text.append(",\"").append(key).append("\":").append(json);
  }
};

// The reply up to `blocks`: its fields before the list, written as one object left open.
std::string head_of(const Json &before) {
  std::string head;
  put(head, before);
  head.pop_back(); // the closing brace
  head += before.empty() ? "\"blocks\":" : ",\"blocks\":";
  return head;
}

ModelReply reply_of(const Model &m, bool cached, const Json &caret, const Json &view,
                    const std::string &doc_name) {
  ModelReply r;
  r.view = view;
  r.head = head_of(Json{{"ok", true},
                        {"cached", cached},
                        {"revision", m.revision},
                        {"caret", caret},
                        {"view", view},
                        {"doc_name", doc_name}});
  r.blocks = m.blocks;
  Tail t;
  if (cached) {
    t.raw("header", m.header);
    t.raw("footer", m.footer);
  }
  t.field("build_ms", m.build_ms);
  t.field("page_pt", m.built ? m.page_pt : 0.0);
  t.field("default_sz", m.built ? m.default_sz : 10.5);
  t.field("page_h_pt", m.built ? m.page_h_pt : 0.0);
  if (!cached) {
    t.raw("header", m.header);
    t.raw("footer", m.footer);
  }
  t.field("aligned", m.built ? m.aligned : true);
  if (!cached)
    t.field("com_paragraphs", m.com_paragraphs);
  r.tail = std::move(t.text) + "}";
  return r;
}

[[noreturn]] void too_large() { suiteprobe::refuse_shown(suiteprobe::Refusal::TooLarge, false); }

// The document the tablet sees. A frame that shows none because the writer refused the file (or
// closed it as its file left) answers with the writer's reason, not as a window the program
// cannot reach or none at all.
docpaste::Binding bind_shown() {
  try {
    return anchorfind::resolve_window();
  } catch (const userfaults::NotReady &e) {
    // Once COM could not reach it, the frame is left out of the candidates for a while and the
    // binding finds no writer at all.
    if (e.code() != "unreachable_window" && e.code() != "no_writer")
      throw;
    if (auto why = suiteprobe::refusal_in(writerframes::writer_notice()))
      suiteprobe::refuse_shown(*why, false);
    throw;
  }
}

// The model's paragraph records, table cells included, as the build places them; and the
// top-level blocks, a null entry for each table.
struct Sheet {
  std::vector<Placed> paras;
  std::map<long, std::vector<std::string>> notes; // by pi
  std::vector<size_t> tops;                       // index into paras, or NONE
  static constexpr size_t NONE = static_cast<size_t>(-1);

  static bool blank(const flowreader::ParagraphBlock &p) {
    for (const auto &it : p.items)
      if (it.t != "text" || !text::is_blank(it.s))
        return false;
    return true;
  }
  void add(const flowreader::ParagraphBlock &p, bool top) {
    Placed q;
    q.pi = p.pi;
    q.ci = p.ci.value_or(0);
    q.top = top;
    q.absorbed = p.absorbed;
    q.blank = blank(p);
    q.bands = p.bands && !p.bands->empty();
    q.contents = p.contents;
    for (const auto &it : p.items)
      if (it.t == "text" && !it.auto_)
        q.chars += static_cast<long>(text::length(it.s));
    if (p.notes)
      notes[p.pi] = *p.notes;
    paras.push_back(q);
  }
  // The records of the blocks: one a paragraph, one for each paragraph of a table's cells.
  static std::size_t count(const std::vector<flowreader::Block> &blocks) {
    std::size_t n = 0;
    for (const auto &b : blocks) {
      if (std::holds_alternative<flowreader::ParagraphBlock>(b)) {
        ++n;
        continue;
      }
      for (const auto &row : std::get<flowreader::TableBlock>(b).rows)
        for (const auto &cell : row.cells)
          n += cell.paras.size();
    }
    return n;
  }
  explicit Sheet(const std::vector<flowreader::Block> &blocks) {
    paras.reserve(count(blocks));
    tops.reserve(blocks.size());
    for (const auto &b : blocks) {
      if (const auto *p = std::get_if<flowreader::ParagraphBlock>(&b)) {
        tops.push_back(paras.size());
        add(*p, true);
        continue;
      }
      tops.push_back(NONE);
      for (const auto &row : std::get<flowreader::TableBlock>(b).rows)
        for (const auto &cell : row.cells)
          for (const auto &p : cell.paras)
            add(p, false);
    }
  }
  std::vector<Placed *> top_level() {
    std::vector<Placed *> out;
    out.reserve(tops.size());
    for (size_t i : tops)
      out.push_back(i == NONE ? nullptr : &paras[i]);
    return out;
  }
};

// The writer coordinates, slots and page breaks a record gets, after the keys it has.
void attach(Json &p, const Placed &q) {
  p["start"] = q.start;
  p["end"] = q.end;
  if (q.wy)
    p["wy"] = *q.wy;
  if (q.wh)
    p["wh"] = *q.wh;
  if (q.page_break)
    p["page_break"] = q.page_break;
  if (q.collapsed)
    p["absorbed"] = true;
}

// The page figures every paragraph's place hangs on: when one changes, no coordinate read
// before can be kept.
std::string frame_of(const flowreader::ParseResult &parsed, double top_margin) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.17g|%.17g|%.17g|%.17g", parsed.text_width, parsed.text_height,
                parsed.default_sz, top_margin);
  return buf;
}

// The first writer paragraph (0-based) an edit can have moved, from the blocks that differ
// between the last build and this one: paragraphs before the first changed block keep their
// places. With no block changed, a quiet rebuild moved nothing, any other an unknown place.
size_t first_moved(const std::vector<BlockSig> &old, const std::vector<BlockSig> &now,
                   size_t old_paras, bool quiet) {
  size_t k = 0;
  while (k < old.size() && k < now.size() && old[k] == now[k])
    ++k;
  if (k == old.size() && k == now.size())
    return quiet ? old_paras : 0;
  for (size_t b = k + 1; b-- > 0;) {
    long ci = b < now.size() ? now[b].first_ci : old[b].first_ci;
    if (ci > 0)
      return std::min(static_cast<size_t>(ci - 1), old_paras);
  }
  return 0;
}

// The one paragraph that changed grew or shrank by delta: its end and every later paragraph
// move by as much, which keeps ranges right until the writer is asked again.
void shift_after(std::vector<Start> &starts, size_t at, long delta) {
  if (at >= starts.size() || delta == 0)
    return;
  starts[at].end += delta;
  for (size_t i = at + 1; i < starts.size(); ++i) {
    starts[i].start += delta;
    starts[i].end += delta;
  }
}

// Exactly one top-level block changed and it is one paragraph.
bool one_paragraph_changed(const std::vector<BlockSig> &old, const std::vector<BlockSig> &now) {
  if (old.size() != now.size())
    return false;
  int changed = 0;
  for (size_t i = 0; i < old.size(); ++i)
    if (!(old[i] == now[i])) {
      if (!now[i].one_para || !old[i].one_para)
        return false;
      ++changed;
    }
  return changed == 1;
}

// The digest of what a build adds to the content: the writer coordinates, slots, page breaks
// and collapsed blanks of every paragraph, in order.
std::string coords_digest(const std::vector<Placed> &paras) {
  digest::Md5 h;
  std::string row;
  char buf[40];
  auto number = [&](const std::optional<double> &v) {
    if (v) {
      std::snprintf(buf, sizeof buf, "%.17g", *v);
      row += buf;
    } else {
      row += '~';
    }
    row += ',';
  };
  for (const Placed &q : paras) {
    row.clear();
    row += std::to_string(q.start) + ',' + std::to_string(q.end) + ',';
    number(q.wy);
    number(q.wh);
    row += std::to_string(q.page_break) + ',';
    row += q.absorbed || q.collapsed ? "t;" : "f;";
    h.update(row);
  }
  return h.hex();
}

} // namespace

std::timed_mutex &build_lock() {
  // One build at a time; a build stuck in a hung writer must not jam every later one.
  static auto *m = new std::timed_mutex;
  return *m;
}

void reset() {
  forget_model();
  text_at() = 0.0;
  reset_probes();
  reset_images();
  reset_positions();
  reset_view();
}

} // namespace qbl::textmap::detail

namespace qbl::textmap {

using namespace detail;

std::vector<std::string_view> ModelReply::pieces() const {
  std::vector<std::string_view> out{head};
  out.insert(out.end(), blocks->begin(), blocks->end());
  out.push_back(tail);
  return out;
}

size_t ModelReply::size() const {
  size_t n = 0;
  for (std::string_view p : pieces())
    n += p.size();
  return n;
}

std::string ModelReply::text() const {
  std::string out;
  out.reserve(size());
  for (std::string_view p : pieces())
    out += p;
  return out;
}

void ModelReply::append(std::string_view key, const Json &value) {
  tail.pop_back(); // the closing brace
  tail.append(",\"").append(key).append("\":");
  put(tail, value);
  tail += '}';
}

const std::string &ModelAnswer::revision() const { return model->revision; }

ModelReply ModelAnswer::body() const { return reply_of(*model, cached, caret, view, doc_name); }

Json ModelAnswer::reply() const { return Json::parse(body().text()); }

std::optional<ModelAnswer> poll_model(bool force, bool want_view) {
  std::unique_lock lock(build_lock(), std::chrono::duration<double>(LOCK_WAIT));
  if (!lock.owns_lock())
    return std::nullopt;
  auto &log = logsetup::get("qbl.doc");
  double t0 = clk().wall();
  const std::uint64_t since = epoch();
  auto b = bind_shown();
  std::string doc_name = b.doc.get("Name").as_text();
  auto old = current();
  auto gate = _cheap_gate(b.doc, doc_name);
  bool same_doc = !old->revision.empty() && doc_name == old->doc_name;
  bool quiet = !force && gate && old->gate && *gate == *old->gate && same_doc;
  if (quiet) {
    double now = clk().wall();
    if (now - text_at() >= _TEXT_PROBE_EVERY) {
      auto td = _text_digest(b.doc);
      text_at() = now;
      if (td && td != old->text_digest)
        quiet = false;
    }
  }
  auto view = [&] { return want_view ? view_top(b.doc, b.win) : view_off(); };
  if (quiet && !old->layout_stale) {
    Json caret = pc_caret(b.doc);
    Json shown = view();
    if (epoch() != since) // closed meanwhile: what was kept of it is gone
      return std::nullopt;
    return ModelAnswer{old, true, doc_name, std::move(caret), std::move(shown)};
  }
  // A document past what the mirror holds is refused before any of it is read.
  if (gate && gate->paras > MAX_MIRROR_PARAGRAPHS)
    too_large();
  log.debug("重建模型 %s quiet=%s layout_stale=%s force=%s", _doc_tag(doc_name).c_str(),
            quiet ? "True" : "False", old->layout_stale ? "True" : "False",
            force ? "True" : "False");
  // The build is one job of the memory account: the package text, its trees, the blocks and
  // the model made of them; what the model keeps stays held with it.
  memaccount::Job job;
  memaccount::Scope scope(job);
  flowreader::ParseResult parsed;
  {
    // The package text is read where the writer's answer holds it, and let go once parsed; a
    // writer of ours reserves it in this job as it writes it.
    try {
      const com::Variant xml = b.doc.get("Content").as_object().get("WordOpenXML");
      const std::size_t text_bytes = xml.as_text().size();
      if (text_bytes > MAX_MIRROR_XML_BYTES)
        too_large();
      const std::size_t for_text = std::max(job.held(), text_bytes);
      job.reserve(for_text - job.held());
      parsed = flowreader::parse(
          xml.as_text(),
          flowreader::EqToTex([](const std::string &omml) { return _latex_from_omml(omml); },
                              [](const xmlNode *om) { return _latex_from_element(om); }));
      job.release(for_text);
    } catch (const memaccount::OverShareError &) {
      too_large();
    } catch (const memaccount::AccountFullError &) {
      throw userfaults::Busy("电脑端正忙，请稍后再试", "稍等几秒再试", "busy", 503);
    }
  }
  auto model = std::make_shared<Model>();
  // The records made of the blocks below (their signatures, places, references and
  // coordinates) are reserved before they are made; the build's end keeps what the model holds.
  {
    const std::size_t paras = Sheet::count(parsed.blocks);
    try {
      job.reserve(paras *
                      (sizeof(Placed) + sizeof(Placed *) + sizeof(ParaRef) + 2 * sizeof(Start)) +
                  parsed.blocks.size() * (sizeof(BlockSig) + 2 * sizeof(std::size_t)));
    } catch (const memaccount::OverShareError &) {
      too_large();
    } catch (const memaccount::AccountFullError &) {
      throw userfaults::Busy("电脑端正忙，请稍后再试", "稍等几秒再试", "busy", 503);
    }
    model->sigs.reserve(parsed.blocks.size());
  }
  std::string content_rev;
  {
    ModelDigest digest;
    for (const auto &blk : parsed.blocks)
      digest.add(flowreader::to_json(blk), &model->sigs);
    content_rev = _hash(doc_name + "|" + digest.hex());
  }
  double top_margin = flowreader::page_top_margin_pt(*parsed.content->pkg);
  model->frame = frame_of(parsed, top_margin);

  // Coordinates: paragraphs before the first one an edit can have moved keep theirs.
  long n = gate ? gate->paras : -1;
  bool same_frame =
      same_doc && gate && old->gate && !old->starts.empty() && model->frame == old->frame;
  size_t moved = same_frame ? first_moved(old->sigs, model->sigs, old->starts.size(), quiet) : 0;
  size_t from = std::min(moved, old->fresh);
  bool need_layout = force || old->starts.empty() || !gate || doc_name != old->doc_name ||
                     n != static_cast<long>(old->starts.size()) || quiet;
  if (need_layout) {
    auto layout = _layout_from(b.doc, old->starts, old->pages, force || !same_frame ? 0 : from,
                               gate ? gate->end : 0, n);
    model->starts = std::move(layout.starts);
    model->pages = std::move(layout.pages);
    model->fresh = model->starts.size();
  } else {
    // While the counters move, the last reading is reused, moved along with the edit when
    // it lies inside one paragraph; the first poll after the counters stand still reads it.
    model->starts = old->starts;
    if (same_frame && one_paragraph_changed(old->sigs, model->sigs))
      shift_after(model->starts, moved, gate->end - old->gate->end);
    model->fresh = from;
    long keep_before = !same_frame                  ? 0
                       : moved < old->starts.size() ? old->starts[moved].start
                                                    : old->starts.back().end;
    model->pages = _page_starts_from(b.doc, old->pages, keep_before);
  }
  const auto &starts = model->starts;
  if (starts.empty())
    top_margin = 0.0;
  auto flow = _flow_y(starts, top_margin, parsed.text_height != 0 ? parsed.text_height : 700.0);

  Sheet sheet(parsed.blocks);
  std::vector<Placed *> positioned;
  for (Placed &q : sheet.paras) {
    long i = q.ci - 1;
    if (i < 0 || i >= static_cast<long>(starts.size()))
      continue; // start and end stay -1
    q.start = starts[i].start;
    q.end = starts[i].end;
    if (q.top && i < static_cast<long>(flow.size()) && flow[i]) {
      q.wy = round1(*flow[i]);
      positioned.push_back(&q);
    }
  }
  for (size_t k = 0; k < positioned.size(); ++k) {
    Placed &q = *positioned[k];
    if (k == 0) {
      if (*q.wy > 0)
        q.wh = round1(*q.wy);
      continue;
    }
    double gap = *q.wy - *positioned[k - 1]->wy;
    if (gap > 0 && gap < 2000)
      q.wh = round1(gap);
  }
  Placed *host = nullptr;
  for (Placed *q : positioned) {
    if (!q->absorbed) {
      host = q;
      continue;
    }
    if (host)
      host->wh = round1(host->wh.value_or(0.0) + q->wh.value_or(0.0));
    q->wh = 0.0;
  }
  _mark_page_breaks(sheet.top_level(), model->pages);
  long com_paragraphs = parsed.content->com_paragraphs;
  bool aligned = com_paragraphs <= static_cast<long>(starts.size());
  if (com_paragraphs != static_cast<long>(starts.size()) && content_rev != old->content_rev)
    log.warning("%s 段落数对不上：XML 推算 %ld，WPS 给 %zu（表格结构可能没算全）",
                _doc_tag(doc_name).c_str(), com_paragraphs, starts.size());
  // The content was hashed above; only what the coordinates add is hashed again.
  std::string revision = _hash(content_rev + "|" + coords_digest(sheet.paras));

  // The list as the replies send it, one block at a time, each block's records let go once
  // written, in pieces that never grow past a little more than PIECE.
  {
    constexpr size_t PIECE = 1u << 16;
    auto text = std::make_shared<JsonPieces>();
    std::string piece = "[";
    piece.reserve(PIECE + 4096);
    size_t k = 0;
    bool first = true;
    for (auto &blk : parsed.blocks) {
      Json j = flowreader::to_json(blk);
      blk = flowreader::ParagraphBlock();
      _walk_paras(j, [&](Json &p, bool) { attach(p, sheet.paras[k++]); });
      if (!first)
        piece += ',';
      first = false;
      put(piece, j);
      if (piece.size() >= PIECE) {
        text->push_back(std::move(piece));
        piece.clear();
        piece.reserve(PIECE + 4096);
      }
    }
    piece += ']';
    piece.shrink_to_fit();
    text->push_back(std::move(piece));
    model->blocks = std::move(text);
  }
  model->refs.reserve(sheet.paras.size());
  for (const Placed &q : sheet.paras)
    model->refs.push_back({q.pi, q.ci, q.start, q.end, q.contents, q.chars});
  model->notes = std::move(sheet.notes);
  sheet = Sheet({});

  try {
    Json hf = flowreader::to_json(parsed.content->header_footer());
    if (hf.contains("header")) {
      model->header.clear();
      put(model->header, hf["header"]);
    }
    if (hf.contains("footer")) {
      model->footer.clear();
      put(model->footer, hf["footer"]);
    }
  } catch (const errors::BadValueError &) {
    log.exception(logsetup::Level::DEBUG, std::current_exception(), "页眉页脚解析失败，跳过");
  } catch (const errors::WrongTypeError &) {
    log.exception(logsetup::Level::DEBUG, std::current_exception(), "页眉页脚解析失败，跳过");
  } catch (const errors::MissingMemberError &) {
    log.exception(logsetup::Level::DEBUG, std::current_exception(), "页眉页脚解析失败，跳过");
  }
  for (const auto &[key, entry] : parsed.content->images.entries())
    put_image(key, entry.part, entry.bytes);

  model->revision = revision;
  model->doc_name = doc_name;
  model->build_ms = static_cast<long>((clk().wall() - t0) * 1000.0);
  if (content_rev == old->content_rev)
    model->rev_aliases = old->rev_aliases;
  model->rev_aliases.insert(revision);
  model->content_rev = content_rev;
  model->gate = gate;
  model->text_digest = _text_digest(b.doc);
  text_at() = clk().wall();
  model->layout_stale = !need_layout;
  model->built = true;
  model->page_pt = parsed.text_width;
  model->default_sz = parsed.default_sz;
  model->aligned = aligned;
  model->page_h_pt = parsed.text_height;
  model->com_paragraphs = com_paragraphs;
  {
    std::size_t kept = model->refs.capacity() * sizeof(ParaRef) +
                       model->starts.capacity() * sizeof(Start) +
                       model->sigs.capacity() * sizeof(BlockSig) + model->header.size() +
                       model->footer.size() + model->frame.size();
    for (const std::string &piece : *model->blocks)
      kept += piece.capacity();
    parsed = {};
    try {
      job.resize(kept); // what the build took beyond it goes back
    } catch (const errors::Error &) {
      throw userfaults::Busy("电脑端正忙，请稍后再试", "稍等几秒再试", "busy", 503);
    }
    model->held = std::make_shared<const memaccount::Hold>(job.keep());
  }
  if (!publish_if(model, since)) {
    reset_images(); // the pictures this build kept of a document closed meanwhile
    return std::nullopt;
  }

  Json caret = pc_caret(b.doc);
  Json shown = view();
  if (epoch() != since)
    return std::nullopt;
  return ModelAnswer{std::move(model), false, doc_name, std::move(caret), std::move(shown)};
}

Json build_fast(bool force, bool want_view) {
  auto answer = poll_model(force, want_view);
  if (!answer)
    throw userfaults::Busy("电脑端正忙（WPS 可能在弹窗或存盘），稍等一下", "几秒后会自动恢复",
                           "busy");
  return answer->reply();
}

std::optional<ModelReply> cached_body() {
  auto m = current();
  if (m->revision.empty())
    return std::nullopt;
  ModelReply r;
  r.view = view_off();
  r.head = head_of(Json{{"ok", true},
                        {"cached", true},
                        {"revision", m->revision},
                        {"view", r.view},
                        {"doc_name", m->doc_name}});
  r.blocks = m->blocks;
  Tail t;
  t.field("build_ms", m->build_ms);
  t.field("page_pt", m->built ? m->page_pt : 0.0);
  t.field("default_sz", m->built ? m->default_sz : 10.5);
  t.field("page_h_pt", m->built ? m->page_h_pt : 0.0);
  t.field("aligned", m->built ? m->aligned : true);
  r.tail = std::move(t.text) + "}";
  return r;
}

std::optional<Json> cached_model() {
  auto body = cached_body();
  if (!body)
    return std::nullopt;
  return Json::parse(body->text());
}

void forget_document() {
  forget_model();
  reset_images();
  reset_probes();
  reset_positions();
  text_at() = 0.0;
}

} // namespace qbl::textmap
