/*
 * Reads and edits the text of a DrawingML body by character position, straight in its libxml2
 * tree. A layout pass numbers runs, fields, breaks and equations paragraph by paragraph, with one
 * position for the mark between two paragraphs. Insertions cut the tree at their position and
 * place new nodes there; erasing and resizing cut at both ends of their range and then work on
 * whole items. Nothing is cached between calls: the tree is the only state, and positions are
 * counted afresh from it.
 */
#include "platform/officesim/slidetext.h"

#include "support/text.h"
#include "support/xml.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace qbl::officesim::slidetext {
namespace {

constexpr std::string_view A = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view M = "http://schemas.openxmlformats.org/officeDocument/2006/math";
constexpr std::string_view A14 = "http://schemas.microsoft.com/office/drawing/2010/main";
constexpr std::string_view MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";

enum class Kind { Run, Field, Break, Math };

struct Item {
  xmlNode *p;
  xmlNode *node;
  Kind kind;
  long start;
  long len;
};

struct Para {
  xmlNode *p;
  long start;
  long end; // position of its paragraph mark (or of the end of the text)
};

// Holds raw node pointers and the positions of the tree as it was when counted, so it has to be
// taken again after a cut or an edit.
struct Layout {
  std::vector<Para> paras;
  std::vector<Item> items;
  long total = 0;
};

std::u32string math_text(xmlNode *n) {
  std::u32string out;
  for (xmlNode *t : xml::descendants(n, M, "t"))
    out += text::decode(xml::text(t));
  return out;
}

// The equation element of an alternate-content wrapper in a paragraph, if that is what it holds.
xmlNode *math_choice(xmlNode *n) {
  if (!xml::is(n, MC, "AlternateContent"))
    return nullptr;
  xmlNode *choice = xml::first_child(n, MC, "Choice");
  return choice ? xml::first_child(choice, A14, "m") : nullptr;
}

// Item lengths are taken from this text, so positions count decoded characters, not bytes. A break
// is one character, a run or field without a:t is empty, and a wrapped equation counts its Choice
// alone.
std::u32string item_text(const Item &it) {
  switch (it.kind) {
  case Kind::Run:
  case Kind::Field:
    if (xmlNode *t = xml::first_child(it.node, A, "t"))
      return text::decode(xml::text(t));
    return {};
  case Kind::Break:
    return U"\v";
  case Kind::Math:
    return math_text(math_choice(it.node) ? math_choice(it.node) : it.node);
  }
  return {};
}

// Children of other kinds, such as a:pPr and a:endParaRPr, take no position. A paragraph with the
// run "ab", a break and the run "c", followed by a paragraph "d", gives ab at 0, the break at 2, c
// at 3, the mark at 4, d at 5 and a total of 6.
Layout layout(xmlNode *body) {
  Layout out;
  long pos = 0;
  bool first = true;
  for (xmlNode *p : xml::children(body, A, "p")) {
    if (!first)
      ++pos; // the mark of the paragraph before
    first = false;
    Para para{p, pos, pos};
    for (xmlNode *c : xml::children(p)) {
      Kind kind;
      if (xml::is(c, A, "r"))
        kind = Kind::Run;
      else if (xml::is(c, A, "fld"))
        kind = Kind::Field;
      else if (xml::is(c, A, "br"))
        kind = Kind::Break;
      else if (xml::is(c, A14, "m") || math_choice(c))
        kind = Kind::Math;
      else
        continue;
      Item it{p, c, kind, pos, 0};
      it.len = static_cast<long>(item_text(it).size());
      pos += it.len;
      out.items.push_back(it);
    }
    para.end = pos;
    out.paras.push_back(para);
  }
  out.total = pos;
  return out;
}

void set_text(xmlNode *t, const std::u32string &s) {
  // xmlNodeSetContent reads its argument as markup with entities, so it only empties the node
  // here; xmlNodeAddContent takes raw text, which keeps an & in the string intact.
  xmlNodeSetContent(t, nullptr);
  xmlNodeAddContent(t, BAD_CAST text::encode(s).c_str());
}

// Reuses a declaration already in scope, whatever its prefix; the given prefix matters only when a
// new one is declared on the node.
xmlNs *ns_for(xmlNode *at, std::string_view href, const char *prefix) {
  if (xmlNs *ns = xmlSearchNsByHref(at->doc, at, BAD_CAST std::string(href).c_str()))
    return ns;
  return xmlNewNs(at, BAD_CAST std::string(href).c_str(), BAD_CAST prefix);
}

xmlNode *ensure_paragraph(xmlNode *body) {
  if (xmlNode *p = xml::first_child(body, A, "p"))
    return p;
  return xmlNewChild(body, ns_for(body, A, "a"), BAD_CAST "p", nullptr);
}

// Makes an item boundary at pos: the paragraph and the item that starts there (null: the
// paragraph's end). A position inside an equation or a field moves to its end.
std::pair<xmlNode *, xmlNode *> split_at(xmlNode *body, long pos) {
  Layout l = layout(body);
  if (l.paras.empty())
    return {ensure_paragraph(body), nullptr};
  // Positions before the text or past it land on its start or end.
  pos = std::clamp(pos, 0L, l.total);
  const Para *para = &l.paras.back();
  for (const Para &p : l.paras)
    if (pos >= p.start && pos <= p.end) {
      para = &p;
      break;
    }
  for (size_t i = 0; i < l.items.size(); ++i) {
    const Item &it = l.items[i];
    if (it.p != para->p)
      continue;
    // At the border of two filled runs this is the later one, so new nodes go between them.
    if (pos == it.start)
      return {para->p, it.node};
    if (pos > it.start && pos < it.start + it.len) {
      if (it.kind != Kind::Run) {
        // Only an item of the same paragraph can be the insertion point; after its last item null
        // stands for the paragraph's end.
        xmlNode *next =
            i + 1 < l.items.size() && l.items[i + 1].p == para->p ? l.items[i + 1].node : nullptr;
        return {para->p, next};
      }
      std::u32string all = item_text(it);
      const long k = pos - it.start;
      // Copying the whole run gives both halves the same properties. With "hello" at 3 and pos 5,
      // k is 2: "he" stays and "llo" goes into the copy, which is returned. The text keeps its
      // length, so positions counted before the cut still hold.
      xmlNode *copy = xmlDocCopyNode(it.node, it.node->doc, 1);
      set_text(xml::first_child(it.node, A, "t"), all.substr(0, k));
      set_text(xml::first_child(copy, A, "t"), all.substr(k));
      xmlAddNextSibling(it.node, copy);
      return {para->p, copy};
    }
  }
  return {para->p, nullptr};
}

void place(xmlNode *p, xmlNode *before, xmlNode *node) {
  if (before) {
    xmlAddPrevSibling(before, node);
    return;
  }
  // DrawingML wants a:endParaRPr as the last child of a paragraph, so appended nodes go in front
  // of it.
  if (xmlNode *end = xml::first_child(p, A, "endParaRPr")) {
    xmlAddPrevSibling(end, node);
    return;
  }
  xmlAddChild(p, node);
}

// The run whose looks new text takes on: the nearest one before the insertion point, else the
// first one after it, else null.
xmlNode *neighbour_run(xmlNode *p, xmlNode *before) {
  xmlNode *prev = before ? before->prev : nullptr;
  if (!before)
    for (xmlNode *c = p->last; c; c = c->prev)
      if (xml::is(c, A, "r")) {
        prev = c;
        break;
      }
  for (; prev; prev = prev->prev)
    if (xml::is(prev, A, "r"))
      return prev;
  for (xmlNode *next = before; next; next = next->next)
    if (xml::is(next, A, "r"))
      return next;
  return nullptr;
}

// The sz attribute is in hundredths of a point: 10.5 becomes "1050".
void set_sz(xmlNode *rpr, double points) {
  const std::string sz = std::to_string(std::lround(points * 100));
  xmlSetProp(rpr, BAD_CAST "sz", BAD_CAST sz.c_str());
}

// The caller names the child the new properties must precede: the first child in a DrawingML run,
// m:t in an equation's run.
xmlNode *ensure_rpr(xmlNode *run, xmlNode *before_child) {
  if (xmlNode *r = xml::first_child(run, A, "rPr"))
    return r;
  xmlNode *rpr = xmlNewNode(ns_for(run, A, "a"), BAD_CAST "rPr");
  if (before_child)
    xmlAddPrevSibling(before_child, rpr);
  else
    xmlAddChild(run, rpr);
  return rpr;
}

std::optional<double> sz_of(xmlNode *rpr) {
  if (!rpr)
    return std::nullopt;
  if (auto sz = xml::attr(rpr, "sz"))
    return std::stod(*sz) / 100.0;
  return std::nullopt;
}

// A line break carries its own properties (a:br/a:rPr) as a run does.
bool has_rpr(Kind k) { return k == Kind::Run || k == Kind::Field || k == Kind::Break; }

// An equation has no size of its own, so the first of its runs that sets one answers for the
// whole.
std::optional<double> item_size(const Item &it) {
  if (has_rpr(it.kind))
    return sz_of(xml::first_child(it.node, A, "rPr"));
  if (it.kind == Kind::Math)
    for (xmlNode *r : xml::descendants(it.node, M, "r"))
      if (auto s = sz_of(xml::first_child(r, A, "rPr")))
        return s;
  return std::nullopt;
}

} // namespace

std::u32string text(xmlNode *body) {
  Layout l = layout(body);
  std::u32string out;
  size_t k = 0;
  for (size_t i = 0; i < l.paras.size(); ++i) {
    if (i)
      out += U'\r';
    // Items lie in paragraph order, so one index runs through them all and the string's indexes
    // match the layout's positions.
    for (; k < l.items.size() && l.items[k].p == l.paras[i].p; ++k)
      out += item_text(l.items[k]);
  }
  return out;
}

void insert_text(xmlNode *body, long pos, std::u32string_view add) {
  auto [p, before] = split_at(body, pos);
  xmlNs *a = ns_for(p, A, "a");
  xmlNode *r = xmlNewNode(a, BAD_CAST "r");
  // The properties go in before a:t is created, as the schema wants them first in a run. Without a
  // neighbouring run the new one simply inherits.
  if (xmlNode *like = neighbour_run(p, before))
    if (xmlNode *rpr = xml::first_child(like, A, "rPr"))
      xmlAddChild(r, xmlDocCopyNode(rpr, p->doc, 1));
  xmlNode *t = xmlNewChild(r, a, BAD_CAST "t", nullptr);
  xmlNodeAddContent(t, BAD_CAST text::encode(add).c_str());
  place(p, before, r);
}

void insert_fragment(xmlNode *body, long pos, const std::string &fragment) {
  xml::DocPtr doc = xml::parse_strict(fragment);
  auto [p, before] = split_at(body, pos);
  for (xmlNode *c : xml::children(xmlDocGetRootElement(doc.get()))) {
    xmlNode *copy = xmlDocCopyNode(c, p->doc, 1);
    if (xml::is(copy, A14, "m"))
      if (xmlNode *para = xml::first_child(copy, M, "oMathPara")) {
        // a display equation pasted into running text becomes an inline one
        for (xmlNode *om : xml::children(para, M, "oMath")) {
          xmlUnlinkNode(om);
          xmlAddChild(copy, om);
        }
        xmlUnlinkNode(para);
        xmlFreeNode(para);
      }
    // Each copy goes in front of the same node, which keeps the fragment's order. Namespaces are
    // reconciled only once the copy is in the tree, where the declarations in scope can be found.
    place(p, before, copy);
    xmlReconciliateNs(p->doc, copy);
  }
}

void insert_break(xmlNode *body, long pos, char32_t kind) {
  auto [p, before] = split_at(body, pos);
  xmlNs *a = ns_for(p, A, "a");
  if (kind == U'\v') {
    place(p, before, xmlNewNode(a, BAD_CAST "br"));
    return;
  }
  // The new paragraph takes a copy of the properties and everything from the cut on; the end
  // properties stay in the old one and are copied. With a cut at the paragraph's end nothing
  // moves.
  xmlNode *np = xmlNewNode(a, BAD_CAST "p");
  if (xmlNode *ppr = xml::first_child(p, A, "pPr"))
    xmlAddChild(np, xmlDocCopyNode(ppr, p->doc, 1));
  xmlAddNextSibling(p, np);
  xmlNode *end = xml::first_child(p, A, "endParaRPr");
  for (xmlNode *c = before; c && c != end;) {
    xmlNode *next = c->next;
    xmlUnlinkNode(c);
    xmlAddChild(np, c);
    c = next;
  }
  if (end)
    xmlAddChild(np, xmlDocCopyNode(end, p->doc, 1));
}

void erase(xmlNode *body, long from, long n) {
  if (n <= 0)
    return;
  // Called for the cuts alone: afterwards each run lies wholly inside or outside the range.
  split_at(body, from + n);
  split_at(body, from);
  Layout l = layout(body);
  std::vector<xmlNode *> merge; // paragraphs whose mark lies in the range
  for (size_t i = 0; i + 1 < l.paras.size(); ++i)
    if (l.paras[i].end >= from && l.paras[i].end < from + n)
      merge.push_back(l.paras[i].p);
  // A field or equation that the range covers only in part is left whole.
  for (const Item &it : l.items)
    if (it.start >= from && it.start + it.len <= from + n && it.len > 0) {
      xmlUnlinkNode(it.node);
      xmlFreeNode(it.node);
    }
  // Goes from the last paragraph to the first, because each merge frees the following paragraph,
  // which may itself be in the list. Erasing 5 from 1 in "ab", "cd", "ef" takes both marks: the
  // second paragraph takes in "ef", then the first takes in the second, leaving "aef".
  for (auto it = merge.rbegin(); it != merge.rend(); ++it) {
    xmlNode *p = *it;
    xmlNode *next = xmlNextElementSibling(p);
    if (!next)
      continue;
    xmlNode *end = xml::first_child(p, A, "endParaRPr");
    for (xmlNode *c : xml::children(next)) {
      // The merged paragraph keeps the first one's properties; those of the next are freed with
      // it.
      if (xml::is(c, A, "pPr") || xml::is(c, A, "endParaRPr"))
        continue;
      xmlUnlinkNode(c);
      if (end)
        xmlAddPrevSibling(end, c);
      else
        xmlAddChild(p, c);
    }
    xmlUnlinkNode(next);
    xmlFreeNode(next);
  }
}

void set_size(xmlNode *body, long from, long n, double points) {
  if (n <= 0)
    return;
  split_at(body, from + n);
  split_at(body, from);
  Layout l = layout(body);
  for (const Item &it : l.items) {
    if (it.start < from || it.start + it.len > from + n || it.len == 0)
      continue;
    if (has_rpr(it.kind))
      set_sz(ensure_rpr(it.node, it.node->children), points);
    else if (it.kind == Kind::Math)
      for (xmlNode *r : xml::descendants(it.node, M, "r"))
        set_sz(ensure_rpr(r, xml::first_child(r, M, "t")), points);
  }
  // When the range covers the whole text, the paragraph marks change too, but only where end
  // properties exist already; none are created.
  if (from == 0 && from + n >= l.total)
    for (const Para &p : l.paras)
      if (xmlNode *end = xml::first_child(p.p, A, "endParaRPr"))
        set_sz(end, points);
}

double size_at(xmlNode *body, long pos, const std::function<double(xmlNode *)> &inherited) {
  Layout l = layout(body);
  for (const Item &it : l.items)
    if (it.len > 0 && pos >= it.start && pos < it.start + it.len) {
      if (auto own = item_size(it))
        return *own;
      return inherited(it.p);
    }
  // Reached at a paragraph mark or in an empty paragraph, where the end properties decide rather
  // than the run before.
  for (const Para &p : l.paras)
    if (pos >= p.start && pos <= p.end) {
      if (auto own = sz_of(xml::first_child(p.p, A, "endParaRPr")))
        return *own;
      return inherited(p.p);
    }
  // No paragraph holds the position, so there is nothing to inherit from.
  return 18.0;
}

std::string copy_fragment(xmlNode *body, long from, long n) {
  Layout l = layout(body);
  xml::DocPtr doc = xml::new_doc();
  xmlNode *root = xmlNewNode(nullptr, BAD_CAST "p");
  xmlDocSetRootElement(doc.get(), root);
  xmlNs *a = xmlNewNs(root, BAD_CAST std::string(A).c_str(), BAD_CAST "a");
  xmlSetNs(root, a);
  // The source is not cut; only the copies are trimmed. Items from several paragraphs end up side
  // by side under one root, without their marks, and a field or equation touched anywhere is
  // copied whole.
  for (const Item &it : l.items) {
    if (it.len == 0 || it.start >= from + n || it.start + it.len <= from)
      continue;
    xmlNode *copy = xmlDocCopyNode(it.node, doc.get(), 1);
    if (it.kind == Kind::Run) {
      // For a run at 5 of length 4, copying 2 from 6 gives lo 1 and hi 3: its second and third
      // characters.
      const long lo = std::max(from, it.start) - it.start;
      const long hi = std::min(from + n, it.start + it.len) - it.start;
      set_text(xml::first_child(copy, A, "t"), item_text(it).substr(lo, hi - lo));
    }
    xmlAddChild(root, copy);
  }
  xmlReconciliateNs(doc.get(), root);
  return xml::serialize(root);
}

} // namespace qbl::officesim::slidetext
