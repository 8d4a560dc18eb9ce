// The document model build: one read of the whole document, writer coordinates, revisions,
// and the cached model for polls that find nothing changed.
#include "docmirror/flowreader.h"
#include "docmirror/textmap_internal.h"
#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "office/anchorfind.h"
#include "support/digest.h"
#include "support/json.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace qbl::textmap::detail {

namespace {

std::atomic<double> &text_at() {
  static std::atomic<double> t{0.0};
  return t;
}

double round1(double v) { return std::nearbyint(v * 10.0) / 10.0; }

Json list_or_empty(const Json &hf, const char *key) {
  return hf.is_object() && hf.contains(key) ? hf[key] : Json::array();
}

std::vector<ParaRef> refs_of(Json &blocks) {
  std::vector<ParaRef> out;
  for (auto &b : blocks)
    _walk_paras(b, [&](Json &p, bool) {
      ParaRef r;
      r.pi = p.value("pi", 0L);
      r.ci = p.contains("ci") && p["ci"].is_number() ? p["ci"].get<long>() : 0;
      r.start = p.value("start", -1L);
      r.end = p.value("end", -1L);
      out.push_back(r);
    });
  return out;
}

Json reply_of(const Model &m, bool cached, const Json &caret, const Json &view,
              const std::string &doc_name) {
  Json r{{"ok", true},   {"cached", cached},     {"revision", m.revision}, {"caret", caret},
         {"view", view}, {"doc_name", doc_name}, {"blocks", m.paragraphs}};
  if (cached) {
    r["header"] = list_or_empty(m.hf, "header");
    r["footer"] = list_or_empty(m.hf, "footer");
  }
  r["build_ms"] = m.build_ms;
  r["page_pt"] = m.built ? m.page_pt : 0.0;
  r["default_sz"] = m.built ? m.default_sz : 10.5;
  r["page_h_pt"] = m.built ? m.page_h_pt : 0.0;
  if (!cached) {
    r["header"] = list_or_empty(m.hf, "header");
    r["footer"] = list_or_empty(m.hf, "footer");
  }
  r["aligned"] = m.built ? m.aligned : true;
  return r;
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

void put_field(std::string &out, const Json &p, const char *key) {
  if (!p.contains(key)) {
    out += '~';
  } else {
    const Json &v = p[key];
    char buf[40];
    if (v.is_number_integer())
      out += std::to_string(v.get<long>());
    else if (v.is_number_float()) {
      std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
      out += buf;
    } else if (v.is_boolean())
      out += v.get<bool>() ? 't' : 'f';
    else
      out += json::dumps(v, true);
  }
  out += ',';
}

// The digest of what a build adds to the content: the writer coordinates, slots, page breaks
// and collapsed blanks of every paragraph, in order.
std::string coords_digest(Json &blocks) {
  digest::Md5 h;
  std::string row;
  for (auto &b : blocks)
    _walk_paras(b, [&](Json &p, bool) {
      row.clear();
      for (const char *k : {"start", "end", "wy", "wh", "page_break", "absorbed"})
        put_field(row, p, k);
      row += ';';
      h.update(row);
    });
  return h.hex();
}

} // namespace

std::timed_mutex &build_lock() {
  // One build at a time; a build stuck in a hung writer must not jam every later one.
  static auto *m = new std::timed_mutex;
  return *m;
}

void reset() {
  publish(std::make_shared<Model>());
  text_at() = 0.0;
  reset_images();
  reset_positions();
  reset_view();
}

} // namespace qbl::textmap::detail

namespace qbl::textmap {

using namespace detail;

const std::string &ModelAnswer::revision() const { return model->revision; }

Json ModelAnswer::reply() const {
  Json r = reply_of(*model, cached, caret, view, doc_name);
  if (!cached)
    r["com_paragraphs"] = model->com_paragraphs;
  return r;
}

std::optional<ModelAnswer> poll_model(bool force, bool want_view) {
  std::unique_lock lock(build_lock(), std::chrono::duration<double>(LOCK_WAIT));
  if (!lock.owns_lock())
    return std::nullopt;
  auto &log = logsetup::get("qbl.doc");
  double t0 = clk().wall();
  auto b = anchorfind::resolve_window();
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
    return ModelAnswer{old, true, doc_name, std::move(caret), view()};
  }
  log.debug("重建模型 %s quiet=%s layout_stale=%s force=%s", _doc_tag(doc_name).c_str(),
            quiet ? "True" : "False", old->layout_stale ? "True" : "False",
            force ? "True" : "False");
  std::string xml = b.doc.get("Content").as_object().get("WordOpenXML").as_text();
  auto parsed = flowreader::parse(
      xml, flowreader::EqToTex([](const std::string &omml) { return _latex_from_omml(omml); },
                               [](const xmlNode *om) { return _latex_from_element(om); }));
  Json blocks = flowreader::to_json(parsed.blocks);
  auto model = std::make_shared<Model>();
  std::string content_rev = _hash(doc_name + "|" + _model_digest(blocks, &model->sigs));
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

  std::vector<Json *> positioned;
  for (auto &blk : blocks)
    _walk_paras(blk, [&](Json &p, bool top) {
      long i = (p.contains("ci") && p["ci"].is_number() ? p["ci"].get<long>() : 0) - 1;
      if (i < 0 || i >= static_cast<long>(starts.size())) {
        p["start"] = -1;
        p["end"] = -1;
        return;
      }
      p["start"] = starts[i].start;
      p["end"] = starts[i].end;
      if (top && i < static_cast<long>(flow.size()) && flow[i]) {
        p["wy"] = round1(*flow[i]);
        positioned.push_back(&p);
      }
    });
  auto num = [](const Json &p, const char *k) {
    return p.contains(k) && p[k].is_number() ? p[k].get<double>() : 0.0;
  };
  for (size_t k = 0; k < positioned.size(); ++k) {
    Json &p = *positioned[k];
    if (k == 0) {
      if (num(p, "wy") > 0)
        p["wh"] = round1(num(p, "wy"));
      continue;
    }
    double gap = num(p, "wy") - num(*positioned[k - 1], "wy");
    if (gap > 0 && gap < 2000)
      p["wh"] = round1(gap);
  }
  Json *host = nullptr;
  for (Json *p : positioned) {
    if (!p->value("absorbed", false)) {
      host = p;
      continue;
    }
    if (host)
      (*host)["wh"] = round1(num(*host, "wh") + num(*p, "wh"));
    (*p)["wh"] = 0.0;
  }
  _mark_page_breaks(blocks, model->pages);
  long com_paragraphs = parsed.content->com_paragraphs;
  bool aligned = com_paragraphs <= static_cast<long>(starts.size());
  if (com_paragraphs != static_cast<long>(starts.size()) && content_rev != old->content_rev)
    log.warning("%s 段落数对不上：XML 推算 %ld，WPS 给 %zu（表格结构可能没算全）",
                _doc_tag(doc_name).c_str(), com_paragraphs, starts.size());
  // The content was hashed above; only what the coordinates add is hashed again.
  std::string revision = _hash(content_rev + "|" + coords_digest(blocks));

  Json hf = Json::object();
  try {
    hf = flowreader::to_json(parsed.content->header_footer());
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
  model->refs = refs_of(blocks);
  model->paragraphs = std::move(blocks);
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
  model->hf = std::move(hf);
  model->page_h_pt = parsed.text_height;
  model->com_paragraphs = com_paragraphs;
  publish(model);

  Json caret = pc_caret(b.doc);
  return ModelAnswer{std::move(model), false, doc_name, std::move(caret), view()};
}

Json build_fast(bool force, bool want_view) {
  auto answer = poll_model(force, want_view);
  if (!answer)
    throw userfaults::Busy("电脑端正忙（WPS 可能在弹窗或存盘），稍等一下", "几秒后会自动恢复",
                           "busy");
  return answer->reply();
}

std::optional<Json> cached_model() {
  auto m = current();
  if (m->revision.empty())
    return std::nullopt;
  Json r{{"ok", true},
         {"cached", true},
         {"revision", m->revision},
         {"view", view_off()},
         {"doc_name", m->doc_name},
         {"blocks", m->paragraphs},
         {"build_ms", m->build_ms}};
  r["page_pt"] = m->built ? m->page_pt : 0.0;
  r["default_sz"] = m->built ? m->default_sz : 10.5;
  r["page_h_pt"] = m->built ? m->page_h_pt : 0.0;
  r["aligned"] = m->built ? m->aligned : true;
  return r;
}

} // namespace qbl::textmap
