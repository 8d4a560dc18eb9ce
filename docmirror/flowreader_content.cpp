// The reader object: per-document tables, block assembly, tables, header and footer.
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "docmirror/flowreader_internal.h"
#include "foundation/userfaults.h"
#include "support/memaccount.h"
#include "support/text.h"

namespace qbl::flowreader {

using namespace detail;

namespace detail {

// An absent element, an absent or empty val and text that is no number all come back as nullopt,
// so a caller can try its next source with a single test.
static std::optional<double> number_val(const xmlNode *el) {
  if (!el)
    return std::nullopt;
  std::string v = attr_or(el, "val");
  if (v.empty())
    return std::nullopt;
  return to_float(v);
}

// Goes down one named child per step and gives up at the first missing one, so a caller can name a
// whole chain without checking each level. With no names it returns the element itself.
static xmlNode *path(const xmlNode *el, std::initializer_list<std::string_view> names) {
  const xmlNode *cur = el;
  for (auto n : names) {
    cur = child(cur, W, n);
    if (!cur)
      return nullptr;
  }
  return const_cast<xmlNode *>(cur);
}

// Sizes are stored in half points, so a val of 21 means 10.5 pt. The document defaults are asked
// first, then the default paragraph style, and 10.5 stands in when neither gives a size.
double _default_font_size(const DocxContent &c) {
  xmlNode *styles = c.pkg->part("/word/styles.xml");
  if (!styles)
    return 10.5;
  if (auto v = number_val(path(styles, {"docDefaults", "rPrDefault", "rPr", "sz"})))
    return *v / 2;
  for (xmlNode *st : xml::children(styles, W, "style")) {
    std::string def = attr_or(st, "default");
    if (attr_or(st, "type") != "paragraph" || (def != "1" && def != "true"))
      continue;
    if (auto v = number_val(path(st, {"rPr", "sz"})))
      return *v / 2;
    // The first default paragraph style settles the matter: when it has no size, no later style is
    // asked.
    return 10.5;
  }
  return 10.5;
}

// Records what a style sets itself; a size or bold that it would inherit from another style is not
// looked up here.
std::map<std::string, StyleEntry> _style_sizes(const DocxContent &c) {
  std::map<std::string, StyleEntry> out;
  xmlNode *styles = c.pkg->part("/word/styles.xml");
  if (!styles)
    return out;
  for (xmlNode *st : xml::children(styles, W, "style")) {
    std::string id = attr_or(st, "styleId");
    if (id.empty())
      continue;
    StyleEntry e;
    if (xmlNode *rpr = child(st, W, "rPr")) {
      if (auto v = number_val(child(rpr, W, "sz")))
        e.sz = *v / 2;
      if (child(rpr, W, "b"))
        e.b = true;
    }
    // A style that sets neither is left out, so _para_size_pt treats it like an unknown style and
    // stays at the default size.
    if (e.sz || e.b)
      out[id] = e;
  }
  return out;
}

// The size on the paragraph mark wins outright. Otherwise the size that covers the most characters
// in the paragraph's direct runs is taken, and a run without a size counts towards the style's
// size or the default. With a base of 10.5, four characters at sz 28 and nine characters without
// sz tally as 14 to 4 and 10.5 to 9, so the result is 10.5. `pr` may be null.
double _para_size_pt(const DocxContent &c, const xmlNode *p, const xmlNode *pr) {
  if (pr)
    if (auto v = number_val(path(pr, {"rPr", "sz"})))
      return *v / 2;
  double base = c.default_sz;
  if (xmlNode *ps = pr ? child(pr, W, "pStyle") : nullptr) {
    auto it = c.styles.find(attr_or(ps, "val"));
    if (it != c.styles.end() && it->second.sz && *it->second.sz != 0)
      base = *it->second.sz;
  }
  std::vector<std::pair<double, size_t>> tally; // in the order first seen, for ties
  std::unordered_map<double, size_t> at;        // where each size stands in it
  for (xmlNode *r : xml::children(p, W, "r")) {
    std::optional<double> size = number_val(path(r, {"rPr", "sz"}));
    size_t count = 0;
    for (xmlNode *t : xml::children(r, W, "t"))
      count += text::length(_txt(t));
    // A run without text, such as one holding a picture, must not enter the tally: if it were the
    // only run, its size would be returned for a paragraph that shows no text in it.
    if (count == 0)
      continue;
    double key = size && *size != 0 ? *size / 2 : base;
    if (auto it = at.find(key); it != at.end()) {
      tally[it->second].second += count;
    } else {
      at.emplace(key, tally.size());
      tally.emplace_back(key, count);
    }
  }
  if (tally.empty())
    return base;
  auto best = tally.begin();
  // The strict comparison keeps the size seen first when two cover equally many characters.
  for (auto it = tally.begin(); it != tally.end(); ++it)
    if (it->second > best->second)
      best = it;
  return best->first;
}

// Line pitch in points from the first section in document order whose grid type is one of the
// three accepted below; 0.0 means no grid. The file gives twentieths of a point, so a linePitch of
// 312 becomes 15.6.
double _doc_grid_pitch(const DocxContent &c) {
  xmlNode *body = c.pkg->document ? child(c.pkg->document, W, "body") : nullptr;
  if (!body)
    return 0.0;
  for (xmlNode *sect : xml::descendants(body, W, "sectPr")) {
    xmlNode *grid = child(sect, W, "docGrid");
    if (!grid)
      continue;
    std::string type = attr_or(grid, "type");
    if (type != "lines" && type != "linesAndChars" && type != "snapToChars")
      continue;
    std::string pitch = attr_or(grid, "linePitch");
    // An accepted grid without a pitch ends the search, and later sections are not consulted.
    if (pitch.empty())
      return 0.0;
    return to_float(pitch).value_or(0.0) / 20.0;
  }
  return 0.0;
}

// Two passes: the level tables are built from the abstract definitions first, then each list id is
// pointed at the one it refers to. Ids with the same definition share one table, while _num_label
// still counts each id separately because its counters are keyed by id.
std::map<std::string, std::shared_ptr<const LevelTable>> _numbering(const DocxContent &c) {
  std::map<std::string, std::shared_ptr<const LevelTable>> out;
  xmlNode *root = c.pkg->part("/word/numbering.xml");
  if (!root)
    return out;
  std::map<std::string, std::shared_ptr<const LevelTable>> abstracts;
  for (xmlNode *an : xml::children(root, W, "abstractNum")) {
    auto id = attr(an, "abstractNumId");
    auto table = std::make_shared<LevelTable>();
    for (xmlNode *lvl : xml::children(an, W, "lvl")) {
      std::string il = attr_or(lvl, "ilvl");
      int64_t index = 0;
      if (!il.empty()) {
        auto v = to_int(il);
        // A level whose index cannot be read is dropped, whereas a level with no index at all is
        // taken as level 0.
        if (!v)
          continue;
        index = *v;
      }
      LevelSpec spec;
      auto field = [&](std::string_view name, std::string &dst) {
        // Only a non-empty value replaces the default that LevelSpec already holds, so a level
        // with no numFmt stays "decimal".
        std::string v = attr_or(child(lvl, W, name), "val");
        if (!v.empty())
          dst = v;
      };
      field("numFmt", spec.numFmt);
      field("lvlText", spec.lvlText);
      field("suff", spec.suff);
      std::string start = attr_or(child(lvl, W, "start"), "val");
      if (!start.empty())
        spec.start = to_int(start).value_or(1);
      (*table)[index] = spec;
    }
    if (id)
      abstracts[*id] = table;
  }
  for (xmlNode *num : xml::children(root, W, "num")) {
    auto id = attr(num, "numId");
    auto ref = attr(child(num, W, "abstractNumId"), "val");
    if (!id || !ref)
      continue;
    // An id that refers to an unknown definition gets no entry, and _num_label then returns an
    // empty label for it.
    auto it = abstracts.find(*ref);
    if (it != abstracts.end())
      out[*id] = it->second;
  }
  return out;
}

std::string _fmt_number(int64_t n, std::string_view fmt) {
  static const char *CN[] = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  if (fmt == "chineseCounting" || fmt == "chineseCountingThousand" || fmt == "ideographDigital") {
    // Numerals are built for 1 to 99 only; anything else is written in plain digits.
    if (n <= 0 || n >= 100)
      return std::to_string(n);
    if (n < 10)
      return CN[n];
    // The tens digit is written only from 20 on: 15 becomes 十五, 20 becomes 二十 and 23 becomes 二十三.
    std::string out = n >= 20 ? CN[n / 10] : "";
    out += "十";
    if (n % 10)
      out += CN[n % 10];
    return out;
  }
  if (fmt == "lowerLetter" || fmt == "upperLetter") {
    // The second modulo keeps the offset within 0 to 25 even when n is zero or negative, where %
    // alone gives a negative remainder: n = 0 gives -1, then 25, the letter z.
    int64_t m = ((n - 1) % 26 + 26) % 26;
    return std::string(1, static_cast<char>((fmt == "lowerLetter" ? 'a' : 'A') + m));
  }
  if (fmt == "lowerRoman" || fmt == "upperRoman") {
    // Ordered from the largest value down with the subtractive pairs in between, which lets the
    // loop below simply take the largest value that still fits: 1994 is taken as m, cm, xc, iv.
    static const std::pair<int, const char *> ROMAN[] = {
        {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
        {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
    std::string out;
    // Huge values would make a huge label; each thousand is one letter, so cap the run.
    if (n > 1000000)
      return std::to_string(n);
    for (auto [value, letters] : ROMAN)
      while (n >= value)
        out += letters, n -= value;
    if (fmt == "upperRoman")
      for (auto &ch : out)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return out;
  }
  return std::to_string(n);
}

// Levels count from 0 but placeholders from 1, so level 0 is written "%1".
static std::string placeholder(int64_t level) { return "%" + std::to_string(level + 1); }

// In one pass: a level text of many placeholders is no search and move per placeholder.
static void replace_all(std::string &s, const std::string &from, const std::string &to) {
  s = text::replace_all(s, from, to);
}

// Advances the counter of this list and level and returns the finished label, so it must be called
// once per numbered paragraph, in document order. With lvlText "%1.%2", level 0 standing at 2 and
// level 1 used for the first time with start 1, "%2" becomes 1 and "%1" becomes 2, giving "2.1"
// and a tab. Bullets, "none", list id 0 and unknown lists return an empty string and leave the
// counters alone.
std::string _num_label(const DocxContent &c, const std::optional<std::string> &num_id, int64_t ilvl,
                       std::map<std::pair<std::string, int64_t>, int64_t> &counters) {
  if (!num_id || num_id->empty() || *num_id == "0")
    return "";
  auto it = c.numbering.find(*num_id);
  if (it == c.numbering.end() || it->second->empty())
    return "";
  const LevelTable &levels = *it->second;
  auto lv = levels.find(ilvl);
  // A level the list does not define borrows the format of level 0, but its counter is still kept
  // under its own level.
  if (lv == levels.end())
    lv = levels.find(0);
  if (lv == levels.end())
    return "";
  const LevelSpec &spec = lv->second;
  if (spec.numFmt == "bullet" || spec.numFmt == "none")
    return "";
  auto key = std::make_pair(*num_id, ilvl);
  auto stored = counters.find(key);
  // The first use takes the start value itself; each later use adds one to the stored value.
  int64_t value = stored == counters.end() ? spec.start : stored->second + 1;
  counters[key] = value;
  std::string label = spec.lvlText;
  // Deeper placeholders never match the shallower ones: "%1" is a prefix of "%10", so the
  // levels are replaced from the deepest down.
  replace_all(label, placeholder(ilvl), _fmt_number(value, spec.numFmt));
  // The level comes from the document, so the cap bounds this loop however large the number is:
  // level 2 visits 1 and 0, level 5000 starts at 999.
  for (int64_t d = std::min<int64_t>(ilvl, 1000) - 1; d >= 0; --d) {
    auto cv = counters.find({*num_id, d});
    if (cv == counters.end())
      continue;
    auto ld = levels.find(d);
    replace_all(label, placeholder(d),
                _fmt_number(cv->second, ld == levels.end() ? "decimal" : ld->second.numFmt));
  }
  // Any value other than "space" and "nothing" ends the label with a tab.
  std::string suffix = spec.suff == "space" ? " " : spec.suff == "nothing" ? "" : "\t";
  return label + suffix;
}

// These elements only enclose blocks, rows or cells and have no place in the flow model, so
// _iter_blocks steps through them to what they hold.
bool _is_block_wrapper(std::string_view local) {
  return local == "sdt" || local == "sdtContent" || local == "customXml";
}

bool _names_contents(const xmlNode *sdt_pr) {
  const xmlNode *gallery = child(child(sdt_pr, W, "docPartObj"), W, "docPartGallery");
  return gallery && attr_or(gallery, "val") == "Table of Contents";
}

namespace {
// After leading blanks the code must begin with TOC in any letter case, followed by its end, a
// space or a backslash. That third condition keeps out longer field names that merely start with
// the same letters.
bool is_toc_code(std::string_view code) {
  const size_t at = code.find_first_not_of(" \t");
  if (at == std::string_view::npos || code.size() - at < 3 ||
      text::ascii_lower(code.substr(at, 3)) != "toc")
    return false;
  return code.size() - at == 3 || code[at + 3] == ' ' || code[at + 3] == '\\';
}
// Fields are nested this deep at most; marks beyond it are not followed.
constexpr size_t MAX_OPEN_FIELDS = 256;
} // namespace

// Looks at every open field and not just the innermost, so a page reference nested in an entry of
// the contents still counts as inside it.
bool FieldContents::in_toc() const {
  return std::any_of(open_.begin(), open_.end(), [](const Open &o) { return is_toc_code(o.code); });
}

// Meant to be asked after the last block: whatever contents field is still open then never ended.
// The result holds the ordinals of their begin marks, which a second reader uses to close those
// fields early.
std::set<size_t> FieldContents::unended_contents() const {
  std::set<size_t> out;
  for (const Open &o : open_)
    if (is_toc_code(o.code))
      out.insert(o.begin);
  return out;
}

// Returns the contents a block belongs to as a negative number, or 0 for none; negative keeps it
// apart from the positive numbers that `blocks` gives to content controls. Open fields carry over
// from one call to the next, so each block must be passed once and in document order. A field that
// begins in the third block and ends in the seventh gives -1 to all five, and a later one gives
// -2.
int FieldContents::of(const xmlNode *block) {
  bool in = in_toc();
  // the block's elements in document order, with an explicit stack
  std::vector<const xmlNode *> stack;
  // Children are pushed last to first, so that they are popped in document order; begin, separate
  // and end marks make sense only in that order.
  for (const xmlNode *c = block ? block->last : nullptr; c; c = c->prev)
    stack.push_back(c);
  while (!stack.empty()) {
    const xmlNode *n = stack.back();
    stack.pop_back();
    if (n->type != XML_ELEMENT_NODE)
      continue;
    if (xml::is(n, W, "fldChar")) {
      const std::string kind = attr_or(n, "fldCharType");
      if (kind == "begin") {
        // Counted even when the field is too deep to be stored, so a begin mark has the same
        // ordinal in a second reading of the same blocks.
        const size_t ordinal = begins_++;
        if (open_.size() < MAX_OPEN_FIELDS)
          open_.push_back({"", true, ordinal});
      } else if (kind == "separate" && !open_.empty()) {
        // From here on the field shows its result, so instruction text no longer adds to its code.
        open_.back().in_code = false;
      } else if (kind == "end" && !open_.empty()) {
        in = in || in_toc();
        // Membership was tested just before this pop, because the block that holds the end mark
        // still belongs to the contents.
        open_.pop_back();
      }
      continue;
    }
    if (xml::is(n, W, "instrText")) {
      // A code may be split over several runs, so the pieces are joined. Once 64 bytes are held
      // nothing more is added, as only the field's name is needed.
      if (!open_.empty() && open_.back().in_code && open_.back().code.size() < 64)
        open_.back().code += _txt(n);
      in = in || in_toc();
      continue;
    }
    if (xml::is(n, W, "del") || xml::is(n, W, "moveFrom"))
      continue; // deleted text holds no marks that count
    for (const xmlNode *c = n->last; c; c = c->prev)
      stack.push_back(c);
  }
  in = in || in_toc();
  // a field that never ends ends in the block it begins in
  std::erase_if(open_, [&](const Open &o) { return unended_.count(o.begin) > 0; });
  // A new number is used only when the previous block did not leave a contents field open, which
  // gives all blocks of one table of contents the same number.
  if (in && !was_in_)
    ++count_;
  // Remembers whether a contents field is still open after this block, not whether the block was
  // in one, so a contents that starts in the very next block gets its own number.
  was_in_ = in && in_toc();
  return in ? -count_ : 0;
}

// Appends the container's children in document order, with each wrapper replaced by what it holds,
// at any depth. Names are not filtered here; callers pick out "p", "tbl", "tr" or "tc" themselves.
void _iter_blocks(const xmlNode *container,
                  std::vector<std::pair<std::string_view, xmlNode *>> &out) {
  if (!container)
    return;
  // Wrappers are entered with an explicit stack of resume points, so nesting costs no stack.
  std::vector<const xmlNode *> resume;
  const xmlNode *ch = container->children;
  while (ch || !resume.empty()) {
    if (!ch) {
      // The resume point may itself be null when the wrapper was the last child; the loop then
      // comes round again and takes the next one out.
      ch = resume.back();
      resume.pop_back();
      continue;
    }
    std::string_view name = _local(ch);
    const xmlNode *next = ch->next;
    if (_is_block_wrapper(name)) {
      resume.push_back(next);
      ch = ch->children;
      continue;
    }
    if (!name.empty())
      out.emplace_back(name, const_cast<xmlNode *>(ch));
    ch = next;
  }
}

static std::vector<std::pair<std::string_view, xmlNode *>> iter_blocks(const xmlNode *n) {
  std::vector<std::pair<std::string_view, xmlNode *>> out;
  _iter_blocks(n, out);
  return out;
}

// Returns nullopt when the node is missing or names no side, so that "nothing said" stays distinct
// from borders that are switched off.
std::optional<BorderSet> _borders(const xmlNode *node) {
  if (!node)
    return std::nullopt;
  BorderSet set;
  for (std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    xmlNode *el = child(node, W, side);
    if (!el)
      continue;
    std::string val = lower(attr_or(el, "val"));
    if (val.empty())
      val = "single";
    BorderLine line;
    if (val == "nil" || val == "none") {
      // A side that is switched off is still recorded, with zero width and no colour, so it can be
      // told from a side that was never mentioned.
      line.w = 0.0;
    } else {
      std::string sz = attr_or(el, "sz");
      // Widths are in eighths of a point: sz 12 gives 1.5. A missing and an unreadable size both
      // end at 0.5, the latter as 4 / 8.
      line.w = sz.empty() ? 0.5 : to_float(sz).value_or(4.0) / 8.0;
      std::string col = lower(attr_or(el, "color"));
      if (col.empty())
        col = "auto";
      line.c = col == "auto" ? "000000" : col;
    }
    set.emplace_back(std::string(side), line);
  }
  if (set.empty())
    return std::nullopt;
  return set;
}

// Reads the settings of the table as a whole; the rows are added by Assembly::table_block.
TableBlock _table_props(const DocxContent &c, const xmlNode *node) {
  TableBlock t;
  xmlNode *tblPr = child(node, W, "tblPr");
  std::string side;
  if (xmlNode *tp = child(tblPr, W, "tblpPr")) {
    std::string spec = lower(attr_or(tp, "tblpXSpec"));
    if (spec == "left" || spec == "right") {
      side = spec;
    } else {
      std::string xs = attr_or(tp, "tblpX");
      auto x = xs.empty() ? std::optional<double>(0.0) : to_float(xs);
      // Without a named side the horizontal offset decides, in twentieths of a point: 4000 is 200
      // pt and goes right, 2000 is 100 pt and goes left. A missing offset counts as 0 and goes
      // left, an unreadable one goes right.
      side = !x || *x / 20 > 160 ? "right" : "left";
    }
  }
  if (xmlNode *grid = child(node, W, "tblGrid"))
    for (xmlNode *gc : xml::children(grid, W, "gridCol")) {
      std::string w = attr_or(gc, "w");
      // A column without a usable width is kept as 0.0, so that the columns after it keep their
      // positions.
      t.cols.push_back(w.empty() ? 0.0 : to_float(w).value_or(0.0) / 20.0);
    }
  // The left margin alone sets cell_mar, in twentieths of a point: 108 gives the usual 5.4.
  if (xmlNode *left = path(tblPr, {"tblCellMar", "left"})) {
    std::string w = attr_or(left, "w");
    if (w.empty())
      t.cell_mar = 5.4;
    else if (auto v = to_float(w))
      t.cell_mar = *v / 20.0;
    else {
      t.cell_mar = 5.4;
      log_line(c, LogLevel::Debug, "tblCellMar 不是数字，用默认值", nullptr);
    }
  }
  t.border = _borders(child(tblPr, W, "tblBorders"));
  if (!side.empty())
    t.float_ = side;
  return t;
}

TableCell _cell_props(const DocxContent &c, const xmlNode *tc) {
  TableCell cell;
  xmlNode *pr = child(tc, W, "tcPr");
  if (!pr)
    return cell;
  if (xmlNode *gs = child(pr, W, "gridSpan")) {
    std::string v = attr_or(gs, "val");
    if (!v.empty()) {
      auto n = to_int(v);
      // The range is checked before narrowing to int; a value outside it leaves the span at 1,
      // like text that is no number.
      if (n && *n >= INT32_MIN && *n <= INT32_MAX)
        cell.span = static_cast<int>(*n);
      else
        log_line(c, LogLevel::Debug, "gridSpan 不是数字，按 1 列", nullptr);
    }
  }
  if (xmlNode *shd = child(pr, W, "shd")) {
    std::string fill = lower(attr_or(shd, "fill"));
    // White and automatic fills are treated as no background at all.
    if (!fill.empty() && fill != "auto" && fill != "ffffff")
      cell.bg = fill;
  }
  if (xmlNode *va = child(pr, W, "vAlign")) {
    std::string v = attr_or(va, "val");
    if (!v.empty())
      cell.va = v;
  }
  if (auto bd = _borders(child(pr, W, "tcBorders")))
    cell.bd = *bd;
  if (xmlNode *vm = child(pr, W, "vMerge")) {
    std::string v = attr_or(vm, "val");
    // The element without a value means that the cell continues the one above, which must not be
    // confused with a cell that has no vMerge and leaves `vm` unset.
    cell.vm = v.empty() ? "continue" : v;
  }
  return cell;
}

} // namespace detail

// `package` must not be null, since the tables are read from it at once. current_rels points into
// the package that `pkg` owns, so it holds only as long as that package is not replaced.
DocxContent::DocxContent(std::unique_ptr<Package> package, EqToTex eq, Services svc)
    : pkg(std::move(package)), eqtotex(std::move(eq)), services(std::move(svc)) {
  current_rels = &pkg->rels;
  default_sz = _default_font_size(*this);
  styles = _style_sizes(*this);
  numbering = _numbering(*this);
  grid_pitch = _doc_grid_pitch(*this);
  page_pt = page_text_width_pt(*pkg);
  page_left_pt = page_left_margin_pt(*pkg);
}

namespace {

// State of one `blocks` pass: the paragraph counters and the running list numbers.
struct Assembly {
  // `p` numbers paragraphs alone, while `com` also counts one for each table row. After one plain
  // paragraph, a row of two cells with a paragraph each gives them pi 2 and 3 and ci 2 and 3; the
  // row itself takes 4, and the next paragraph has pi 4 and ci 5. The list counters live as long
  // as this object, so numbering runs on through tables.
  DocxContent &c;
  int p = 0;
  int com = 0;
  std::map<std::pair<std::string, int64_t>, int64_t> num_counters;

  // Depth is 0 in the body, 1 in a cell of an outer table and more in nested ones; `nest` is set
  // only for the nested ones.
  ParagraphBlock para_block(const xmlNode *el, int depth = 0) {
    ++p;
    ++com;
    ParagraphBlock blk = _paragraph(c, el);
    blk.t = "para";
    blk.pi = p;
    blk.ci = com;
    if (depth > 1)
      blk.nest = depth;
    if (auto num = std::move(blk._num)) {
      blk._num.reset();
      // Called even where no label results, because this call is also what moves the list's
      // counter on.
      std::string label = _num_label(c, num->first, num->second, num_counters);
      if (!label.empty()) {
        InlineItem item;
        item.t = "text";
        item.s = label;
        item.auto_ = true;
        // The label takes bold, italic, size and colour from the first text item so that it
        // matches the words after it; other formatting such as underline is not carried over.
        for (const auto &it : blk.items)
          if (it.t == "text") {
            item.props.b = it.props.b;
            item.props.i = it.props.i;
            item.props.sz = it.props.sz;
            item.props.c = it.props.c;
            break;
          }
        std::vector<InlineItem> items;
        items.reserve(blk.items.size() + 1);
        items.push_back(std::move(item));
        std::move(blk.items.begin(), blk.items.end(), std::back_inserter(items));
        blk.items = std::move(items);
      }
    }
    return blk;
  }

  // `depth` is the nesting level of this table, 1 for one that stands in the body, and is handed
  // to its cells. Rows and cells are found through iter_blocks, so those inside content controls
  // are included.
  TableBlock table_block(const xmlNode *node, int depth = 1) {
    TableBlock t = _table_props(c, node);
    for (auto [name, tr] : iter_blocks(node)) {
      if (name != "tr")
        continue;
      TableRow row;
      for (auto [cname, tc] : iter_blocks(tr)) {
        if (cname != "tc")
          continue;
        TableCell cell = _cell_props(c, tc);
        cell.paras = cell_content(tc, depth);
        row.cells.push_back(std::move(cell));
      }
      if (xmlNode *th = child(child(tr, W, "trPr"), W, "trHeight")) {
        std::string v = attr_or(th, "val");
        if (!v.empty()) {
          if (auto h = to_float(v)) {
            // Heights are in twentieths of a point. The rule is stored only together with a
            // height, and one that is not given means "atLeast".
            row.h = *h / 20.0;
            std::string rule = attr_or(th, "hRule");
            row.hrule = rule.empty() ? "atLeast" : rule;
          } else {
            log_line(c, LogLevel::Debug, "trHeight 不是数字，忽略", nullptr);
          }
        }
      }
      t.rows.push_back(std::move(row));
      // Comes after the cells have been read, so the row's own number follows those of its
      // paragraphs.
      ++com;
    }
    return t;
  }

  // A cell holds paragraphs only, so an inner table is flattened: its paragraphs join the outer
  // cell in reading order, its grid and borders are dropped, and `nest` on each paragraph records
  // how deep it stood.
  std::vector<ParagraphBlock> cell_content(const xmlNode *tc, int depth) {
    std::vector<ParagraphBlock> out;
    for (auto [name, el] : iter_blocks(tc)) {
      if (name == "p") {
        out.push_back(para_block(el, depth));
      } else if (name == "tbl") {
        // Bounds the recursion between this method and table_block. Paragraphs and rows of a
        // skipped table take no numbers.
        if (depth >= MAX_DEPTH) {
          log_line(c, LogLevel::Debug, "表格嵌套过深，跳过内层表格", nullptr);
          continue;
        }
        TableBlock inner = table_block(el, depth + 1);
        for (auto &row : inner.rows)
          for (auto &cell : row.cells)
            for (auto &para : cell.paras)
              out.push_back(std::move(para));
      }
    }
    return out;
  }
};

} // namespace

// Takes one of two routes: a package that holds its body is walked as a tree, one without it is
// streamed from `xml`. Both number the contents while reading, and if a contents field turns out
// never to end, both go over the blocks again only to correct `contents`. Joining of blocks comes
// last.
std::vector<Block> DocxContent::blocks(std::string_view xml) {
  std::vector<Block> out;
  xmlNode *body = pkg->document ? child(pkg->document, W, "body") : nullptr;
  if (!body)
    return out;
  current_rels = &pkg->rels;
  Assembly as{*this, 0, 0, {}};
  // Each block is charged to the job the thread works for as it is made.
  memaccount::Job *job = memaccount::Scope::current();
  auto add = [&](std::string_view name, const xmlNode *el, int contents) {
    if (name == "p") {
      ParagraphBlock blk = as.para_block(el, 0);
      blk.contents = contents;
      out.emplace_back(std::move(blk));
    } else if (name == "tbl") {
      // A table gets no contents number, and the second passes below skip tables for the same
      // reason.
      out.emplace_back(as.table_block(el, 1));
    } else {
      return;
    }
    if (job)
      job->reserve(_block_bytes(out.back()) - sizeof(Block));
  };
  if (pkg->body_part < 0) {
    // the tables of contents, numbered as met: the outermost content control that is one
    std::map<const xmlNode *, int> numbers;
    auto contents_of = [&](FieldContents &fields, const xmlNode *el) {
      // Asked for every block, even one inside a contents control, because the field state has to
      // see all marks to stay right for later blocks.
      const int in_field = fields.of(el);
      const xmlNode *found = nullptr;
      // Walks all the way up to the body and keeps overwriting `found`, which leaves the outermost
      // matching control.
      for (const xmlNode *a = el->parent; a && a != body; a = a->parent)
        if (xml::is(a, W, "sdt") && _names_contents(child(a, W, "sdtPr")))
          found = a;
      if (!found)
        return in_field;
      // A control met before keeps its number, as emplace does not replace an entry; a new one
      // gets the next number, from 1 up.
      return numbers.emplace(found, static_cast<int>(numbers.size()) + 1).first->second;
    };
    FieldContents fields;
    const auto blocks = iter_blocks(body);
    for (auto [name, el] : blocks)
      add(name, el, contents_of(fields, el));
    if (auto unended = fields.unended_contents(); !unended.empty()) {
      // A TOC field that never ends holds its own paragraph only: read again knowing that.
      FieldContents again(std::move(unended));
      numbers.clear();
      size_t k = 0;
      for (auto [name, el] : blocks) {
        const int contents = contents_of(again, el);
        if (name == "p")
          std::get<ParagraphBlock>(out[k]).contents = contents;
        // Only paragraphs and tables were added to `out`, so the index moves on for these two
        // alone and stays in step with the blocks.
        k += name == "p" || name == "tbl";
      }
    }
  } else {
    if (xml.empty())
      throw std::logic_error("the body of this package is read from its text");
    // The slots are charged in one sum before the vector allocates them, so a document over its
    // share is refused before that memory is taken. This is why `add` leaves sizeof(Block) out of
    // its own charge.
    if (job)
      job->reserve(pkg->body_blocks * sizeof(Block));
    out.reserve(pkg->body_blocks);
    FieldContents fields;
    _stream_body(*pkg, xml, add, fields);
    if (auto unended = fields.unended_contents(); !unended.empty()) {
      FieldContents again(std::move(unended));
      size_t k = 0;
      // This second reading only sets numbers. It does not go through `add`, so paragraph and list
      // counters are not advanced twice.
      _stream_body(
          *pkg, xml,
          [&](std::string_view name, xmlNode *, int contents) {
            if (name == "p")
              std::get<ParagraphBlock>(out[k]).contents = contents;
            k += name == "p" || name == "tbl";
          },
          again);
    }
  }
  if (out.empty()) {
    // A body with no paragraph (only its section properties, or what no reader knows) is one
    // empty paragraph to the writer, as to other programs: the tablet gets it to tap.
    std::unique_ptr<xmlNode, void (*)(xmlNode *)> empty(
        xmlNewDocNode(body->doc, body->ns, BAD_CAST "p", nullptr), xmlFreeNode);
    if (!empty)
      throw std::bad_alloc();
    // The node was never linked into the tree, so the guard frees it once it is read. It borrows
    // the body's namespace and is counted like any other paragraph, as number 1.
    add("p", empty.get(), 0);
  }
  com_paragraphs = as.com;
  // The joining steps must stay after the contents passes, which find their paragraphs by position
  // in `out`.
  _merge_float_only_paras(*this, out);
  _merge_side_by_side(*this, out);
  _absorb_blank_under_floats(*this, out);
  return out;
}

// Turns a relationship target into a part name: "/word/header1.xml" stays as it is, while
// "header1.xml" and "../header1.xml" both become "/word/header1.xml".
static std::string hf_part_name(std::string_view target) {
  if (!target.empty() && target.front() == '/')
    return std::string(target);
  size_t i = 0;
  while (i < target.size() && (target[i] == '.' || target[i] == '/'))
    ++i;
  return "/word/" + std::string(target.substr(i));
}

namespace detail {

// Finds the part through the last section's reference of type "default" or of no type; references
// for first or even pages are passed over. Any missing link on the way, from section to
// relationship, gives nullopt.
std::optional<std::string> _header_footer_part(const Package &pkg, std::string_view ref_name) {
  xmlNode *body = pkg.document ? child(pkg.document, W, "body") : nullptr;
  if (!body)
    return std::nullopt;
  auto sects = xml::descendants(body, W, "sectPr");
  if (sects.empty())
    return std::nullopt;
  xmlNode *ref = nullptr;
  for (xmlNode *r : xml::children(sects.back(), W, ref_name)) {
    std::string type = attr_or(r, "type");
    if (type.empty() || type == "default") {
      ref = r;
      break;
    }
  }
  if (!ref)
    return std::nullopt;
  std::string rid = attr_or(ref, "id", R);
  if (rid.empty())
    return std::nullopt;
  auto it = pkg.rels.find(rid);
  if (it == pkg.rels.end() || it->second.empty())
    return std::nullopt;
  return hf_part_name(it->second);
}

} // namespace detail

HeaderFooter DocxContent::header_footer() {
  HeaderFooter out;
  auto read = [&](std::string_view ref_name) -> std::optional<std::vector<ParagraphBlock>> {
    std::optional<std::string> part_name = _header_footer_part(*pkg, ref_name);
    if (!part_name)
      return std::nullopt;
    const std::string &name = *part_name;
    xmlNode *root = pkg->part(name);
    if (!root)
      return std::nullopt;
    // Pictures of a header or footer are named by that part's own relationships; ids it
    // does not hold fall back to the main document's.
    std::map<std::string, std::string> rels = part_rels(*pkg, name);
    for (const auto &kv : pkg->rels)
      rels.emplace(kv.first, kv.second);
    // `rels` is local to this call, so current_rels has to be pointed back at the package's own
    // map before the lambda returns.
    current_rels = &rels;
    std::vector<ParagraphBlock> kept;
    for (xmlNode *p : xml::children(root, W, "p")) {
      ParagraphBlock blk = _paragraph(*this, p);
      blk.t = "para";
      // -1 marks a paragraph outside the body's count. The list reference is dropped as well, so
      // these paragraphs get no label and leave the body's numbering untouched.
      blk.pi = -1;
      blk._num.reset();
      // A paragraph is kept if it has a picture, an equation or text that is not just white space.
      // If none is kept, the result is the same as having no header or footer.
      bool keep = std::any_of(blk.items.begin(), blk.items.end(), [](const InlineItem &i) {
        return i.t != "text" || !text::strip(i.s).empty();
      });
      if (keep)
        kept.push_back(std::move(blk));
    }
    current_rels = &pkg->rels;
    if (kept.empty())
      return std::nullopt;
    return kept;
  };
  out.header = read("headerReference");
  out.footer = read("footerReference");
  return out;
}

// Runs the whole read in order: package, reader, blocks, page figures. A failure to stay within
// the memory share, at whichever step, ends in the one handler below.
ParseResult parse(std::string_view xml, EqToTex eqtotex, Services services) {
  // What the read makes (the package's trees, the pull reader's, the blocks) is charged to the
  // thread's job, or to one of its own: past the share the document is too large to show.
  memaccount::Job own;
  memaccount::Job &job = memaccount::Scope::current() ? *memaccount::Scope::current() : own;
  memaccount::Scope scope(job);
  ParseResult r;
  try {
    xml::Charged charge(job);
    // A document that is not well-formed is read as one tree, in recovering mode if need be.
    std::unique_ptr<Package> pkg = Package::without_body(xml, services);
    if (!pkg)
      pkg = std::make_unique<Package>(xml, services);
    r.content =
        std::make_unique<DocxContent>(std::move(pkg), std::move(eqtotex), std::move(services));
    // Must be the same text the package was made from, since a package without its body has its
    // blocks read out of it only now.
    r.blocks = r.content->blocks(xml);
    charge.settle();
  } catch (const memaccount::OverShareError &) {
    // Control must not come back from this call: r.content may still be empty, and the lines after
    // the handler read through it.
    too_large();
  }
  r.text_width = page_text_width_pt(*r.content->pkg);
  r.default_sz = r.content->default_sz;
  r.text_height = page_text_height_pt(*r.content->pkg);
  return r;
}

} // namespace qbl::flowreader
