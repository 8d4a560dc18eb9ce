// The flow content model as JSON, keys in the order the tablet page expects.
#include "docmirror/flowreader.h"

#include <stdexcept>

namespace qbl::flowreader {

// Writes the flow model as JSON, one overload for each kind of value, and estimates the memory a
// block holds. A list of blocks goes down block by block: std::visit picks the paragraph or the
// table overload, and these call the overloads for items, bands, borders and cell paragraphs.
// Flags at their default and many unset values leave their key out, while a few are written as
// null or 0. Keys are inserted in the order they should appear, so moving an assignment changes
// the output. The byte count at the end follows the same nesting but measures allocated room
// instead of content.
constexpr std::string_view TAGS[] = {"text", "math", "img", "para"};

// Keeps only the position in TAGS, in one byte: "math" is stored as 1 and the conversion operator
// reads slot 1 back. A name outside the table throws, so a finished Tag always has a valid slot.
Tag::Tag(std::string_view name) {
  for (size_t k = 0; k < std::size(TAGS); ++k)
    if (TAGS[k] == name) {
      index_ = static_cast<std::uint8_t>(k);
      return;
    }
  throw std::invalid_argument("not a kind of the flow model: " + std::string(name));
}

Tag::operator std::string_view() const { return TAGS[index_]; }

// va_last takes no part: put_props uses it to place the va key, not to choose its value.
bool RunProps::operator==(const RunProps &o) const {
  return b == o.b && i == o.i && u == o.u && st == o.st && sz == o.sz && c == o.c && va == o.va &&
         hl == o.hl && ea == o.ea;
}

// Null for an unknown key; otherwise the result points at the stored entry itself, not at a copy.
const ImageEntry *ImageMap::find(std::string_view key) const {
  auto it = index_.find(std::string(key));
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// The first entry under a key wins and a later one is dropped. The size is read before the append,
// so it is the index of the new slot.
void ImageMap::add(const ImageKey &key, ImageEntry entry) {
  if (index_.count(key))
    return;
  index_[key] = entries_.size();
  entries_.emplace_back(key, std::move(entry));
}

// Tests sz, c and hl for presence, not value, so a size of 0 would still be written. The key va
// has two possible places, after c or at the very end; the two conditions exclude each other, so
// it is written at most once.
static void put_props(Json &j, const RunProps &p) {
  if (p.b)
    j["b"] = true;
  if (p.i)
    j["i"] = true;
  if (p.u)
    j["u"] = true;
  if (p.st)
    j["st"] = true;
  if (p.sz)
    j["sz"] = *p.sz;
  if (p.c)
    j["c"] = *p.c;
  if (p.va && !p.va_last)
    j["va"] = *p.va;
  if (p.hl)
    j["hl"] = *p.hl;
  if (p.ea)
    j["ea"] = true;
  if (p.va && p.va_last)
    j["va"] = *p.va;
}

Json to_json(const RunProps &p) {
  Json j = Json::object();
  put_props(j, p);
  return j;
}

static Json opt_num(const std::optional<double> &v) { return v ? Json(*v) : Json(nullptr); }

// Any tag other than text and math is written as a picture. Run properties lie flat beside "t" and
// "s", not in an object of their own.
Json to_json(const InlineItem &item) {
  Json j = Json::object();
  j["t"] = std::string(std::string_view(item.t));
  if (item.t == "text") {
    j["s"] = item.s;
    if (item.auto_)
      j["auto"] = true;
    put_props(j, item.props);
  } else if (item.t == "math") {
    j["latex"] = item.latex;
    if (item.error)
      j["error"] = *item.error;
    if (item.text)
      j["text"] = *item.text;
  } else {
    j["key"] = item.key;
    j["w"] = item.w;
    j["h"] = item.h;
    if (item.flt) {
      j["float"] = item.flt->float_;
      // An unset fx becomes null, which keeps it distinct from a position of 0.
      j["fx"] = opt_num(item.flt->fx);
      j["fy"] = item.flt->fy;
      j["dl"] = item.flt->dl;
      j["dr"] = item.flt->dr;
      j["db"] = item.flt->db;
    }
  }
  return j;
}

Json to_json(const FloatBand &band) {
  Json pics = Json::array();
  for (const auto &p : band.items) {
    Json q = Json::object();
    q["key"] = p.key;
    q["w"] = p.w;
    q["h"] = p.h;
    q["x"] = opt_num(p.x);
    pics.push_back(std::move(q));
  }
  Json j = Json::object();
  // Both branches write the same seven keys; a merged band differs only in having "items" first
  // instead of last.
  if (band.merged) {
    j["items"] = std::move(pics);
    j["x"] = band.x;
    j["w"] = band.w;
    j["y"] = band.y;
    j["h"] = band.h;
    j["side"] = band.side;
    j["db"] = band.db;
  } else {
    j["y"] = band.y;
    j["x"] = band.x;
    j["w"] = band.w;
    j["h"] = band.h;
    j["side"] = band.side;
    j["db"] = band.db;
    j["items"] = std::move(pics);
  }
  return j;
}

Json to_json(const ParagraphBlock &p) {
  Json j = Json::object();
  j["align"] = p.align;
  j["heading"] = p.heading;
  j["style"] = p.style;
  // An unset indent is written as the integer 0, not as null.
  j["indent"] = p.indent ? Json(*p.indent) : Json(0);
  j["ind_left"] = p.ind_left;
  j["ind_right"] = p.ind_right;
  j["ind_first"] = p.ind_first;
  j["sp_before"] = p.sp_before;
  j["sp_after"] = p.sp_after;
  j["line_pt"] = p.line_pt;
  j["list"] = p.list;
  Json items = Json::array();
  for (const auto &it : p.items)
    items.push_back(to_json(it));
  j["items"] = std::move(items);
  if (p.sz)
    j["sz"] = *p.sz;
  if (p.line_exact)
    j["line_exact"] = *p.line_exact;
  if (p.bold)
    j["bold"] = true;
  // Written only when off, so a missing key means that automatic spacing is on.
  if (!p.auto_space)
    j["auto_space"] = false;
  if (p.bands) {
    Json bands = Json::array();
    for (const auto &b : *p.bands)
      bands.push_back(to_json(b));
    j["bands"] = std::move(bands);
  }
  j["t"] = std::string(std::string_view(p.t));
  j["pi"] = p.pi;
  if (p.ci)
    j["ci"] = *p.ci;
  if (p.nest)
    j["nest"] = *p.nest;
  if (p.absorbed)
    j["absorbed"] = true;
  return j;
}

// Each side's name becomes a key holding the width, with the colour added only when the line has
// one.
Json to_json(const BorderSet &set) {
  Json j = Json::object();
  for (const auto &[side, line] : set) {
    Json l = Json::object();
    l["w"] = line.w;
    if (line.c)
      l["c"] = *line.c;
    j[side] = std::move(l);
  }
  return j;
}

Json to_json(const TableBlock &t) {
  Json j = Json::object();
  j["t"] = t.t;
  Json rows = Json::array();
  for (const auto &r : t.rows) {
    Json row = Json::object();
    Json cells = Json::array();
    for (const auto &c : r.cells) {
      Json cell = Json::object();
      cell["span"] = c.span;
      if (c.bg)
        cell["bg"] = *c.bg;
      if (c.va)
        cell["va"] = *c.va;
      if (c.bd)
        cell["bd"] = to_json(*c.bd);
      if (c.vm)
        cell["vm"] = *c.vm;
      Json paras = Json::array();
      for (const auto &p : c.paras)
        paras.push_back(to_json(p));
      cell["paras"] = std::move(paras);
      cells.push_back(std::move(cell));
    }
    row["cells"] = std::move(cells);
    // The height rule is written only together with a height, and is "atLeast" when the row names
    // none.
    if (r.h) {
      row["h"] = *r.h;
      row["hrule"] = r.hrule.value_or("atLeast");
    }
    rows.push_back(std::move(row));
  }
  j["rows"] = std::move(rows);
  j["cols"] = t.cols;
  j["cell_mar"] = t.cell_mar;
  // A table without borders gets an explicit null here, whereas a cell without borders simply has
  // no "bd" key.
  j["border"] = t.border ? to_json(*t.border) : Json(nullptr);
  if (t.float_)
    j["float"] = *t.float_;
  return j;
}

Json to_json(const Block &block) {
  return std::visit([](const auto &b) { return to_json(b); }, block);
}

Json to_json(const std::vector<Block> &blocks) {
  Json j = Json::array();
  for (const auto &b : blocks)
    j.push_back(to_json(b));
  return j;
}

// An absent header or footer leaves its key out; one that is present but has no paragraphs gives
// an empty array.
Json to_json(const HeaderFooter &hf) {
  Json j = Json::object();
  auto list = [](const std::vector<ParagraphBlock> &ps) {
    Json a = Json::array();
    for (const auto &p : ps)
      a.push_back(to_json(p));
    return a;
  };
  if (hf.header)
    j["header"] = list(*hf.header);
  if (hf.footer)
    j["footer"] = list(*hf.footer);
  return j;
}

namespace detail {

namespace {
// Counts what the paragraph owns outside its own record, which the caller has counted already.
// Capacity is used because reserved room takes memory too: a list with room for 8 items that holds
// 5 counts 8 records, but the texts of only 5.
std::size_t paragraph_bytes(const ParagraphBlock &p) {
  std::size_t n = p.style.capacity() + p.items.capacity() * sizeof(InlineItem);
  for (const InlineItem &i : p.items)
    n += i.s.capacity() + i.latex.capacity() + i.key.capacity() + (i.error ? i.error->size() : 0) +
         (i.text ? i.text->size() : 0) + (i.flt ? sizeof(FloatKeys) : 0);
  if (p.bands)
    for (const FloatBand &b : *p.bands)
      n += sizeof(FloatBand) + b.items.capacity() * sizeof(BandPicture);
  return n;
}
} // namespace

// The record size covers the paragraph or table object inside the variant, so only storage owned
// beyond it is added. For a table that means rows, column widths, cells and cell paragraphs by
// capacity, then the contents of each paragraph that is there.
std::size_t _block_bytes(const Block &b) {
  std::size_t n = sizeof(Block);
  if (const auto *p = std::get_if<ParagraphBlock>(&b))
    return n + paragraph_bytes(*p);
  const auto &t = std::get<TableBlock>(b);
  n += t.rows.capacity() * sizeof(TableRow) + t.cols.capacity() * sizeof(double);
  for (const TableRow &row : t.rows) {
    n += row.cells.capacity() * sizeof(TableCell);
    for (const TableCell &cell : row.cells) {
      n += cell.paras.capacity() * sizeof(ParagraphBlock);
      for (const ParagraphBlock &p : cell.paras)
        n += paragraph_bytes(p);
    }
  }
  return n;
}

} // namespace detail

} // namespace qbl::flowreader
