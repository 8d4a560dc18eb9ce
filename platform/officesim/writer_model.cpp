#include "platform/officesim/writer_model.h"

#include "support/errors.h"
#include "support/fieldnest.h"
#include "support/text.h"
#include "support/xml.h"

#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace qbl::officesim::detail {

namespace {

constexpr const char *WP_NS =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr const char *V_NS = "urn:schemas-microsoft-com:vml";
constexpr const char *PKG_NS = "http://schemas.microsoft.com/office/2006/xmlPackage";
constexpr const char *MC_NS = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr const char *A_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";

bool is_w(const xmlNode *n, std::string_view local) { return xml::is(n, W_NS, local); }
bool is_m(const xmlNode *n, std::string_view local) { return xml::is(n, M_NS, local); }
bool is_element(const xmlNode *n) { return n && n->type == XML_ELEMENT_NODE; }

std::u32string text_of(const xmlNode *n) { return text::decode(xml::text(n)); }

// A fresh element of a fragment (no change of the document records it).
void set_text_of(xmlNode *n, const std::u32string &s) {
  xmlNodeSetContent(n, nullptr);
  xmlNodeAddContent(n, BAD_CAST text::encode(s).c_str()); // escapes as it adds
  xmlNodeSetSpacePreserve(n, 1);
}

// The same for an element of the document, recorded as edits of its children.
void set_text_of(treeedits::History &h, xmlNode *n, const std::u32string &s) {
  while (n->children)
    h.unlink(n->children);
  xmlNode *t = xmlNewDocText(n->doc, BAD_CAST text::encode(s).c_str()); // escaped when written
  if (!t)
    throw std::bad_alloc();
  h.link(t, n, nullptr);
  h.set_attr(n, xmlSearchNsByHref(n->doc, n, XML_XML_NAMESPACE), "space", "preserve");
}

xmlNs *w_ns(xmlNode *at) {
  if (xmlNs *ns = xmlSearchNsByHref(at->doc, at, BAD_CAST W_NS))
    return ns;
  return xmlNewNs(xmlDocGetRootElement(at->doc), BAD_CAST W_NS, BAD_CAST "w");
}

// Of a fragment; the document's nodes go out through the history of its changes.
void free_node(xmlNode *n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
}

// A copy of a node of another document, placed and using the namespaces it finds there.
xmlNode *graft(treeedits::History &h, xmlNode *parent, xmlNode *before, const xmlNode *src) {
  xmlNode *copy = xmlDocCopyNode(const_cast<xmlNode *>(src), parent->doc, 1);
  if (!copy)
    throw std::bad_alloc();
  h.link(copy, parent, before);
  xmlReconciliateNs(parent->doc, copy);
  keptxml::drop_repeated_namespaces(copy);
  return copy;
}

// The first child that is neither w:pPr (of a paragraph) nor w:rPr / m:rPr (of a run).
xmlNode *first_content(xmlNode *n) {
  for (xmlNode *c = n->children; c; c = c->next)
    if (is_element(c) && !is_w(c, "pPr") && !is_w(c, "rPr") && !is_m(c, "rPr"))
      return c;
  return nullptr;
}

xmlNode *ancestor(xmlNode *n, std::string_view local) {
  for (; n; n = n->parent)
    if (is_w(n, local))
      return n;
  return nullptr;
}

// The run properties of a run (w:r or m:r), made when it has none.
xmlNode *run_properties(treeedits::History &h, xmlNode *run) {
  if (xmlNode *rpr = xml::first_child(run, W_NS, "rPr"))
    return rpr;
  xmlNode *rpr = xmlNewNode(w_ns(run), BAD_CAST "rPr");
  xmlNode *after = xml::first_child(run, M_NS, "rPr");
  h.link(rpr, run, after ? after->next : run->children);
  return rpr;
}

// The order of w:rPr's children the schema fixes; a property is put where it belongs.
constexpr const char *RPR_ORDER[] = {"rStyle",
                                     "rFonts",
                                     "b",
                                     "bCs",
                                     "i",
                                     "iCs",
                                     "caps",
                                     "smallCaps",
                                     "strike",
                                     "dstrike",
                                     "outline",
                                     "shadow",
                                     "emboss",
                                     "imprint",
                                     "noProof",
                                     "snapToGrid",
                                     "vanish",
                                     "webHidden",
                                     "color",
                                     "spacing",
                                     "w",
                                     "kern",
                                     "position",
                                     "sz",
                                     "szCs",
                                     "highlight",
                                     "u",
                                     "effect",
                                     "bdr",
                                     "shd",
                                     "fitText",
                                     "vertAlign",
                                     "rtl",
                                     "cs",
                                     "em",
                                     "lang",
                                     "eastAsianLayout",
                                     "specVanish",
                                     "oMath"};

int rpr_rank(std::string_view local) {
  for (std::size_t i = 0; i < std::size(RPR_ORDER); ++i)
    if (local == RPR_ORDER[i])
      return static_cast<int>(i);
  return static_cast<int>(std::size(RPR_ORDER));
}

// The property element of rpr, made in its place when absent.
xmlNode *rpr_child(treeedits::History &h, xmlNode *rpr, const char *local) {
  if (xmlNode *c = xml::first_child(rpr, W_NS, local))
    return c;
  xmlNode *c = xmlNewNode(w_ns(rpr), BAD_CAST local);
  const int rank = rpr_rank(local);
  xmlNode *k = rpr->children;
  while (k && !(is_element(k) && rpr_rank(xml::local_name(k)) > rank))
    k = k->next;
  h.link(c, rpr, k);
  return c;
}

void set_w_attr(treeedits::History &h, xmlNode *n, const char *name, const std::string &value) {
  h.set_attr(n, w_ns(n), name, value.c_str());
}

double size_of(const xmlNode *rpr, double fallback) {
  if (!rpr)
    return fallback;
  if (auto *sz = xml::first_child(rpr, W_NS, "sz"))
    if (auto v = xml::attr(sz, "val", W_NS)) {
      char *end = nullptr;
      double half = std::strtod(v->c_str(), &end);
      if (end != v->c_str() && std::isfinite(half) && half > 0)
        return half / 2.0;
    }
  return fallback;
}

std::string font_of(const xmlNode *rpr, std::string fallback) {
  if (rpr)
    if (auto *f = xml::first_child(rpr, W_NS, "rFonts"))
      if (auto v = xml::attr(f, "ascii", W_NS))
        return *v;
  return fallback;
}

// The body's section properties: its last element in any document a writer made, found from
// the end so a long body is not walked for it.
xmlNode *section_of(xmlNode *body) {
  for (xmlNode *c = body->last; c; c = c->prev)
    if (is_element(c))
      return is_w(c, "sectPr") ? c : xml::first_child(body, W_NS, "sectPr");
  return nullptr;
}

const xmlNode *document_root(const xmlDoc *doc) {
  const xmlNode *root = xmlDocGetRootElement(doc);
  if (!root || !is_w(root, "document"))
    throw errors::BadValueError("not a WordprocessingML document");
  return root;
}

// Display equations become inline ones: each m:oMathPara gives way to its m:oMath children.
void unwrap_display(xmlNode *n) {
  std::vector<xmlNode *> paras = xml::descendants(n, M_NS, "oMathPara");
  for (xmlNode *para : paras) {
    for (xmlNode *om : xml::children(para, M_NS, "oMath")) {
      xmlUnlinkNode(om);
      xmlAddPrevSibling(para, om);
    }
    free_node(para);
  }
}

std::string serialize_standalone(const xmlNode *n) {
  auto doc = xml::new_doc();
  xmlNode *copy = xmlDocCopyNode(const_cast<xmlNode *>(n), doc.get(), 1);
  xmlDocSetRootElement(doc.get(), copy);
  xmlReconciliateNs(doc.get(), copy);
  return xml::serialize(copy);
}

constexpr const char *BLANK =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\"><w:body><w:p/>"
    "</w:body></w:document>";

} // namespace

// ---- reading the positions off the tree ----

// Reads the positions into the model (into out); with counting, only counts them and leaves the
// model as it is, so a document with too many is refused before they are made, or (with marks)
// finds where its bookmarks stand.
struct Reader {
  Model &m;
  bool counting = false;
  bool marks = true; // the bookmarks are read
  std::vector<Item> *out = &m.items_;
  std::unordered_map<const xmlNode *, int> ids = {};
  int depth = 0;
  int mark_depth = 0; // the table nesting of the last paragraph ended
  long count = 0;
  Kind last = Kind::Char;
  std::map<std::string, std::string> open_marks = {}; // bookmark id -> name
  // The fields open here: a result nested in a code is part of that code, and shows no more
  // than the code does.
  fieldnest::FieldNest fields = {};

  // With a job, the list's room is reserved in it before the list grows (both blocks stand
  // while it moves) and `charged` is what it holds for the list.
  memaccount::Job *job = nullptr;
  std::size_t charged = 0;

  long here() const { return count; }
  void add(Item it) {
    if (count >= MAX_POSITIONS)
      too_large();
    ++count;
    last = it.kind();
    if (!counting) {
      make_room();
      out->push_back(it);
    }
  }
  void make_room() {
    if (!job || out->size() < out->capacity())
      return;
    const std::size_t room = std::max<std::size_t>(64, out->capacity() * 2);
    job->reserve(room * sizeof(Item));
    charged += room * sizeof(Item);
    const std::size_t before = std::min(charged, out->capacity() * sizeof(Item));
    out->reserve(room);
    job->release(before);
    charged -= before;
  }
  [[noreturn]] static void too_large() {
    throw TooLarge("文档超过 " + std::to_string(MAX_POSITIONS) + " 个字符位置");
  }
  // The code points of an element's text, each handed to fn with its offset; refused before
  // any is added when there are more than the document can still take.
  template <class Fn> void each_char(const xmlNode *n, Fn fn) {
    const std::string text = xml::text(n);
    const long n_chars = static_cast<long>(text::length(text));
    if (n_chars > MAX_POSITIONS - here() || n_chars > Item::MAX_OFF)
      too_large();
    long k = 0;
    for (size_t i = 0; i < text.size();)
      fn(text::next_code_point(text, i), k++);
  }

  int id_of(const xmlNode *n) {
    if (counting)
      return 0;
    auto old = m.ids_.find(n);
    int id = old != m.ids_.end() ? old->second : m.next_id_++;
    ids[n] = id;
    m.objects_[id] = const_cast<xmlNode *>(n);
    return id;
  }

  void bookmark(const xmlNode *c) {
    if (!marks)
      return;
    auto id = xml::attr(c, "id", W_NS).value_or("");
    if (is_w(c, "bookmarkStart")) {
      auto name = xml::attr(c, "name", W_NS).value_or("");
      m.bookmarks_[name] = {here(), here()};
      open_marks[id] = name;
    } else if (auto it = open_marks.find(id); it != open_marks.end()) {
      m.bookmarks_[it->second].second = here();
    }
  }

  void math(xmlNode *om) {
    id_of(om);
    long k = 0;
    for (auto *t : xml::descendants(om, M_NS, "t"))
      each_char(t, [&](char32_t c, long) { add(Item(Kind::Math, c, om, k++)); });
    if (k == 0)
      add(Item(Kind::Math, U' ', om, 0));
  }

  // A picture LibreOffice wraps in a choice (a newer form and an older one): the choice's, or
  // else the fall-back's. A drawn shape in one is no picture, and is left out as before.
  static const xmlNode *chosen_picture(const xmlNode *alternate) {
    for (const char *branch : {"Choice", "Fallback"})
      if (const xmlNode *b = xml::first_child(alternate, MC_NS, branch))
        for (const xmlNode *k = b->children; k; k = k->next)
          if ((is_w(k, "drawing") || is_w(k, "pict")) &&
              (!xml::descendants(k, A_NS, "blip").empty() ||
               !xml::descendants(k, V_NS, "imagedata").empty()))
            return k;
    return nullptr;
  }

  void picture(xmlNode *r, const xmlNode *drawing) {
    bool floating = !xml::descendants(drawing, WP_NS, "anchor").empty();
    id_of(r);
    add(Item(floating ? Kind::Anchor : Kind::Pic, U'/', r));
  }

  void run(xmlNode *r) {
    for (xmlNode *c = r->children; c; c = c->next) {
      if (xml::is(c, MC_NS, "AlternateContent")) {
        if (const xmlNode *drawing = chosen_picture(c))
          return picture(r, drawing);
        continue;
      }
      if (!is_element(c) || xml::ns_of(c) != W_NS)
        continue;
      auto name = xml::local_name(c);
      auto one = [&](Kind kind, char32_t ch, long off = 0) { add(Item(kind, ch, c, off)); };
      if (name == "t" || name == "instrText") {
        const Kind kind = name == "t" && fields.shows() ? Kind::Char : Kind::FldCode;
        each_char(c, [&](char32_t ch, long off) { one(kind, ch, off); });
      } else if (name == "tab") {
        one(Kind::Char, U'\t');
      } else if (name == "br" || name == "cr") {
        one(Kind::Char, U'\v');
      } else if (name == "footnoteReference" || name == "endnoteReference") {
        one(Kind::Char, NOTE_MARK); // a note's number, one position whatever it shows
      } else if (name == "fldChar") {
        auto type = xml::attr(c, "fldCharType", W_NS).value_or("");
        if (type == "begin") {
          one(Kind::FldBegin, U'\r');
          fields.begin();
        } else if (type == "separate") {
          one(Kind::FldSep, U'\r');
          fields.separate(false);
        } else if (type == "end") {
          one(Kind::FldEnd, U'\r');
          fields.end();
        }
      } else if (name == "drawing" || name == "pict" || name == "object") {
        return picture(r, r);
      }
    }
  }

  void simple_field(xmlNode *f) {
    auto mark = [&](Kind kind, char32_t ch, long off) { add(Item(kind, ch, f, off)); };
    const std::size_t open = fields.depth();
    mark(Kind::FldBegin, U'\r', 0);
    const std::u32string code = text::decode(xml::attr(f, "instr", W_NS).value_or(""));
    if (static_cast<long>(code.size()) > MAX_POSITIONS - here())
      too_large();
    long k = 0;
    for (char32_t ch : code)
      mark(Kind::FldCode, ch, k++);
    mark(Kind::FldSep, U'\r', 0);
    fields.begin();
    fields.separate(false);
    inline_content(f);
    while (fields.depth() > open) // a complex field left open inside it ends with it
      fields.end();
    mark(Kind::FldEnd, U'\r', 0);
  }

  void inline_content(xmlNode *parent) {
    for (xmlNode *c = parent->children; c; c = c->next) {
      if (!is_element(c))
        continue;
      if (is_m(c, "oMath")) {
        math(c);
      } else if (is_m(c, "oMathPara")) {
        for (auto *om : xml::children(c, M_NS, "oMath"))
          math(om);
      } else if (xml::ns_of(c) != W_NS) {
        continue;
      } else if (is_w(c, "r")) {
        run(c);
      } else if (is_w(c, "bookmarkStart") || is_w(c, "bookmarkEnd")) {
        bookmark(c);
      } else if (is_w(c, "fldSimple")) {
        simple_field(c);
      } else {
        auto name = xml::local_name(c);
        if (name == "hyperlink" || name == "ins" || name == "smartTag" || name == "sdt" ||
            name == "sdtContent" || name == "customXml" || name == "moveTo" || name == "dir" ||
            name == "bdo")
          inline_content(c);
      }
    }
  }

  void end_paragraph(Kind kind, xmlNode *node) {
    Item it(kind, U'\r', node);
    it.set_in_table(depth > 0);
    add(it);
    mark_depth = depth;
  }

  void paragraph(xmlNode *p) {
    inline_content(p);
    end_paragraph(Kind::Para, p);
  }

  // A cell's last paragraph ends with the end-of-cell mark; a cell that ends in a nested
  // table (or holds nothing) gets the empty paragraph the writer keeps there.
  void cell(xmlNode *tc) {
    long before = here();
    block(tc);
    if (here() > before && last == Kind::Para && mark_depth == depth) {
      last = Kind::Cell;
      if (!counting)
        out->back().set_kind(Kind::Cell);
    } else {
      end_paragraph(Kind::Cell, tc);
    }
  }

  void row(xmlNode *tr) {
    for (xmlNode *c = tr->children; c; c = c->next) {
      if (is_w(c, "tc"))
        cell(c);
      else if (is_w(c, "bookmarkStart") || is_w(c, "bookmarkEnd"))
        bookmark(c);
    }
    end_paragraph(Kind::Row, tr);
  }

  void rows(xmlNode *parent) {
    for (xmlNode *c = parent->children; c; c = c->next) {
      if (is_w(c, "tr"))
        row(c);
      else if (is_w(c, "bookmarkStart") || is_w(c, "bookmarkEnd"))
        bookmark(c);
      else if (is_w(c, "sdt") || is_w(c, "sdtContent") || is_w(c, "customXml"))
        rows(c);
    }
  }

  void table(xmlNode *tbl) {
    ++depth;
    rows(tbl);
    --depth;
  }

  void one_block(xmlNode *c) {
    if (is_w(c, "p"))
      paragraph(c);
    else if (is_w(c, "tbl"))
      table(c);
    else if (is_w(c, "sdt") || is_w(c, "sdtContent") || is_w(c, "customXml"))
      block(c);
    else if (is_w(c, "bookmarkStart") || is_w(c, "bookmarkEnd"))
      bookmark(c);
  }
  void block(xmlNode *parent) {
    for (xmlNode *c = parent->children; c; c = c->next)
      one_block(c);
  }
  // The body's children from `from` up to `to` (null: the end), each noted where it begins
  // inside a field, so a later reading can start there.
  void body_children(xmlNode *from, const xmlNode *to) {
    for (xmlNode *c = from; c && c != to; c = c->next) {
      if (!counting && fields.depth() > 0)
        m.nest_at_[c] = fields;
      one_block(c);
    }
  }
};

namespace {

std::atomic<bool> checking_rereads{false};

// The equations among positions: each is a run of positions of one element.
long equations_in(const std::vector<Item> &items, std::size_t from, std::size_t to) {
  long n = 0;
  for (std::size_t i = from; i < to; ++i)
    if (items[i].kind() == Kind::Math &&
        (i == from || items[i - 1].kind() != Kind::Math || items[i - 1].node != items[i].node))
      ++n;
  return n;
}

} // namespace

void check_rereads(bool on) { checking_rereads = on; }

void Model::rebuild(memaccount::Job *job) {
  // A document that may hold more positions than the writer takes is counted first.
  if (std::max(size(), source_bytes_) > MAX_POSITIONS / 2) {
    Reader count{*this, true, false};
    count.block(body());
  }
  items_.clear();
  bookmarks_.clear();
  objects_.clear();
  nest_at_.clear();
  Reader r{*this};
  r.job = job;
  r.charged = job ? items_.capacity() * sizeof(Item) : 0;
  if (job)
    job->reserve(r.charged);
  r.body_children(body()->children, nullptr);
  ids_ = std::move(r.ids);
  bookmarks_stale_ = false;
  if (items_.empty() || items_.back().kind() != Kind::Para) {
    // A body that ends in a table (or holds nothing) has the paragraph a writer keeps last; it
    // is made when something goes into it.
    r.make_room();
    items_.push_back(Item(Kind::Para, U'\r', body()));
  }
  math_count_ = equations_in(items_, 0, items_.size());
  // A document read for the first time grew its list by doubling; an edit refills the room
  // it had, so only the first reading leaves much unused.
  if (items_.capacity() > items_.size() + items_.size() / 8 + 16)
    items_.shrink_to_fit();
  if (job)
    job->release(r.charged - std::min(r.charged, items_.capacity() * sizeof(Item)));
}

const std::map<std::string, std::pair<long, long>> &Model::bookmarks() const {
  if (bookmarks_stale_) {
    bookmarks_.clear();
    Reader r{const_cast<Model &>(*this), true, true};
    r.block(body());
    bookmarks_stale_ = false;
  }
  return bookmarks_;
}

// The body's child that holds n; null for the body itself (the paragraph a writer keeps last).
namespace {
xmlNode *child_of_body(xmlNode *n, const xmlNode *body) {
  if (n == body)
    return nullptr;
  while (n->parent && n->parent != body)
    n = n->parent;
  return n;
}
} // namespace

Model::Region Model::region(long s, long e) const {
  Region r;
  xmlNode *b = body();
  const long last_pos = size() - 1;
  s = std::clamp(s, 0L, last_pos);
  e = std::clamp(e, s, last_pos);
  xmlNode *first = child_of_body(items_[s].node, b);
  for (long i = s; !first && i > 0;) // the last paragraph to be made: from the block before it
    first = child_of_body(items_[--i].node, b);
  xmlNode *last = child_of_body(items_[e].node, b);
  if (!first) { // nothing but that paragraph: the whole body
    r.to_end = true;
    r.b = size();
  } else {
    r.a = s;
    while (r.a > 0 && child_of_body(items_[r.a - 1].node, b) == first)
      --r.a;
    r.prev = first->prev;
    r.to_end = !last;
    if (r.to_end) {
      r.b = size();
    } else {
      r.b = e + 1;
      while (r.b < size() && child_of_body(items_[r.b].node, b) == last)
        ++r.b;
      r.next = last->next;
    }
    for (xmlNode *c = first; c && c != r.next; c = c->next)
      r.blocks.push_back(c);
    if (auto it = nest_at_.find(first); it != nest_at_.end())
      r.nest = it->second;
  }
  for (long i = r.a; i < r.b; ++i)
    if (is_object(items_[i].kind()) && (r.objects.empty() || r.objects.back() != items_[i].node))
      r.objects.push_back(items_[i].node);
  r.equations = equations_in(items_, static_cast<std::size_t>(r.a), static_cast<std::size_t>(r.b));
  return r;
}

void Model::reread(const Region &r) {
  if (r.a == 0 && r.to_end) {
    rebuild();
    return;
  }
  xmlNode *b = body();
  for (const xmlNode *c : r.blocks)
    nest_at_.erase(c);
  std::vector<Item> fresh;
  Reader rd{*this, false, false};
  rd.out = &fresh;
  rd.count = r.a;
  rd.fields = r.nest;
  rd.last = r.a > 0 ? items_[r.a - 1].kind() : Kind::Char;
  rd.body_children(r.prev ? r.prev->next : b->children, r.next);
  if (!r.to_end) {
    // The positions after the region read as before only when the fields open there are the
    // same: an edit that opened or closed one reaches further, and the whole is read.
    auto it = nest_at_.find(r.next);
    if (rd.fields != (it == nest_at_.end() ? fieldnest::FieldNest() : it->second)) {
      rebuild();
      return;
    }
  }
  for (xmlNode *n : r.objects)
    if (!rd.ids.count(n))
      if (auto it = ids_.find(n); it != ids_.end()) {
        objects_.erase(it->second);
        ids_.erase(it);
      }
  for (const auto &[n, id] : rd.ids)
    ids_[n] = id;
  math_count_ += equations_in(fresh, 0, fresh.size()) - r.equations;
  const auto at = items_.begin() + r.a;
  const long common = std::min(static_cast<long>(fresh.size()), r.b - r.a);
  std::copy(fresh.begin(), fresh.begin() + common, at);
  if (static_cast<long>(fresh.size()) > common)
    items_.insert(at + common, fresh.begin() + common, fresh.end());
  else
    items_.erase(at + common, items_.begin() + r.b);
  if (r.to_end && (items_.empty() || items_.back().kind() != Kind::Para))
    items_.push_back(Item(Kind::Para, U'\r', b));
  bookmarks_stale_ = true;
  if (size() > MAX_POSITIONS)
    Reader::too_large();
  if (checking_rereads)
    check_reread();
}

// What a reading of the whole document makes of it, against what the region left.
void Model::check_reread() const {
  Model &self = const_cast<Model &>(*this);
  std::vector<Item> all;
  auto objects = objects_;
  auto nest = nest_at_;
  Reader rd{self, false, false};
  rd.out = &all;
  self.nest_at_.clear();
  rd.body_children(body()->children, nullptr);
  if (all.empty() || all.back().kind() != Kind::Para)
    all.push_back(Item(Kind::Para, U'\r', body()));
  std::swap(self.nest_at_, nest);
  self.objects_ = std::move(objects);
  std::string wrong;
  if (all.size() != items_.size())
    wrong = "positions " + std::to_string(all.size()) + " != " + std::to_string(items_.size());
  for (std::size_t i = 0; wrong.empty() && i < all.size(); ++i)
    if (all[i].node != items_[i].node || all[i].ch != items_[i].ch ||
        all[i].kind() != items_[i].kind() || all[i].off() != items_[i].off() ||
        all[i].in_table() != items_[i].in_table())
      wrong = "position " + std::to_string(i);
  if (wrong.empty() && rd.ids != ids_)
    wrong = "object ids";
  if (wrong.empty() && nest != nest_at_)
    wrong = "fields at the body's children";
  if (wrong.empty() && equations_in(all, 0, all.size()) != math_count_)
    wrong = "equations";
  if (!wrong.empty())
    throw std::logic_error("region read differs from the whole: " + wrong);
}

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

void Model::end_change(bool undoable, long max_steps, std::size_t max_bytes) {
  history_.end(undoable);
  history_.limit(max_steps, max_bytes);
}

void Model::roll_back_change() {
  history_.roll_back();
  rebuild();
}

void Model::undo(long n) {
  history_.undo(n);
  rebuild();
}

void Model::redo() {
  history_.redo();
  rebuild();
}

Model::~Model() { history_.release(); }

Model &Model::operator=(Model &&other) noexcept {
  if (this != &other) {
    history_.release(); // before the tree its steps keep nodes of
    part_ = std::move(other.part_);
    history_ = std::move(other.history_);
    items_ = std::move(other.items_);
    bookmarks_ = std::move(other.bookmarks_);
    bookmarks_stale_ = other.bookmarks_stale_;
    splits_ = std::move(other.splits_);
    ids_ = std::move(other.ids_);
    objects_ = std::move(other.objects_);
    nest_at_ = std::move(other.nest_at_);
    math_count_ = other.math_count_;
    next_id_ = other.next_id_;
    source_bytes_ = other.source_bytes_;
  }
  return *this;
}

xmlNode *Model::body() const {
  xmlNode *b = xml::first_child(document_root(part_.doc()), W_NS, "body");
  if (!b)
    throw errors::BadValueError("document without a body");
  return b;
}

Model Model::parse(std::string document_xml, memaccount::Job *job) {
  Model m;
  // The writer bounds what it opens (packageread::MAIN_PART_BYTES, MAX_POSITIONS).
  m.source_bytes_ = static_cast<long>(document_xml.size());
  m.part_ = keptxml::Part::parse(std::move(document_xml), true);
  m.body();
  m.rebuild(job);
  return m;
}

Model Model::blank() { return parse(BLANK); }

std::string Model::text() const { return part_.text(); }

Item::Item(Kind kind, char32_t ch, xmlNode *node, long off) : node(node), ch(ch) {
  bits_ = static_cast<std::uint32_t>(kind) | static_cast<std::uint32_t>(off) << OFF_SHIFT;
}

std::pair<double, double> Model::picture_size(long i) const {
  const Item &it = items_[static_cast<std::size_t>(i)];
  if (it.kind() != Kind::Pic && it.kind() != Kind::Anchor)
    return {0, 0};
  auto number = [](const std::string &v) {
    char *end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    return end != v.c_str() && std::isfinite(d) && d > 0 ? d : 0.0;
  };
  for (xmlNode *e : xml::descendants(it.node, WP_NS, "extent"))
    return {number(xml::attr(e, "cx").value_or("")) / 12700,
            number(xml::attr(e, "cy").value_or("")) / 12700};
  // a VML shape's style: "width:240pt;height:180pt"
  for (xmlNode *shape : xml::descendants(it.node, V_NS, "shape")) {
    double w = 0, h = 0;
    const std::string style = xml::attr(shape, "style").value_or("");
    for (std::size_t at = 0; at < style.size();) {
      std::size_t end = style.find(';', at);
      if (end == std::string::npos)
        end = style.size();
      const std::string decl = style.substr(at, end - at);
      at = end + 1;
      const std::size_t colon = decl.find(':');
      if (colon == std::string::npos)
        continue;
      std::string name = decl.substr(0, colon);
      name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
      if (name == "width")
        w = number(decl.substr(colon + 1));
      else if (name == "height")
        h = number(decl.substr(colon + 1));
    }
    return {w, h};
  }
  return {0, 0};
}

FloatBox Model::float_box(long i, const PageGeometry &page) const {
  FloatBox b;
  std::tie(b.w, b.h) = picture_size(i);
  const Item &it = items_[static_cast<std::size_t>(i)];
  const auto anchors = xml::descendants(it.node, WP_NS, "anchor");
  if (it.kind() != Kind::Anchor || anchors.empty())
    return b;
  xmlNode *a = anchors.front();
  auto points = [](const std::optional<std::string> &v) {
    char *end = nullptr;
    const double d = v ? std::strtod(v->c_str(), &end) : 0.0;
    return v && end != v->c_str() && std::isfinite(d) ? d / 12700 : 0.0;
  };
  auto offset = [&](const xmlNode *pos) {
    const xmlNode *o = pos ? xml::first_child(pos, WP_NS, "posOffset") : nullptr;
    return o ? points(xml::text(o)) : 0.0;
  };
  b.dl = std::max(0.0, points(xml::attr(a, "distL")));
  b.dr = std::max(0.0, points(xml::attr(a, "distR")));
  b.dt = std::max(0.0, points(xml::attr(a, "distT")));
  b.db = std::max(0.0, points(xml::attr(a, "distB")));
  const std::string behind = xml::attr(a, "behindDoc").value_or("");
  b.behind = behind == "1" || behind == "true";
  if (const xmlNode *h = xml::first_child(a, WP_NS, "positionH")) {
    const xmlNode *align = xml::first_child(h, WP_NS, "align");
    const std::string side = align ? text::strip(xml::text(align)) : "";
    if (side == "left")
      b.align = FloatBox::Align::Left;
    else if (side == "right" || side == "inside" || side == "outside")
      b.align = FloatBox::Align::Right;
    else if (side == "center")
      b.align = FloatBox::Align::Center;
    else
      b.x = offset(h) - (xml::attr(h, "relativeFrom") == "page" ? page.left : 0.0);
  }
  if (const xmlNode *v = xml::first_child(a, WP_NS, "positionV")) {
    const std::string from = xml::attr(v, "relativeFrom").value_or("");
    b.y_on_page = from != "paragraph" && from != "line";
    b.y = offset(v) - (from == "page" ? page.top : 0.0);
  }
  if (xml::first_child(a, WP_NS, "wrapTopAndBottom"))
    b.wrap = FloatBox::Wrap::Clear;
  else if (xml::first_child(a, WP_NS, "wrapSquare") || xml::first_child(a, WP_NS, "wrapTight") ||
           xml::first_child(a, WP_NS, "wrapThrough"))
    b.wrap = FloatBox::Wrap::Beside;
  return b;
}

int Model::obj_at(long i) const {
  const Item &it = items_[static_cast<std::size_t>(i)];
  if (!is_object(it.kind()))
    return 0;
  auto found = ids_.find(it.node);
  return found == ids_.end() ? 0 : found->second;
}

namespace {
// The run properties that give position i its look: its run's, its equation's first run's, or
// (for a paragraph mark) the paragraph mark's own; null for marks of rows, cells and fields.
const xmlNode *look_of(const Item &it) {
  const xmlNode *n = it.node;
  switch (it.kind()) {
  case Kind::Math: {
    auto runs = xml::descendants(n, M_NS, "r");
    return runs.empty() ? nullptr : xml::first_child(runs.front(), W_NS, "rPr");
  }
  case Kind::Para:
  case Kind::Cell:
  case Kind::Row: {
    if (!is_w(n, "p"))
      return nullptr;
    const xmlNode *ppr = xml::first_child(n, W_NS, "pPr");
    return ppr ? xml::first_child(ppr, W_NS, "rPr") : nullptr;
  }
  default:
    break;
  }
  if (is_w(n, "fldSimple"))
    return nullptr;
  const xmlNode *run = is_w(n, "r") ? n : n ? n->parent : nullptr;
  return run ? xml::first_child(run, W_NS, "rPr") : nullptr;
}
} // namespace

double Model::size_at(long i) const {
  return size_of(look_of(items_[static_cast<std::size_t>(i)]), DEFAULT_SIZE);
}

std::string Model::font_at(long i) const {
  const Item &it = items_[static_cast<std::size_t>(i)];
  if (is_mark(it.kind()) || it.kind() == Kind::Pic || it.kind() == Kind::Anchor ||
      is_w(it.node, "fldSimple"))
    return {};
  return font_of(look_of(it), it.kind() == Kind::Math ? "Cambria Math" : "");
}

std::string Model::object_xml(int id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? std::string() : serialize_standalone(it->second);
}

PageGeometry Model::page() const {
  PageGeometry g;
  const xmlNode *sect = section_of(body());
  if (!sect)
    return g;
  auto twips = [](const xmlNode *n, const char *name, double &out) {
    if (!n)
      return;
    if (auto v = xml::attr(n, name, W_NS)) {
      char *end = nullptr;
      double d = std::strtod(v->c_str(), &end);
      if (end != v->c_str() && std::isfinite(d) && d > 0)
        out = d / 20.0;
    }
  };
  twips(xml::first_child(sect, W_NS, "pgSz"), "h", g.height);
  const xmlNode *mar = xml::first_child(sect, W_NS, "pgMar");
  twips(mar, "top", g.top);
  twips(mar, "bottom", g.bottom);
  twips(mar, "left", g.left);
  return g;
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
    if ((a == nullptr) != (b == nullptr) || (a && xml::serialize(a) != xml::serialize(b)))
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
      xmlNode *p = xmlNewNode(w_ns(n), BAD_CAST "p");
      history_.link(p, n, section_of(n));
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
  case Kind::Row:
    return point(pos - 1);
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
    // Paragraphs split the one they land in, at its own level.
    while (at.parent != para) {
      xmlNode *holder = at.parent;
      at = {holder->parent, at.before == first_content(holder) ? holder : holder->next};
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

std::vector<bool> Model::erase(long s, long e, bool keep_math) {
  return edit([&] { return erase_range(s, e, keep_math); });
}

std::vector<bool> Model::erase_range(long s, long e, bool keep_math) {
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

std::string Model::slice(long s, long e) const {
  s = std::clamp(s, 0L, size());
  e = std::clamp(e, 0L, size());
  if (s <= 0 && e >= size())
    return text();
  auto doc = xml::new_doc();
  const xmlNode *root = document_root(part_.doc());
  xmlNode *copy_root = xmlDocCopyNode(const_cast<xmlNode *>(root), doc.get(), 2);
  xmlDocSetRootElement(doc.get(), copy_root);
  xmlNode *copy_body = xmlNewChild(copy_root, w_ns(copy_root), BAD_CAST "body", nullptr);
  // The paragraphs the range touches, out of any table they stand in.
  long begin = 0, first = -1;
  for (long i = 0; i < size(); ++i) {
    const Item &it = items_[i];
    if (!is_mark(it.kind()))
      continue;
    const long pb = begin;
    begin = i + 1;
    if (it.kind() == Kind::Row || !is_w(it.node, "p") || i < s || pb >= std::max(e, s + 1))
      continue;
    if (first < 0)
      first = pb;
    xmlNode *p = xmlDocCopyNode(it.node, doc.get(), 1);
    xmlAddChild(copy_body, p);
    xmlReconciliateNs(doc.get(), p);
    keptxml::drop_repeated_namespaces(p);
  }
  Model part;
  part.part_ = keptxml::Part::adopt(std::move(doc));
  part.rebuild();
  if (first >= 0) {
    part.erase(e - first, part.size(), false);
    part.erase(0, s - first, false);
  }
  return part.text();
}

// ---- fragments ----

Fragment xml_fragment(const std::string &text) {
  auto doc = xml::parse_strict(text);
  xmlNode *root = xmlDocGetRootElement(doc.get());
  xmlNode *document = nullptr;
  if (is_w(root, "document")) {
    document = root;
  } else {
    for (auto *part : xml::descendants(root, PKG_NS, "part")) {
      if (xml::attr(part, "name", PKG_NS).value_or("") != "/word/document.xml")
        continue;
      auto found = xml::descendants(part, W_NS, "document");
      if (!found.empty())
        document = found.front();
    }
  }
  if (!document)
    throw errors::BadValueError("XML 里没有文档部分");
  if (document == root)
    return {std::move(doc), false};
  auto own = xml::new_doc();
  xmlNode *copy = xmlDocCopyNode(document, own.get(), 1);
  xmlDocSetRootElement(own.get(), copy);
  xmlReconciliateNs(own.get(), copy);
  return {std::move(own), false};
}

Fragment text_fragment(std::u32string_view text) {
  auto doc = xml::parse_strict(BLANK);
  xmlNode *body = xml::first_child(xmlDocGetRootElement(doc.get()), W_NS, "body");
  xmlNode *p = xml::first_child(body, W_NS, "p");
  xmlNs *w = w_ns(body);
  xmlNode *run = nullptr;
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty())
      return;
    set_text_of(xmlNewChild(run, w, BAD_CAST "t", nullptr), piece);
    piece.clear();
  };
  for (char32_t c : text) {
    if (c == U'\r') {
      flush();
      run = nullptr;
      p = xmlNewChild(body, w, BAD_CAST "p", nullptr);
      continue;
    }
    if (!run)
      run = xmlNewChild(p, w, BAD_CAST "r", nullptr);
    if (c == U'\t' || c == U'\v') {
      flush();
      xmlNewChild(run, w, BAD_CAST(c == U'\t' ? "tab" : "br"), nullptr);
    } else {
      piece += c;
    }
  }
  flush();
  return {std::move(doc), true};
}

Fragment picture_fragment() {
  return {
      xml::parse_strict(
          "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
          "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\">"
          "<w:body><w:p><w:r><w:drawing><wp:inline><wp:extent cx=\"914400\" cy=\"914400\"/>"
          "<wp:docPr id=\"1\" name=\"图片 1\"/></wp:inline></w:drawing></w:r></w:p></w:body>"
          "</w:document>"),
      false};
}

void flatten_equations(Fragment &f) {
  xmlNode *root = xmlDocGetRootElement(f.doc.get());
  unwrap_display(root);
  for (xmlNode *om : xml::descendants(root, M_NS, "oMath")) {
    xmlNs *w = w_ns(om->parent);
    xmlNode *r = xmlNewNode(w, BAD_CAST "r");
    std::u32string chars;
    for (auto *t : xml::descendants(om, M_NS, "t"))
      chars += text_of(t);
    set_text_of(xmlNewChild(r, w, BAD_CAST "t", nullptr), chars);
    xmlAddPrevSibling(om, r);
    free_node(om);
  }
}

std::u32string shown(Kind kind, char32_t ch) {
  switch (kind) {
  case Kind::Para:
    return U"\r";
  case Kind::Cell:
  case Kind::Row:
    return U"\r\a";
  case Kind::FldBegin:
  case Kind::FldCode:
  case Kind::FldSep:
  case Kind::FldEnd:
  case Kind::Anchor:
    return U"";
  default:
    return std::u32string(1, ch);
  }
}

std::u32string omath_text(const std::string &omath) {
  auto doc = xml::parse_strict(omath);
  std::u32string s;
  for (auto *t : xml::descendants(xmlDocGetRootElement(doc.get()), M_NS, "t"))
    s += text_of(t);
  return s;
}

} // namespace qbl::officesim::detail
