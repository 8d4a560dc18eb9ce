#include "platform/officesim/writer_model.h"
#include "platform/officesim/writer_model_tree.h"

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

using namespace modeltree;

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
  // The begin marks of the complex fields open here, in fields' order (null for a simple
  // field's): what stays open after the last paragraph never ends.
  std::vector<const xmlNode *> begun = {};
  // Inside the code of a field that never ends, and how deep in fields nested in that code:
  // such a field ends in the paragraph it begins in, its marks and code taking no positions.
  bool in_unended = false;
  int unended_depth = 0;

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

  // Whether c belongs to the code of a field that never ends, noting where that code ends.
  bool unended_code(const xmlNode *c) {
    const bool mark = is_w(c, "fldChar");
    const std::string type = mark ? xml::attr(c, "fldCharType", W_NS).value_or("") : "";
    if (!in_unended) {
      in_unended = mark && type == "begin" && m.unended_.count(c) > 0;
      unended_depth = 0;
      return in_unended;
    }
    if (type == "begin")
      ++unended_depth;
    else if (type == "end" && unended_depth > 0)
      --unended_depth;
    else if (type == "separate" && unended_depth == 0)
      in_unended = false; // its result follows, shown as text
    return true;
  }

  void run(xmlNode *r) {
    for (xmlNode *c = r->children; c; c = c->next) {
      if (is_element(c) && unended_code(c))
        continue;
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
      } else if (name == "commentReference") {
        one(Kind::Char, COMMENT_MARK);
      } else if (name == "fldChar") {
        auto type = xml::attr(c, "fldCharType", W_NS).value_or("");
        if (type == "begin") {
          one(Kind::FldBegin, U'\r');
          fields.begin();
          begun.push_back(c);
        } else if (type == "separate") {
          one(Kind::FldSep, U'\r');
          fields.separate(false);
        } else if (type == "end") {
          one(Kind::FldEnd, U'\r');
          fields.end();
          if (!begun.empty())
            begun.pop_back();
        }
      } else if (name == "drawing" || name == "pict" || name == "object") {
        return picture(r, r);
      }
    }
  }

  void simple_field(xmlNode *f) {
    auto mark = [&](Kind kind, char32_t ch, long off) { add(Item(kind, ch, f, off)); };
    const std::size_t open = fields.depth(), open_begun = begun.size();
    mark(Kind::FldBegin, U'\r', 0);
    const std::u32string code = text::decode(xml::attr(f, "instr", W_NS).value_or(""));
    if (static_cast<long>(code.size()) > MAX_POSITIONS - here())
      too_large();
    long k = 0;
    for (char32_t ch : code)
      mark(Kind::FldCode, ch, k++);
    mark(Kind::FldSep, U'\r', 0);
    fields.begin();
    begun.push_back(nullptr);
    fields.separate(false);
    inline_content(f);
    while (fields.depth() > open) // a complex field left open inside it ends with it
      fields.end();
    begun.resize(std::min(begun.size(), open_begun));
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
    in_unended = false;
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

  // The cells of a row, also those a content control or custom XML holds (Word puts a control
  // round a cell as w:tr/w:sdt/w:sdtContent/w:tc).
  void cells(xmlNode *parent) {
    for (xmlNode *c = parent->children; c; c = c->next) {
      if (is_w(c, "tc"))
        cell(c);
      else if (is_w(c, "bookmarkStart") || is_w(c, "bookmarkEnd"))
        bookmark(c);
      else if (is_w(c, "sdt") || is_w(c, "sdtContent") || is_w(c, "customXml"))
        cells(c);
    }
  }

  void row(xmlNode *tr) {
    cells(tr);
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

std::atomic<bool> modeltree::checking_rereads{false};

namespace {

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
  unended_.clear();
  std::optional<Reader> read;
  for (bool again = true; again;) {
    if (read && job) // A field that never ends ends where it begins: read again knowing which.
      job->release(read->charged);
    items_.clear();
    bookmarks_.clear();
    objects_.clear();
    nest_at_.clear();
    read.emplace(Reader{*this});
    Reader &r = *read;
    r.job = job;
    r.charged = job ? items_.capacity() * sizeof(Item) : 0;
    if (job)
      job->reserve(r.charged);
    r.body_children(body()->children, nullptr);
    again = false;
    for (const xmlNode *n : r.begun)
      again = (n && unended_.insert(n).second) || again;
  }
  Reader &r = *read;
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

bool Model::take_back_held() {
  if (!history_.take_back_held())
    return false;
  rebuild();
  return true;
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
    unended_ = std::move(other.unended_);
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
