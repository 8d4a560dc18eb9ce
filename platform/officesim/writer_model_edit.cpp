// The writer's document model: its edits, each recorded in the model's history, and where they
// act (a run cut where a position is to be reached).
#include "platform/officesim/writer_model.h"
#include "platform/officesim/writer_model_tree.h"

#include "support/errors.h"
#include "support/text.h"
#include "support/xml.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>

namespace qbl::officesim::detail {

using namespace modeltree;

namespace {

// Whether two subtrees say the same: names, namespaces, attributes and text alike, whatever
// namespace declarations each carries (a copy made out of the tree declares its own).
bool same_tree(const xmlNode *a, const xmlNode *b) {
  for (; a && b; a = a->next, b = b->next) {
    if (a->type != b->type || !xmlStrEqual(a->name, b->name) ||
        !xmlStrEqual(a->ns ? a->ns->href : nullptr, b->ns ? b->ns->href : nullptr) ||
        !xmlStrEqual(a->content, b->content))
      return false;
    const xmlAttr *x = a->type == XML_ELEMENT_NODE ? a->properties : nullptr;
    const xmlAttr *y = b->type == XML_ELEMENT_NODE ? b->properties : nullptr;
    for (; x && y; x = x->next, y = y->next) {
      xmlChar *u = xmlNodeListGetString(a->doc, x->children, 1);
      xmlChar *v = xmlNodeListGetString(b->doc, y->children, 1);
      const bool same = xmlStrEqual(x->name, y->name) &&
                        xmlStrEqual(x->ns ? x->ns->href : nullptr, y->ns ? y->ns->href : nullptr) &&
                        xmlStrEqual(u, v);
      xmlFree(u);
      xmlFree(v);
      if (!same)
        return false;
    }
    if (x || y || !same_tree(a->children, b->children))
      return false;
  }
  return !a && !b;
}

} // namespace

template <class Fn> auto Model::edit(Fn fn) {
  const bool outermost = !history_.open();
  history_.begin();
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      history_.end(false);
    } else {
      auto out = fn();
      history_.end(false);
      return out;
    }
  } catch (...) {
    if (outermost) {
      history_.roll_back();
      rebuild();
    } else {
      history_.end(false); // the change it is part of takes it back
    }
    throw;
  }
}

// ---- where an edit acts ----

// Makes a run boundary before position pos: its character starts a w:t (w:instrText) of its
// own, and that starts a run of its own, formatted as the run it came from.
std::optional<Model::Split> Model::split_before(long pos) {
  if (pos <= 0 || pos >= size())
    return std::nullopt;
  const Item it = items_[pos];
  xmlNode *node = it.node;
  if (!node || !node->parent || !is_w(node->parent, "r"))
    return std::nullopt;
  const bool in_text = (is_w(node, "t") || is_w(node, "instrText")) && it.off() > 0;
  if (!in_text && first_content(node->parent) == node)
    return std::nullopt;
  const Region r = region(pos, pos);
  treeedits::History &h = history_;
  Split cut;
  if (in_text) {
    std::u32string all = text_of(node);
    cut.text = node;
    cut.head_text = all.substr(0, static_cast<std::size_t>(it.off()));
    cut.tail_text = all.substr(static_cast<std::size_t>(it.off()));
    if (xmlChar *v = xmlGetNsProp(node, BAD_CAST "space", XML_XML_NAMESPACE)) {
      cut.space = reinterpret_cast<const char *>(v);
      xmlFree(v);
    }
    xmlNode *tail = xmlNewNode(node->ns, node->name);
    h.link(tail, node->parent, node->next);
    set_text_of(h, node, cut.head_text);
    set_text_of(h, tail, cut.tail_text);
    node = tail;
    cut.tail = tail;
  }
  xmlNode *run = node->parent;
  cut.run = run;
  cut.second = run;
  if (first_content(run) != node) {
    xmlNode *second = xmlDocCopyNode(run, run->doc, 2); // the run's attributes, no content
    if (xmlNode *rpr = xml::first_child(run, W_NS, "rPr"))
      xmlAddChild(second, xmlDocCopyNode(rpr, run->doc, 1));
    h.link(second, run->parent, run->next);
    for (xmlNode *c = node; c;) {
      xmlNode *next = c->next;
      h.link(c, second, nullptr);
      c = next;
    }
    cut.second = second;
  }
  reread(r);
  return cut;
}

void Model::unsplit(const Split &cut, const xmlNode *before, const xmlNode *after, long pos) {
  // Only the nodes still in the tree are looked at: the recorded ones are compared, never read.
  if (!before || !after || before != cut.run || (after != cut.second && after != cut.run))
    return;
  xmlNode *run = const_cast<xmlNode *>(before);
  xmlNode *second = const_cast<xmlNode *>(after);
  xmlNode *last = run->last;
  while (last && !is_element(last))
    last = last->prev;
  xmlNode *first = second == run ? nullptr : first_content(second);
  if (second != run) {
    if (!is_w(second, "r") || !first)
      return;
    const xmlNode *a = xml::first_child(run, W_NS, "rPr"),
                  *b = xml::first_child(second, W_NS, "rPr");
    if ((a == nullptr) != (b == nullptr) ||
        (a && (!same_tree(a->children, b->children) || a->properties || b->properties)))
      return; // formatted apart since
  }
  if (cut.text) {
    if (last != cut.text || (second == run ? last->next : first) != cut.tail)
      return;
    xmlNode *head = last, *tail = second == run ? last->next : first;
    if (text_of(head) != cut.head_text || text_of(tail) != cut.tail_text)
      return; // typed into since
  }
  const Region r = region(pos, pos);
  treeedits::History &h = history_;
  if (cut.text) {
    xmlNode *head = last, *tail = second == run ? last->next : first;
    while (head->children)
      h.unlink(head->children);
    xmlNode *t =
        xmlNewDocText(head->doc, BAD_CAST text::encode(cut.head_text + cut.tail_text).c_str());
    if (!t)
      throw std::bad_alloc();
    h.link(t, head, nullptr);
    h.set_attr(head, xmlSearchNsByHref(head->doc, head, XML_XML_NAMESPACE), "space",
               cut.space ? cut.space->c_str() : nullptr);
    h.unlink(tail);
  }
  if (second != run) {
    for (xmlNode *c = second->children; c;) {
      xmlNode *next = c->next;
      if (!(is_element(c) && is_w(c, "rPr")))
        h.link(c, run, nullptr);
      c = next;
    }
    h.unlink(second);
  }
  reread(r);
}

Model::Point Model::point(long pos) {
  const Item it = items_[static_cast<std::size_t>(pos)];
  xmlNode *n = it.node;
  switch (it.kind()) {
  case Kind::Para:
    if (is_w(n, "body")) {
      // Made once: what goes there next (the anchor, then the formula) goes into the same one.
      // An undo or a roll-back reads the whole body again.
      xmlNode *p = xmlNewNode(w_ns(n), BAD_CAST "p");
      history_.link(p, n, section_of(n));
      items_[static_cast<std::size_t>(pos)].node = p;
      return {p, nullptr};
    }
    return {n, nullptr};
  case Kind::Cell:
    if (is_w(n, "tc")) { // a cell ending in a table: the paragraph a writer keeps after it
      xmlNode *p = xmlNewNode(w_ns(n), BAD_CAST "p");
      history_.link(p, n, nullptr);
      return {p, nullptr};
    }
    return {n, nullptr};
  case Kind::Row: {
    // At the end of a row: in the last cell before it. A table that begins with rows without
    // cells has no paragraph there to take anything.
    long k = pos - 1;
    while (k >= 0 && items_[static_cast<std::size_t>(k)].kind() == Kind::Row)
      --k;
    if (k < 0)
      throw errors::BadValueError("no paragraph at this position");
    return point(k);
  }
  case Kind::Math: {
    xmlNode *outer = is_m(n->parent, "oMathPara") ? n->parent : n;
    const bool first = outer == n || xml::first_child(outer, M_NS, "oMath") == n;
    if (it.off() == 0 && first)
      return {outer->parent, outer};
    return {outer->parent, outer->next};
  }
  default:
    break;
  }
  if (is_w(n, "fldSimple")) {
    if (it.kind() == Kind::FldBegin)
      return {n->parent, n};
    if (it.kind() == Kind::FldEnd)
      return {n, nullptr};
    return {n, n->children};
  }
  xmlNode *run = is_w(n, "r") ? n : n->parent;
  return {run->parent, run};
}

// Puts node at pos: before the position's own run, or at the end of the last paragraph.
std::optional<Model::Split> Model::place(long pos, xmlNode *node) {
  pos = std::min(pos, size() - 1);
  std::optional<Split> cut = split_before(pos);
  Point at = point(pos);
  history_.link(node, at.parent, at.before);
  return cut;
}

// ---- edits ----

std::pair<long, long> Model::insert(long pos, Fragment f) {
  return edit([&] { return insert_fragment(pos, std::move(f)); });
}

std::pair<long, long> Model::insert_fragment(long pos, Fragment f) {
  pos = std::clamp(pos, 0L, size() - 1);
  const xmlNode *froot = document_root(f.doc.get());
  const xmlNode *fbody = xml::first_child(froot, W_NS, "body");
  std::vector<xmlNode *> blocks;
  if (fbody)
    for (xmlNode *c = fbody->children; c; c = c->next)
      if (is_element(c) && !is_w(c, "sectPr"))
        blocks.push_back(c);
  if (blocks.empty())
    return {pos, 0};
  for (xmlNode *b : blocks)
    unwrap_display(b);

  treeedits::History &h = history_;
  const long before_size = size();
  split_before(pos);
  const Region r = region(pos, pos);
  Point at = point(pos);
  xmlNode *para = ancestor(at.parent, "p");
  // Typed text takes the look of the run before it (or after it, at a paragraph's start).
  xmlNode *look = nullptr;
  for (xmlNode *c = at.before ? at.before->prev : at.parent->last; c && !look; c = c->prev)
    if (is_w(c, "r"))
      look = c;
  for (xmlNode *c = at.before; c && !look; c = c->next)
    if (is_w(c, "r"))
      look = c;
  const xmlNode *look_rpr = look ? xml::first_child(look, W_NS, "rPr") : nullptr;

  std::set<const xmlNode *> fresh; // what the insertion brought
  std::set<const xmlNode *> fresh_paras;
  auto add_inline = [&](xmlNode *parent, xmlNode *before, const xmlNode *src_para) {
    for (xmlNode *c = src_para->children; c; c = c->next) {
      if (is_w(c, "pPr"))
        continue;
      xmlNode *copy = graft(h, parent, before, c);
      if (f.typed && look_rpr && is_w(copy, "r")) {
        if (xmlNode *own = xml::first_child(copy, W_NS, "rPr"))
          h.unlink(own);
        xmlNode *rpr = xmlDocCopyNode(const_cast<xmlNode *>(look_rpr), copy->doc, 1);
        h.link(rpr, copy, copy->children);
      }
      fresh.insert(copy);
    }
  };

  if (blocks.size() == 1 && is_w(blocks[0], "p")) {
    add_inline(at.parent, at.before, blocks[0]);
  } else {
    if (!para)
      throw errors::BadValueError("no paragraph to insert into");
    // Paragraphs split the one they land in, at its own level. A holder (a hyperlink, a field)
    // whose first position is pos goes after the split whole, though bookmarks may open it.
    auto begins_at_pos = [&](const xmlNode *holder) {
      for (const xmlNode *a = pos > 0 ? items_[pos - 1].node : nullptr; a; a = a->parent)
        if (a == holder)
          return false;
      return true;
    };
    while (at.parent != para) {
      xmlNode *holder = at.parent;
      const bool whole = at.before && (at.before == first_content(holder) || begins_at_pos(holder));
      at = {holder->parent, whole ? holder : holder->next};
    }
    xmlNode *first = xmlNewNode(w_ns(para), BAD_CAST "p");
    h.link(first, para->parent, para);
    const xmlNode *ppr_from = nullptr;
    if (is_w(blocks[0], "p"))
      ppr_from =
          f.typed ? xml::first_child(para, W_NS, "pPr") : xml::first_child(blocks[0], W_NS, "pPr");
    else
      ppr_from = xml::first_child(para, W_NS, "pPr");
    if (ppr_from)
      if (xmlNode *sect = xml::first_child(graft(h, first, nullptr, ppr_from), W_NS, "sectPr"))
        h.unlink(sect); // a section break stays with the mark that ends the section
    for (xmlNode *c = first_content(para); c && c != at.before;) {
      xmlNode *next = c->next;
      h.link(c, first, nullptr);
      c = next;
    }
    if (is_w(blocks[0], "p")) {
      add_inline(first, nullptr, blocks[0]);
      fresh_paras.insert(first);
    } else if (!first_content(first)) {
      h.unlink(first);
    }
    std::size_t from = is_w(blocks[0], "p") ? 1 : 0;
    std::size_t to = is_w(blocks.back(), "p") ? blocks.size() - 1 : blocks.size();
    for (std::size_t i = from; i < to; ++i)
      fresh.insert(graft(h, para->parent, para, blocks[i]));
    if (to < blocks.size() && blocks.size() > 1)
      add_inline(para, first_content(para), blocks.back());
  }
  reread(r);
  const long n = size() - before_size;
  // What the insertion brought stands where the region was read again.
  long start = pos;
  for (long i = r.a; i < std::min(size(), r.b + n); ++i) {
    const Item &it = items_[i];
    bool found = is_mark(it.kind()) && fresh_paras.count(it.node);
    for (const xmlNode *a = it.node; a && !found; a = a->parent)
      found = fresh.count(a) > 0;
    if (found) {
      start = i;
      break;
    }
  }
  return {start, n};
}

long Model::append_paragraph() {
  return edit([&] {
    const Region r = region(size() - 1, size() - 1);
    xmlNode *b = body();
    xmlNode *last = items_.back().node;
    xmlNode *p = xmlNewNode(w_ns(b), BAD_CAST "p");
    history_.link(p, b, section_of(b));
    if (const xmlNode *ppr = is_w(last, "p") ? xml::first_child(last, W_NS, "pPr") : nullptr)
      if (xmlNode *sect = xml::first_child(graft(history_, p, nullptr, ppr), W_NS, "sectPr"))
        history_.unlink(sect); // a section break stays with the mark that ends the section
    reread(r);
    return size() - 1;
  });
}

void Model::set_normal_style(long s, long e) {
  edit([&] {
    s = std::clamp(s, 0L, size() - 1);
    // every paragraph the range touches, up to the mark of the one it ends in
    for (long i = s; i < size(); ++i) {
      const Item &it = items_[i];
      if (!is_mark(it.kind()))
        continue;
      if (xmlNode *style =
              is_w(it.node, "p")
                  ? xml::first_child(xml::first_child(it.node, W_NS, "pPr"), W_NS, "pStyle")
                  : nullptr)
        history_.unlink(style);
      if (i >= e)
        break;
    }
    if (checking_rereads)
      check_reread();
  });
}

std::vector<bool> Model::erase(long s, long e, bool keep_math) {
  return edit([&] { return erase_range(s, e, keep_math); });
}

// Whether the last paragraph holds nothing but its mark and follows another body paragraph's
// mark: deleted whole, it goes, and the one before it is then the last, formatted as it was.
bool Model::last_paragraph_goes(long s, long e) const {
  const long last = size() - 1;
  if (s != last || e <= last || s == 0 || items_[s - 1].kind() != Kind::Para)
    return false;
  xmlNode *p = items_[s].node;
  if (!is_w(p, "p") || p->parent != body() || !is_w(items_[s - 1].node, "p") || first_content(p))
    return false;
  const xmlNode *ppr = xml::first_child(p, W_NS, "pPr");
  return !ppr || !xml::first_child(ppr, W_NS, "sectPr");
}

std::vector<bool> Model::erase_range(long s, long e, bool keep_math) {
  if (last_paragraph_goes(s, e)) {
    const Region reg = region(s - 1, s);
    history_.unlink(items_[s].node);
    reread(reg);
    return {true};
  }
  s = std::clamp(s, 0L, size());
  e = std::min(std::clamp(e, 0L, size()), size() - 1);
  if (e <= s)
    return {};
  split_before(e);
  split_before(s);
  treeedits::History &h = history_;
  // The paragraph after the range runs on into it where the range takes a mark.
  const Region reg = region(s, e);
  std::vector<bool> removed(static_cast<std::size_t>(e - s), false);
  std::vector<xmlNode *> kill;
  std::set<xmlNode *> killed;
  std::set<xmlNode *> runs; // runs that lost content
  std::vector<long> merges;
  auto drop = [&](xmlNode *n) {
    if (killed.insert(n).second)
      kill.push_back(n);
  };
  // An object or field goes only when all its positions are in the range.
  auto span_of = [&](long i) {
    long a = i, b = i;
    const xmlNode *node = items_[i].node;
    while (a > 0 && items_[a - 1].node == node && items_[a - 1].kind() == items_[i].kind())
      --a;
    while (b + 1 < size() && items_[b + 1].node == node && items_[b + 1].kind() == items_[i].kind())
      ++b;
    return std::pair{a, b};
  };
  for (long i = s; i < e; ++i) {
    const Item &it = items_[i];
    auto gone = [&] { removed[static_cast<std::size_t>(i - s)] = true; };
    switch (it.kind()) {
    case Kind::Cell:
    case Kind::Row:
      continue;
    case Kind::Para:
      merges.push_back(i);
      gone();
      continue;
    case Kind::Math: {
      auto [a, b] = span_of(i);
      if (keep_math || a < s || b >= e)
        continue;
      drop(is_m(it.node->parent, "oMathPara") &&
                   xml::children(it.node->parent, M_NS, "oMath").size() == 1
               ? it.node->parent
               : it.node);
      gone();
      continue;
    }
    case Kind::Pic:
    case Kind::Anchor:
      drop(it.node);
      gone();
      continue;
    default:
      break;
    }
    if (is_w(it.node, "fldSimple")) {
      // The simple field goes whole, when its start and end both lie in the range.
      long begin = -1, end = -1;
      for (long k = i; k >= 0 && begin < 0; --k)
        if (items_[k].node == it.node && items_[k].kind() == Kind::FldBegin)
          begin = k;
      for (long k = i; k < size() && end < 0; ++k)
        if (items_[k].node == it.node && items_[k].kind() == Kind::FldEnd)
          end = k;
      if (begin >= s && end >= 0 && end < e) {
        drop(it.node);
        gone();
      }
      continue;
    }
    drop(it.node);
    runs.insert(it.node->parent);
    gone();
  }
  // Field code and text children go with their content; whole runs that are left empty too.
  std::set<xmlNode *> displays;
  for (xmlNode *n : kill) {
    if (is_m(n, "oMath") && is_m(n->parent, "oMathPara"))
      displays.insert(n->parent);
    h.unlink(n);
  }
  for (xmlNode *d : displays)
    if (!xml::first_child(d, M_NS, "oMath") && !killed.count(d)) {
      h.unlink(d);
      kill.push_back(d);
      killed.insert(d);
    }
  for (xmlNode *r : runs)
    if (!killed.count(r) && is_w(r, "r") && !first_content(r)) {
      bool inside_killed = false;
      for (xmlNode *a = r->parent; a && !inside_killed; a = a->parent)
        inside_killed = killed.count(a) > 0;
      if (!inside_killed) {
        h.unlink(r);
        kill.push_back(r);
        killed.insert(r);
      }
    }
  // A paragraph whose mark went runs on into the next one, which keeps its own formatting.
  for (long i : merges) {
    xmlNode *p = items_[i].node;
    xmlNode *next = nullptr;
    for (long k = i + 1; k < size() && !next; ++k)
      if (items_[k].kind() == Kind::Para || items_[k].kind() == Kind::Cell)
        next = items_[k].node;
    if (!next || !is_w(p, "p"))
      continue;
    if (is_w(next, "tc") || is_w(next, "body")) { // a paragraph made where none stands yet
      xmlNode *np = xmlNewNode(w_ns(next), BAD_CAST "p");
      h.link(np, next, is_w(next, "body") ? section_of(next) : nullptr);
      next = np;
    }
    xmlNode *at = first_content(next);
    for (xmlNode *c = first_content(p); c;) {
      xmlNode *following = c->next;
      h.link(c, next, at);
      c = following;
    }
    h.unlink(p);
  }
  reread(reg);
  return removed;
}

// Formatting takes no positions: once the runs are split where the range begins and ends, the
// positions stand as they were.
template <class Fn> void Model::for_runs(long s, long e, Fn fn) {
  s = std::clamp(s, 0L, size());
  e = std::clamp(e, 0L, size());
  if (e <= s)
    return;
  treeedits::History &h = history_;
  split_before(e);
  split_before(s);
  std::set<xmlNode *> done;
  std::set<xmlNode *> equations; // each character of an equation is an item of the same node
  for (long i = s; i < e; ++i) {
    const Item &it = items_[i];
    xmlNode *n = it.node;
    std::vector<xmlNode *> targets;
    if (it.kind() == Kind::Math) {
      if (equations.insert(n).second)
        targets = xml::descendants(n, M_NS, "r");
    } else if ((it.kind() == Kind::Para || it.kind() == Kind::Cell) && is_w(n, "p")) {
      xmlNode *ppr = xml::first_child(n, W_NS, "pPr");
      if (!ppr) {
        ppr = xmlNewNode(w_ns(n), BAD_CAST "pPr");
        h.link(ppr, n, n->children);
      }
      targets.push_back(ppr); // the mark's own run properties live in w:pPr/w:rPr
    } else if (n && n->parent && is_w(n->parent, "r")) {
      targets.push_back(n->parent);
    } else if (is_w(n, "r")) {
      targets.push_back(n);
    }
    for (xmlNode *t : targets)
      if (done.insert(t).second) {
        xmlNode *rpr = is_w(t, "pPr") ? xml::first_child(t, W_NS, "rPr") : run_properties(h, t);
        if (!rpr) {
          rpr = xmlNewNode(w_ns(t), BAD_CAST "rPr");
          xmlNode *sect = xml::first_child(t, W_NS, "sectPr");
          xmlNode *change = xml::first_child(t, W_NS, "pPrChange");
          h.link(rpr, t, sect ? sect : change);
        }
        fn(rpr);
      }
  }
  if (checking_rereads)
    check_reread();
}

void Model::set_size(long s, long e, double points) {
  const std::string half = std::to_string(static_cast<long>(std::lround(points * 2)));
  edit([&] {
    for_runs(s, e, [&](xmlNode *rpr) {
      set_w_attr(history_, rpr_child(history_, rpr, "sz"), "val", half);
    });
  });
}

void Model::set_font(long s, long e, const std::string &name, bool ascii_only) {
  edit([&] {
    for_runs(s, e, [&](xmlNode *rpr) {
      xmlNode *fonts = rpr_child(history_, rpr, "rFonts");
      set_w_attr(history_, fonts, "ascii", name);
      if (!ascii_only)
        set_w_attr(history_, fonts, "hAnsi", name);
    });
  });
}

// Bookmarks take no positions: only where they stand is read again, when next asked.
void Model::remove_bookmark(const std::string &name) {
  edit([&] {
    std::optional<Split> cut;
    if (auto it = splits_.find(name); it != splits_.end()) {
      cut = it->second;
      splits_.erase(it);
    }
    long pos = -1;
    if (cut)
      if (auto it = bookmarks().find(name);
          it != bookmarks().end() && it->second.first == it->second.second)
        pos = it->second.first;
    xmlNode *b = body();
    std::vector<xmlNode *> starts = xml::descendants(b, W_NS, "bookmarkStart");
    std::set<std::string> ids;
    const xmlNode *before = nullptr, *after = nullptr;
    for (xmlNode *n : starts)
      if (xml::attr(n, "name", W_NS).value_or("") == name) {
        ids.insert(xml::attr(n, "id", W_NS).value_or(""));
        before = ids.size() == 1 ? n->prev : nullptr;
        history_.unlink(n);
      }
    if (ids.empty())
      return;
    for (xmlNode *n : xml::descendants(b, W_NS, "bookmarkEnd"))
      if (ids.count(xml::attr(n, "id", W_NS).value_or(""))) {
        after = ids.size() == 1 && n->prev == before ? n->next : nullptr;
        history_.unlink(n);
      }
    bookmarks_stale_ = true;
    if (cut && pos >= 0)
      unsplit(*cut, before, after, pos);
  });
}

void Model::add_bookmark(const std::string &name, long s, long e) {
  edit([&] {
    remove_bookmark(name);
    s = std::clamp(s, 0L, size());
    e = std::clamp(e, 0L, size());
    if (e < s)
      std::swap(s, e);
    long id = 0;
    for (xmlNode *n : xml::descendants(body(), W_NS, "bookmarkStart"))
      id = std::max(id, std::atol(xml::attr(n, "id", W_NS).value_or("0").c_str()) + 1);
    xmlNs *w = w_ns(body());
    xmlNode *end = xmlNewNode(w, BAD_CAST "bookmarkEnd");
    xmlSetNsProp(end, w, BAD_CAST "id", BAD_CAST std::to_string(id).c_str());
    xmlNode *start = xmlNewNode(w, BAD_CAST "bookmarkStart");
    xmlSetNsProp(start, w, BAD_CAST "id", BAD_CAST std::to_string(id).c_str());
    xmlSetNsProp(start, w, BAD_CAST "name", BAD_CAST name.c_str());
    std::optional<Split> cut = place(e, end);
    if (s == e)
      history_.link(start, end->parent, end);
    else
      place(s, start);
    bookmarks_stale_ = true;
    if (cut && s == e)
      splits_[name] = *cut;
  });
}

void Model::set_text(std::u32string_view text, double points) {
  edit([&] { replace_text(text, points); });
}

// The paragraphs are made whole before they go in: nothing in them is an edit of their own.
void Model::replace_text(std::u32string_view text, double points) {
  xmlNode *b = body();
  xmlNode *sect = nullptr;
  for (xmlNode *c = b->children; c;) {
    xmlNode *next = c->next;
    if (is_w(c, "sectPr"))
      sect = c;
    else
      history_.unlink(c);
    c = next;
  }
  xmlNs *w = w_ns(b);
  const bool sized = points != DEFAULT_SIZE;
  const std::string half = std::to_string(static_cast<long>(std::lround(points * 2)));
  auto sized_rpr = [&](xmlNode *parent) {
    xmlNode *rpr = xmlNewChild(parent, w, BAD_CAST "rPr", nullptr);
    xmlSetNsProp(xmlNewChild(rpr, w, BAD_CAST "sz", nullptr), w, BAD_CAST "val",
                 BAD_CAST half.c_str());
  };
  std::size_t from = 0;
  for (;;) {
    std::size_t to = text.find(U'\n', from);
    std::u32string_view line = text.substr(from, to == std::u32string_view::npos ? to : to - from);
    xmlNode *p = xmlNewNode(w, BAD_CAST "p");
    history_.link(p, b, sect);
    if (sized)
      sized_rpr(xmlNewChild(p, w, BAD_CAST "pPr", nullptr));
    if (!line.empty()) {
      xmlNode *r = xmlNewChild(p, w, BAD_CAST "r", nullptr);
      if (sized)
        sized_rpr(r);
      set_text_of(xmlNewChild(r, w, BAD_CAST "t", nullptr), std::u32string(line));
    }
    if (to == std::u32string_view::npos)
      break;
    from = to + 1;
  }
  rebuild();
}

} // namespace qbl::officesim::detail
