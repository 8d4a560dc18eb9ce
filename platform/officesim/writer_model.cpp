#include "platform/officesim/writer_model.h"

#include "support/errors.h"
#include "support/text.h"
#include "support/xml.h"

#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qbl::officesim::detail {

namespace {

// The element as a text of its own, declaring every namespace it uses.
std::string standalone(const xmlNode *n) {
  auto doc = xml::new_doc();
  xmlNode *copy = xmlDocCopyNode(const_cast<xmlNode *>(n), doc.get(), 1);
  xmlDocSetRootElement(doc.get(), copy);
  return xml::serialize(copy);
}

constexpr const char *WP_NS =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";

struct Reader {
  Content out;
  int next_id = 1;
  int depth = 0;
  std::map<std::string, std::string> open_marks; // bookmark id -> name

  void add_text(std::u32string_view s, double size, const std::string &font) {
    for (char32_t c : s)
      out.items.push_back({Kind::Char, c, 0, size, font});
  }

  void add_math(const xmlNode *omath) {
    std::string xmltext = standalone(omath);
    int id = next_id++;
    out.objects[id] = xmltext;
    auto chars = omath_text(xmltext);
    if (chars.empty())
      chars.push_back(U' ');
    for (char32_t c : chars)
      out.items.push_back({Kind::Math, c, id, DEFAULT_SIZE, "Cambria Math"});
  }

  void add_picture(const xmlNode *run) {
    int id = next_id++;
    out.objects[id] = standalone(run);
    bool floating = !xml::descendants(run, WP_NS, "anchor").empty();
    out.items.push_back({floating ? Kind::Anchor : Kind::Pic, U'/', id, DEFAULT_SIZE, {}});
  }

  void mark(Kind kind) { out.items.push_back({kind, U'\r', 0, DEFAULT_SIZE, {}}); }
  void field_code(std::u32string_view code) {
    for (char32_t c : code)
      out.items.push_back({Kind::FldCode, c, 0, DEFAULT_SIZE, {}});
  }

  void run(const xmlNode *r) {
    double size = DEFAULT_SIZE;
    std::string font;
    if (auto *rpr = xml::first_child(r, W_NS, "rPr")) {
      if (auto *sz = xml::first_child(rpr, W_NS, "sz"))
        if (auto v = xml::attr(sz, "val", W_NS))
          size = std::atof(v->c_str()) / 2.0;
      if (auto *f = xml::first_child(rpr, W_NS, "rFonts"))
        font = xml::attr(f, "ascii", W_NS).value_or("");
    }
    for (auto *c : xml::children(r)) {
      auto name = xml::local_name(c);
      if (xml::ns_of(c) != W_NS)
        continue;
      if (name == "t")
        add_text(text::decode(xml::text(c)), size, font);
      else if (name == "tab")
        add_text(U"\t", size, font);
      else if (name == "instrText")
        field_code(text::decode(xml::text(c)));
      else if (name == "fldChar") {
        auto type = xml::attr(c, "fldCharType", W_NS).value_or("");
        if (type == "begin")
          mark(Kind::FldBegin);
        else if (type == "separate")
          mark(Kind::FldSep);
        else if (type == "end")
          mark(Kind::FldEnd);
      } else if (name == "br" || name == "cr")
        add_text(U"\v", size, font);
      else if (name == "drawing" || name == "pict" || name == "object") {
        add_picture(r);
        return;
      }
    }
  }

  void inline_content(const xmlNode *parent) {
    for (auto *c : xml::children(parent)) {
      auto ns = xml::ns_of(c);
      auto name = xml::local_name(c);
      if (ns == M_NS && name == "oMath") {
        add_math(c);
      } else if (ns == M_NS && name == "oMathPara") {
        for (auto *m : xml::children(c, M_NS, "oMath"))
          add_math(m);
      } else if (ns != W_NS) {
        continue;
      } else if (name == "r") {
        run(c);
      } else if (name == "bookmarkStart") {
        auto id = xml::attr(c, "id", W_NS).value_or("");
        auto nm = xml::attr(c, "name", W_NS).value_or("");
        long pos = static_cast<long>(out.items.size());
        out.bookmarks[nm] = {pos, pos};
        open_marks[id] = nm;
      } else if (name == "bookmarkEnd") {
        auto id = xml::attr(c, "id", W_NS).value_or("");
        auto it = open_marks.find(id);
        if (it != open_marks.end())
          out.bookmarks[it->second].second = static_cast<long>(out.items.size());
      } else if (name == "fldSimple") {
        mark(Kind::FldBegin);
        field_code(text::decode(xml::attr(c, "instr", W_NS).value_or("")));
        mark(Kind::FldSep);
        inline_content(c);
        mark(Kind::FldEnd);
      } else if (name == "hyperlink" || name == "ins" || name == "smartTag" || name == "sdt" ||
                 name == "sdtContent") {
        inline_content(c);
      }
    }
  }

  void end_paragraph(Kind kind, std::string ppr = {}) {
    Item m{kind, U'\r', 0, DEFAULT_SIZE, {}};
    m.depth = depth;
    m.ppr = std::move(ppr);
    out.items.push_back(m);
  }

  void paragraph(const xmlNode *p) {
    inline_content(p);
    const xmlNode *ppr = xml::first_child(p, W_NS, "pPr");
    end_paragraph(Kind::Para, ppr ? standalone(ppr) : std::string());
  }

  // A cell's last paragraph ends with the end-of-cell mark; a cell that ends in a nested
  // table (or holds nothing) gets the empty paragraph the writer keeps there.
  void cell(const xmlNode *tc) {
    size_t before = out.items.size();
    block(tc);
    auto &items = out.items;
    if (items.size() > before && items.back().kind == Kind::Para && items.back().depth == depth)
      items.back().kind = Kind::Cell;
    else
      end_paragraph(Kind::Cell);
  }

  void table(const xmlNode *tbl) {
    ++depth;
    for (auto *tr : xml::children(tbl, W_NS, "tr")) {
      for (auto *tc : xml::children(tr, W_NS, "tc"))
        cell(tc);
      end_paragraph(Kind::Row);
    }
    --depth;
  }

  void block(const xmlNode *parent) {
    for (auto *c : xml::children(parent)) {
      if (xml::is(c, W_NS, "p"))
        paragraph(c);
      else if (xml::is(c, W_NS, "tbl"))
        table(c);
      else if (xml::is(c, W_NS, "sdt") || xml::is(c, W_NS, "sdtContent"))
        block(c);
    }
  }
};

const xmlNode *body_of(const xmlDoc *doc) {
  const xmlNode *root = xmlDocGetRootElement(doc);
  if (!root || !xml::is(root, W_NS, "document"))
    throw errors::BadValueError("not a WordprocessingML document");
  const xmlNode *body = xml::first_child(root, W_NS, "body");
  if (!body)
    throw errors::BadValueError("document without a body");
  return body;
}

xmlNode *add_run(xmlNode *p, xmlNs *w, const std::u32string &chars, double size,
                 const std::string &font) {
  xmlNode *r = xmlNewChild(p, w, BAD_CAST "r", nullptr);
  if (size != DEFAULT_SIZE || !font.empty()) {
    xmlNode *rpr = xmlNewChild(r, w, BAD_CAST "rPr", nullptr);
    if (!font.empty()) {
      xmlNode *f = xmlNewChild(rpr, w, BAD_CAST "rFonts", nullptr);
      xmlNewNsProp(f, w, BAD_CAST "ascii", BAD_CAST font.c_str());
      xmlNewNsProp(f, w, BAD_CAST "hAnsi", BAD_CAST font.c_str());
    }
    if (size != DEFAULT_SIZE) {
      xmlNode *sz = xmlNewChild(rpr, w, BAD_CAST "sz", nullptr);
      std::string half = std::to_string(static_cast<long>(std::lround(size * 2)));
      xmlNewNsProp(sz, w, BAD_CAST "val", BAD_CAST half.c_str());
    }
  }
  std::u32string piece;
  auto flush = [&] {
    if (piece.empty())
      return;
    std::string s = text::encode(piece);
    xmlNode *t = xmlNewChild(r, w, BAD_CAST "t", nullptr);
    xmlNodeAddContent(t, BAD_CAST s.c_str()); // escapes as it adds
    xmlNodeSetSpacePreserve(t, 1);
    piece.clear();
  };
  for (char32_t c : chars) {
    if (c == U'\t' || c == U'\v') {
      flush();
      xmlNewChild(r, w, BAD_CAST(c == U'\t' ? "tab" : "br"), nullptr);
    } else {
      piece += c;
    }
  }
  flush();
  return r;
}

// Copies the nodes of an XML text into doc under parent.
void graft(xmlDoc *doc, xmlNode *parent, const std::string &text) {
  auto src = xml::parse_strict(text);
  xmlNode *copy = xmlDocCopyNode(xmlDocGetRootElement(src.get()), doc, 1);
  if (!copy)
    return;
  xmlAddChild(parent, copy);
  xmlReconciliateNs(doc, copy); // the prefixes it uses declared where the writer finds them
}

} // namespace

std::u32string omath_text(const std::string &omath) {
  auto doc = xml::parse_strict(omath);
  std::string s;
  for (auto *t : xml::descendants(xmlDocGetRootElement(doc.get()), M_NS, "t"))
    s += xml::text(t);
  return text::decode(s);
}

Content parse_document(const std::string &document_xml) {
  auto doc = xml::parse_strict(document_xml);
  Reader r;
  r.block(body_of(doc.get()));
  if (r.out.items.empty() || r.out.items.back().kind != Kind::Para)
    r.out.items.push_back({Kind::Para, U'\r', 0, DEFAULT_SIZE, {}});
  return std::move(r.out);
}

Content parse_insert_xml(const std::string &text) {
  auto doc = xml::parse_strict(text);
  const xmlNode *root = xmlDocGetRootElement(doc.get());
  const xmlNode *document = nullptr;
  if (xml::is(root, W_NS, "document")) {
    document = root;
  } else {
    for (auto *part :
         xml::descendants(root, "http://schemas.microsoft.com/office/2006/xmlPackage", "part")) {
      auto name = xml::attr(part, "name", "http://schemas.microsoft.com/office/2006/xmlPackage");
      if (name.value_or("") != "/word/document.xml")
        continue;
      auto found = xml::descendants(part, W_NS, "document");
      if (!found.empty())
        document = found.front();
    }
  }
  if (!document)
    throw errors::BadValueError("XML 里没有文档部分");
  Reader r;
  if (auto *body = xml::first_child(document, W_NS, "body"))
    r.block(body);
  // The last paragraph merges into the paragraph it lands in.
  if (!r.out.items.empty() && r.out.items.back().kind == Kind::Para)
    r.out.items.pop_back();
  return std::move(r.out);
}

std::string section_properties(const std::string &document_xml) {
  auto doc = xml::parse_strict(document_xml);
  const xmlNode *sect = xml::first_child(body_of(doc.get()), W_NS, "sectPr");
  return sect ? standalone(sect) : std::string();
}

namespace {

// Tables rebuilt from the depths of the paragraph marks: one open table, row and cell per
// nesting level.
class TableNest {
public:
  TableNest(xmlNode *body, xmlNs *w) : body_(body), w_(w) {}

  // The element a paragraph of that depth goes into.
  xmlNode *container(int depth) {
    while (static_cast<int>(levels_.size()) > depth)
      levels_.pop_back();
    for (int l = 1; l <= depth; ++l) {
      if (static_cast<int>(levels_.size()) < l) {
        xmlNode *parent = l == 1 ? body_ : open_cell(l - 1);
        levels_.push_back({new_table(parent), nullptr, nullptr});
      }
      if (l < depth)
        open_cell(l);
    }
    return depth == 0 ? body_ : open_cell(depth);
  }
  void end_cell(int depth) {
    container(depth);
    if (depth > 0)
      levels_[depth - 1].tc = nullptr;
  }
  void end_row(int depth) {
    while (static_cast<int>(levels_.size()) > depth)
      levels_.pop_back();
    if (depth > 0 && static_cast<int>(levels_.size()) == depth)
      levels_[depth - 1].tr = levels_[depth - 1].tc = nullptr;
  }
  // Grid columns once every row is known.
  void finish() {
    for (auto *tbl : tables_) {
      size_t cols = 1;
      for (auto *tr : xml::children(tbl, W_NS, "tr"))
        cols = std::max(cols, xml::children(tr, W_NS, "tc").size());
      xmlNode *grid = xmlNewNode(w_, BAD_CAST "tblGrid");
      for (size_t i = 0; i < cols; ++i)
        xmlNewNsProp(xmlNewChild(grid, w_, BAD_CAST "gridCol", nullptr), w_, BAD_CAST "w",
                     BAD_CAST std::to_string(9000 / cols).c_str());
      xmlNode *first = xml::first_child(tbl, W_NS, "tblPr");
      xmlAddNextSibling(first, grid);
    }
  }

private:
  struct Level {
    xmlNode *tbl, *tr, *tc;
  };
  xmlNode *new_table(xmlNode *parent) {
    xmlNode *tbl = xmlNewChild(parent, w_, BAD_CAST "tbl", nullptr);
    xmlNode *pr = xmlNewChild(tbl, w_, BAD_CAST "tblPr", nullptr);
    xmlNode *wd = xmlNewChild(pr, w_, BAD_CAST "tblW", nullptr);
    xmlNewNsProp(wd, w_, BAD_CAST "w", BAD_CAST "0");
    xmlNewNsProp(wd, w_, BAD_CAST "type", BAD_CAST "auto");
    xmlNode *borders = xmlNewChild(pr, w_, BAD_CAST "tblBorders", nullptr);
    for (const char *side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
      xmlNode *b = xmlNewChild(borders, w_, BAD_CAST side, nullptr);
      xmlNewNsProp(b, w_, BAD_CAST "val", BAD_CAST "single");
      xmlNewNsProp(b, w_, BAD_CAST "sz", BAD_CAST "4");
    }
    tables_.push_back(tbl);
    return tbl;
  }
  xmlNode *open_cell(int l) {
    Level &lv = levels_[l - 1];
    if (!lv.tr)
      lv.tr = xmlNewChild(lv.tbl, w_, BAD_CAST "tr", nullptr);
    if (!lv.tc)
      lv.tc = xmlNewChild(lv.tr, w_, BAD_CAST "tc", nullptr);
    return lv.tc;
  }
  xmlNode *body_;
  xmlNs *w_;
  std::vector<Level> levels_;
  std::vector<xmlNode *> tables_;
};

void field_char(xmlNode *p, xmlNs *w, const char *type) {
  xmlNode *r = xmlNewChild(p, w, BAD_CAST "r", nullptr);
  xmlNewNsProp(xmlNewChild(r, w, BAD_CAST "fldChar", nullptr), w, BAD_CAST "fldCharType",
               BAD_CAST type);
}

void instr_text(xmlNode *p, xmlNs *w, const std::u32string &code) {
  xmlNode *r = xmlNewChild(p, w, BAD_CAST "r", nullptr);
  xmlNode *t = xmlNewChild(r, w, BAD_CAST "instrText", nullptr);
  xmlNodeAddContent(t, BAD_CAST text::encode(code).c_str());
  xmlNodeSetSpacePreserve(t, 1);
}

} // namespace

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

PageGeometry page_geometry(const std::string &sect_pr) {
  PageGeometry g;
  if (sect_pr.empty())
    return g;
  auto doc = xml::parse_strict(sect_pr);
  const xmlNode *root = xmlDocGetRootElement(doc.get());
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
  twips(xml::first_child(root, W_NS, "pgSz"), "h", g.height);
  const xmlNode *mar = xml::first_child(root, W_NS, "pgMar");
  twips(mar, "top", g.top);
  twips(mar, "bottom", g.bottom);
  return g;
}

std::string write_document(const Content &c, const std::string &sect_pr) {
  auto doc = xml::new_doc();
  xmlNode *root = xmlNewDocNode(doc.get(), nullptr, BAD_CAST "document", nullptr);
  xmlDocSetRootElement(doc.get(), root);
  xmlNs *w = xmlNewNs(root, BAD_CAST W_NS, BAD_CAST "w");
  xmlNewNs(root, BAD_CAST M_NS, BAD_CAST "m");
  xmlSetNs(root, w);
  xmlNode *body = xmlNewChild(root, w, BAD_CAST "body", nullptr);
  TableNest nest(body, w);

  // Bookmark boundaries by position.
  std::multimap<long, std::pair<int, std::string>> starts, ends;
  int mark_id = 0;
  for (const auto &[name, range] : c.bookmarks) {
    starts.insert({range.first, {mark_id, name}});
    ends.insert({range.second, {mark_id, name}});
    ++mark_id;
  }
  // Paragraph content goes into a detached w:p until its mark tells where it belongs.
  xmlNode *p = nullptr;
  std::u32string run, code;
  double run_size = DEFAULT_SIZE;
  std::string run_font;
  auto flush = [&] {
    if (!run.empty())
      add_run(p, w, run, run_size, run_font);
    run.clear();
    if (!code.empty())
      instr_text(p, w, code);
    code.clear();
  };
  auto marks_at = [&](long pos) {
    for (auto [it, e] = ends.equal_range(pos); it != e; ++it) {
      flush();
      xmlNode *m = xmlNewChild(p, w, BAD_CAST "bookmarkEnd", nullptr);
      xmlNewNsProp(m, w, BAD_CAST "id", BAD_CAST std::to_string(it->second.first).c_str());
    }
    for (auto [it, e] = starts.equal_range(pos); it != e; ++it) {
      flush();
      xmlNode *m = xmlNewChild(p, w, BAD_CAST "bookmarkStart", nullptr);
      xmlNewNsProp(m, w, BAD_CAST "id", BAD_CAST std::to_string(it->second.first).c_str());
      xmlNewNsProp(m, w, BAD_CAST "name", BAD_CAST it->second.second.c_str());
    }
  };
  int last_obj = 0;
  for (size_t i = 0; i < c.items.size(); ++i) {
    const Item &it = c.items[i];
    if (!p)
      p = xmlNewNode(w, BAD_CAST "p");
    marks_at(static_cast<long>(i));
    switch (it.kind) {
    case Kind::Char:
      if (!code.empty() || (!run.empty() && (it.size != run_size || it.font != run_font)))
        flush();
      run_size = it.size;
      run_font = it.font;
      run += it.ch;
      break;
    case Kind::FldCode:
      if (!run.empty())
        flush();
      code += it.ch;
      break;
    case Kind::FldBegin:
    case Kind::FldSep:
    case Kind::FldEnd:
      flush();
      field_char(p, w,
                 it.kind == Kind::FldBegin ? "begin"
                 : it.kind == Kind::FldSep ? "separate"
                                           : "end");
      break;
    case Kind::Row:
      xmlFreeNode(p); // the end-of-row paragraph has no XML of its own
      p = nullptr;
      nest.end_row(it.depth);
      break;
    case Kind::Para:
    case Kind::Cell:
      flush();
      if (!it.ppr.empty()) {
        xmlNode *first = p->children;
        graft(doc.get(), p, it.ppr);
        if (first)
          xmlAddPrevSibling(first, xmlGetLastChild(p));
      }
      xmlAddChild(nest.container(it.depth), p);
      p = nullptr;
      if (it.kind == Kind::Cell)
        nest.end_cell(it.depth);
      break;
    case Kind::Math:
    case Kind::Pic:
    case Kind::Anchor:
      if (it.obj == last_obj)
        break;
      flush();
      last_obj = it.obj;
      if (auto o = c.objects.find(it.obj); o != c.objects.end())
        graft(doc.get(), p, o->second);
      break;
    }
    if (!is_object(it.kind))
      last_obj = 0;
  }
  if (p) {
    flush();
    xmlAddChild(body, p);
  }
  nest.finish();
  if (!sect_pr.empty())
    graft(doc.get(), body, sect_pr);
  return xml::serialize_doc(doc.get(), true);
}

} // namespace qbl::officesim::detail
