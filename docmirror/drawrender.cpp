// Draw lists from DrawingML and VML shape drawings.
#include "docmirror/drawrender.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "docmirror/drawrender_detail.h"
#include "foundation/logsetup.h"
#include "support/text.h"
#include "support/xml.h"

namespace qbl::drawrender {
namespace detail {
namespace {

// Reads a shape drawing from document XML and writes it as a draw list: a width and height in
// points and a list of boxes, ellipses, lines and texts. parse tries DrawingML first and turns to
// VML only if that yields no list; a list with nothing visible in it counts as no result. Both
// readers express positions as fractions of the group's own coordinate system, multiply them by
// its size in points and hand the items to append_shape. Unreadable numbers take defaults, and an
// exception costs just the one drawing.
constexpr std::string_view A = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view WP =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view WPS =
    "http://schemas.microsoft.com/office/word/2010/wordprocessingShape";
constexpr std::string_view WPG =
    "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup";
constexpr std::string_view V = "urn:schemas-microsoft-com:vml";

struct GeomRow {
  std::string_view preset;
  std::string_view kind;
};
// geom_kind draws a preset that is not listed as a rectangle. Bent connectors are reduced to one
// straight line between the corners of their box.
constexpr GeomRow GEOM[] = {
    {"rect", "rect"},           {"roundRect", "rect"},
    {"snip1Rect", "rect"},      {"flowChartProcess", "rect"},
    {"bracketPair", "rect"},    {"ellipse", "ellipse"},
    {"circle", "ellipse"},      {"flowChartConnector", "ellipse"},
    {"line", "line"},           {"straightConnector1", "line"},
    {"bentConnector2", "line"}, {"bentConnector3", "line"},
};

struct VmlColorRow {
  std::string_view name;
  std::string_view colour;
};
// _vml_color compares against the lower-cased attribute, so names in this table must be in lower
// case.
constexpr VmlColorRow VML_COLORS[] = {
    {"windowtext", "#000000"}, {"black", "#000000"},  {"white", "#FFFFFF"},  {"red", "#FF0000"},
    {"blue", "#0000FF"},       {"green", "#008000"},  {"yellow", "#FFFF00"}, {"gray", "#808080"},
    {"grey", "#808080"},       {"silver", "#C0C0C0"}, {"navy", "#000080"},   {"auto", "#000000"},
};

struct VmlShapeRow {
  std::string_view element;
  std::string_view kind;
};
// A freely drawn "shape" is represented by its bounding rectangle, as its path is not read.
constexpr VmlShapeRow VML_SHAPES[] = {
    {"rect", "rect"},    {"roundrect", "rect"}, {"shape", "rect"},
    {"oval", "ellipse"}, {"line", "line"},
};

std::string_view geom_kind(const std::optional<std::string> &prst) {
  if (prst)
    for (const auto &row : GEOM)
      if (row.preset == *prst)
        return row.kind;
  return "rect";
}

// Returns null for anything that is not a listed VML element, including groups, text nodes and
// comments; the walk in _parse_vml then just moves on through them.
const VmlShapeRow *vml_shape(const xmlNode *n) {
  if (n->type != XML_ELEMENT_NODE || xml::ns_of(n) != V)
    return nullptr;
  for (const auto &row : VML_SHAPES)
    if (row.element == xml::local_name(n))
      return &row;
  return nullptr;
}

xmlNode *first_desc(const xmlNode *n, std::string_view ns, std::string_view local) {
  auto all = xml::descendants(n, ns, local);
  return all.empty() ? nullptr : all.front();
}

std::string remove_all(std::string_view s, std::string_view what) {
  return text::replace_all(s, what, "");
}

bool true_flag(const std::optional<std::string> &v) { return v && (*v == "1" || *v == "true"); }

// Every number of an item must be finite: a document can state sizes that overflow.
bool finite_item(const json::Json &item) {
  for (const auto &[key, value] : item.items())
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
      return false;
  return true;
}

json::Json shape_item(std::string_view kind, double x, double y, double w, double h,
                      const std::optional<std::string> &c, double lw,
                      const std::optional<std::string> &fill,
                      const std::optional<std::string> &dash) {
  json::Json item;
  item["t"] = kind;
  item["x"] = x;
  item["y"] = y;
  item["w"] = w;
  item["h"] = h;
  // A null says that there is no outline. The rasteriser's _safe turns it into its default, which
  // for boxes is to draw none; fill works the same way.
  item["c"] = c ? json::Json(*c) : json::Json(nullptr);
  item["lw"] = lw;
  item["fill"] = fill ? json::Json(*fill) : json::Json(nullptr);
  item["dash"] = dash ? json::Json(*dash) : json::Json(nullptr);
  return item;
}

json::Json line_item(double x1, double y1, double x2, double y2, const std::string &c, double w,
                     const std::optional<std::string> &dash) {
  json::Json item;
  item["t"] = "line";
  item["x1"] = x1;
  item["y1"] = y1;
  item["x2"] = x2;
  item["y2"] = y2;
  item["c"] = c;
  item["w"] = w;
  item["dash"] = dash ? json::Json(*dash) : json::Json(nullptr);
  return item;
}

json::Json text_item(double x, double y, double w, double h, const std::string &s, double sz,
                     bool b) {
  json::Json item;
  item["t"] = "text";
  item["x"] = x;
  item["y"] = y;
  item["w"] = w;
  item["h"] = h;
  item["s"] = s;
  item["sz"] = sz;
  item["b"] = b;
  return item;
}

// A shape item and its text item go in together or not at all.
void append_shape(json::Json &items, json::Json shape, const xmlNode *text_holder, double x,
                  double y, double w, double h) {
  // Both items are collected and checked before either is added. A single number that is not
  // finite drops this shape with its text, while the rest of the drawing goes on.
  std::vector<json::Json> add{std::move(shape)};
  if (text_holder) {
    auto [s, sz, b] = _text_of(text_holder);
    if (!s.empty())
      add.push_back(text_item(x, y, w, h, s, sz, b));
  }
  for (const auto &item : add)
    if (!finite_item(item))
      return;
  for (auto &item : add)
    items.push_back(std::move(item));
}

json::Json make_spec(double w, double h, json::Json items) {
  json::Json spec;
  spec["w"] = w;
  spec["h"] = h;
  spec["items"] = std::move(items);
  return spec;
}

} // namespace

// Reads a plain number and does not know units: " 12.5 " gives 12.5, but "12pt" gives the default,
// so callers remove the unit first. The result is finite unless the default itself is not.
double _pt(const std::optional<std::string> &v, double default_) {
  if (!v)
    return default_;
  std::string s = text::strip(*v);
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') {
    // std::from_chars accepts no leading plus, so it is removed here. A minus right after it is
    // refused, or "+-5" would read as -5.
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-')
      return default_;
  }
  // std::from_chars would also read words such as "inf" and "nan"; the test of the first character
  // keeps them out, and the finite check below catches "-inf".
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body.front())) ||
                        body.front() == '.' || body.front() == '-'))
    return default_;
  double out = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  // The number must use up the whole text, so trailing characters lead to the default and not to a
  // partly read value.
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(out))
    return default_;
  return out;
}

// True as soon as one item would show: text that is not blank, any line, or an item with an
// outline or fill colour. A blank text item carries neither colour, so it does not count.
bool _visible(const json::Json &spec) {
  if (!spec.is_object() || !spec.contains("items") || !spec["items"].is_array())
    return false;
  auto non_empty = [](const json::Json &item, const char *key) {
    if (!item.contains(key))
      return false;
    const auto &v = item[key];
    return !(v.is_null() || (v.is_string() && v.get<std::string>().empty()));
  };
  for (const auto &item : spec["items"]) {
    if (!item.is_object())
      continue;
    auto t = item.value("t", json::Json(nullptr));
    if (t == "text" && item.contains("s") && item["s"].is_string() &&
        !text::is_blank(item["s"].get<std::string>()))
      return true;
    if (t == "line")
      return true;
    if (non_empty(item, "c") || non_empty(item, "fill"))
      return true;
  }
  return false;
}

std::optional<std::string> _color(const xmlNode *node) {
  if (!node)
    return std::nullopt;
  // An explicit RGB value wins over a system colour, for which the stored last value is used.
  // Other kinds of colour give none. The digits are not checked here; the rasteriser does that
  // when it draws.
  if (auto *srgb = first_desc(node, A, "srgbClr")) {
    auto val = xml::attr(srgb, "val");
    if (val && !val->empty())
      return "#" + *val;
  }
  if (auto *sys = first_desc(node, A, "sysClr")) {
    auto last = xml::attr(sys, "lastClr");
    if (last && !last->empty())
      return "#" + *last;
  }
  return std::nullopt;
}

// Joins the paragraphs with line breaks and reduces their formatting to one size and one bold
// flag: the largest run size applies to the whole text, and one bold run makes all of it bold.
std::tuple<std::string, double, bool> _text_of(const xmlNode *wsp) {
  std::vector<std::string> lines;
  double size = 0.0;
  bool bold = false;
  for (const auto *p : xml::descendants(wsp, W, "p")) {
    std::string para;
    for (const auto *r : xml::children(p, W, "r")) {
      if (const auto *rpr = xml::first_child(r, W, "rPr")) {
        if (const auto *sz = xml::first_child(rpr, W, "sz")) {
          auto val = xml::attr(sz, "val", W);
          if (val && !val->empty())
            size = std::max(size, _pt(val) / 2.0);
        }
        if (xml::first_child(rpr, W, "b"))
          bold = true;
      }
      for (const auto *t : xml::children(r, W, "t"))
        para += xml::text(t);
    }
    para = text::strip(para);
    // Blank paragraphs are left out, so the joined text contains no empty lines.
    if (!para.empty())
      lines.push_back(std::move(para));
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i)
    joined += (i ? "\n" : "") + lines[i];
  // Zero means that no run stated a size, and 9 pt is used instead.
  return {joined, size == 0.0 ? 9.0 : size, bold};
}

std::optional<json::Json> _parse_drawingml(const xmlNode *node) {
  xmlNode *anchor = first_desc(node, WP, "anchor");
  // A drawing is either floating or in line with the text; both forms carry the extent that gives
  // its size.
  if (!anchor)
    anchor = first_desc(node, WP, "inline");
  if (!anchor)
    return std::nullopt;
  const xmlNode *extent = xml::first_child(anchor, WP, "extent");
  if (!extent)
    return std::nullopt;
  const double w_pt = _pt(xml::attr(extent, "cx")) / EMU;
  const double h_pt = _pt(xml::attr(extent, "cy")) / EMU;
  // Without a positive size there is nothing to scale the shapes to.
  if (!(w_pt > 0) || !(h_pt > 0))
    return std::nullopt;

  double cox = 0.0, coy = 0.0, cw = 0.0, ch = 0.0;
  const xmlNode *group = first_desc(node, WPG, "wgp");
  if (group) {
    const xmlNode *gsp = xml::first_child(group, WPG, "grpSpPr");
    if (const xmlNode *xfrm = gsp ? xml::first_child(gsp, A, "xfrm") : nullptr) {
      // The child offset and extent define the origin and size of the coordinate system in which
      // the shapes of the group state their positions.
      if (const auto *off = xml::first_child(xfrm, A, "chOff")) {
        cox = _pt(xml::attr(off, "x"));
        coy = _pt(xml::attr(off, "y"));
      }
      if (const auto *ext = xml::first_child(xfrm, A, "chExt")) {
        cw = _pt(xml::attr(ext, "cx"));
        ch = _pt(xml::attr(ext, "cy"));
      }
    }
  }
  auto shapes = xml::descendants(node, WPS, "wsp");
  if (shapes.empty())
    return std::nullopt;
  // Without a group, or with a child extent that cannot be divided by, a shape takes the whole
  // drawing as its box.
  const bool single = !group || cw <= 0 || ch <= 0;

  json::Json items = json::Json::array();
  for (const auto *wsp : shapes) {
    const xmlNode *sppr = xml::first_child(wsp, WPS, "spPr");
    const xmlNode *xfrm = sppr ? xml::first_child(sppr, A, "xfrm") : nullptr;
    const xmlNode *off = xfrm ? xml::first_child(xfrm, A, "off") : nullptr;
    const xmlNode *ext = xfrm ? xml::first_child(xfrm, A, "ext") : nullptr;
    // Past this test sppr and xfrm are non-null as well, since off and ext were found through
    // them; the code below relies on it.
    if (!off || !ext)
      continue;

    double x0 = 0.0, y0 = 0.0, x1 = w_pt, y1 = h_pt;
    if (!single) {
      // With an origin of 1000, a child width of 4000 and a drawing 200 pt wide, a shape at 2000
      // that is 2000 wide gets fx 0.25 and fw 0.5, so it runs from 50 to 150 pt.
      const double fx = (_pt(xml::attr(off, "x")) - cox) / cw;
      const double fy = (_pt(xml::attr(off, "y")) - coy) / ch;
      const double fw = _pt(xml::attr(ext, "cx")) / cw;
      const double fh = _pt(xml::attr(ext, "cy")) / ch;
      x0 = fx * w_pt;
      y0 = fy * h_pt;
      x1 = x0 + fw * w_pt;
      y1 = y0 + fh * h_pt;
    }
    const xmlNode *geom = xml::first_child(sppr, A, "prstGeom");
    const std::string_view kind = geom_kind(geom ? xml::attr(geom, "prst") : std::nullopt);

    const xmlNode *ln = xml::first_child(sppr, A, "ln");
    std::optional<std::string> outline = _color(ln);
    if (!outline)
      outline = "#000000";
    const double lw = ln ? _pt(xml::attr(ln, "w"), 9525.0) / EMU : 0.75;
    // Has to follow the black default above, which would otherwise bring back an outline that was
    // switched off.
    if (ln && xml::first_child(ln, A, "noFill"))
      outline.reset();
    std::optional<std::string> dash;
    if (const xmlNode *pd = ln ? xml::first_child(ln, A, "prstDash") : nullptr) {
      auto val = xml::attr(pd, "val");
      std::string lower = val ? text::ascii_lower(*val) : "";
      // "solid" in any letter case is left as no dash. Other names go out in their own spelling,
      // and the rasteriser picks the dash length from them.
      if (!lower.empty() && lower != "solid")
        dash = *val;
    }
    // The search starts at the fill element, because from spPr it would also find the outline's
    // colour. A fill of another kind gives none.
    const std::optional<std::string> fill = _color(xml::first_child(sppr, A, "solidFill"));

    if (kind == "line") {
      // A line runs from the top left to the bottom right of its box unless flipped. With flipV
      // alone it goes from (x0, y1) to (x1, y0); its text keeps the box as it is.
      double ax = x0, bx = x1, ay = y0, by = y1;
      if (true_flag(xml::attr(xfrm, "flipH")))
        std::swap(ax, bx);
      if (true_flag(xml::attr(xfrm, "flipV")))
        std::swap(ay, by);
      append_shape(items, line_item(ax, ay, bx, by, outline.value_or("#000000"), lw, dash), wsp, x0,
                   y0, x1 - x0, y1 - y0);
      continue;
    }
    append_shape(items, shape_item(kind, x0, y0, x1 - x0, y1 - y0, outline, lw, fill, dash), wsp,
                 x0, y0, x1 - x0, y1 - y0);
  }
  if (items.empty())
    return std::nullopt;
  return make_spec(w_pt, h_pt, std::move(items));
}

// Splits a style attribute into names and values without "pt": "width:50pt;left:10" gives width 50
// and left 10. A name that occurs twice keeps its last value.
std::map<std::string, std::string> _style_dict(const std::optional<std::string> &style) {
  std::map<std::string, std::string> out;
  if (!style || style->empty())
    return out;
  size_t start = 0;
  // A closing semicolon leads to one more, empty piece, which has no colon and is skipped.
  // Otherwise start ends up past the size and the loop stops.
  while (start <= style->size()) {
    size_t end = style->find(';', start);
    if (end == std::string::npos)
      end = style->size();
    std::string_view piece(style->data() + start, end - start);
    // Only the first colon separates, so a value may contain further ones.
    if (auto colon = piece.find(':'); colon != std::string_view::npos) {
      std::string name = text::strip(piece.substr(0, colon));
      out[name] = remove_all(text::strip(piece.substr(colon + 1)), "pt");
    }
    start = end + 1;
  }
  return out;
}

std::optional<std::string> _vml_color(const std::optional<std::string> &val,
                                      const std::optional<std::string> &default_) {
  if (!val || val->empty())
    return default_;
  std::string s = text::strip(*val);
  // "#f00" and "#ff0000" pass by length alone. Any other length falls through to the names and, as
  // none begins with "#", ends at the default.
  if (!s.empty() && s.front() == '#' && (s.size() == 4 || s.size() == 7))
    return s;
  const std::string lower = text::ascii_lower(s);
  for (const auto &row : VML_COLORS)
    if (row.name == lower)
      return std::string(row.colour);
  return default_;
}

namespace {

std::string entry(const std::map<std::string, std::string> &d, const std::string &key,
                  std::string_view fallback) {
  auto it = d.find(key);
  return it == d.end() ? std::string(fallback) : it->second;
}

// "a,b" or "a b" into two numbers; anything but two pieces leaves them as they were.
void read_pair(const std::optional<std::string> &attr_value, std::string_view fallback, double &a,
               double &b) {
  std::string s = attr_value && !attr_value->empty() ? *attr_value : std::string(fallback);
  for (auto &ch : s)
    if (ch == ',')
      ch = ' ';
  std::vector<std::string> pieces;
  for (const auto cp : text::decode(s)) {
    if (text::is_space(cp)) {
      // Opens a new piece only after a filled one, so "10, 20", which becomes two spaces here,
      // still gives 10 and 20, and leading spaces add no piece.
      if (pieces.empty() || !pieces.back().empty())
        pieces.emplace_back();
      continue;
    }
    if (pieces.empty())
      pieces.emplace_back();
    pieces.back() += text::encode(cp);
  }
  // A trailing space leaves an empty piece behind, which would spoil the count of two.
  if (!pieces.empty() && pieces.back().empty())
    pieces.pop_back();
  if (pieces.size() != 2)
    return;
  a = _pt(pieces[0]);
  b = _pt(pieces[1]);
}

// "x,y": first and last comma-separated pieces.
std::pair<double, double> read_point(const std::optional<std::string> &attr_value) {
  const std::string s = attr_value ? *attr_value : "0,0";
  const auto first = s.find(',');
  const auto last = s.rfind(',');
  // Without a comma the whole text serves as both coordinates; with three pieces the middle one is
  // ignored.
  const std::string a = first == std::string::npos ? s : s.substr(0, first);
  const std::string b = last == std::string::npos ? s : s.substr(last + 1);
  return {_pt(a), _pt(b)};
}

double stroke_width(const xmlNode *el) {
  auto sw = xml::attr(el, "strokeweight");
  std::string s = sw && !sw->empty() ? *sw : "0.75pt";
  // "1.5pt" gives 1.5. A weight in another unit does not parse once "pt" is removed and falls back
  // to 0.75.
  return _pt(remove_all(s, "pt"), 0.75);
}

} // namespace

std::optional<json::Json> _parse_vml(const xmlNode *node) {
  const xmlNode *group = first_desc(node, V, "group");
  if (!group)
    return std::nullopt;
  const auto gs = _style_dict(xml::attr(group, "style"));
  const double w_pt = _pt(remove_all(entry(gs, "width", "0"), "pt"));
  const double h_pt = _pt(remove_all(entry(gs, "height", "0"), "pt"));
  double cox = 0.0, coy = 0.0, cw = 0.0, ch = 0.0;
  read_pair(xml::attr(group, "coordorigin"), "0,0", cox, coy);
  // The empty fallback leaves cw and ch at zero when the attribute is missing, and the test below
  // then rejects the group, as it would be divided by them.
  read_pair(xml::attr(group, "coordsize"), "", cw, ch);
  if (!(w_pt > 0) || !(h_pt > 0) || !(cw > 0) || !(ch > 0))
    return std::nullopt;

  json::Json items = json::Json::array();
  // Pre-order walk over the whole group, nested groups included.
  const xmlNode *cur = group;
  // Walks by pointers without recursion, so deep nesting uses no stack.
  while (cur) {
    if (const auto *row = vml_shape(cur)) {
      const auto st = _style_dict(xml::attr(cur, "style"));
      if (row->kind == "line") {
        auto [ax, ay] = read_point(xml::attr(cur, "from"));
        auto [bx, by] = read_point(xml::attr(cur, "to"));
        // VML lines carry no text here: with a null holder append_shape never looks at the box, so
        // its zeros have no effect.
        append_shape(items,
                     line_item((ax - cox) / cw * w_pt, (ay - coy) / ch * h_pt,
                               (bx - cox) / cw * w_pt, (by - coy) / ch * h_pt,
                               *_vml_color(xml::attr(cur, "strokecolor")), stroke_width(cur),
                               std::nullopt),
                     nullptr, 0, 0, 0, 0);
      } else {
        const double left = _pt(entry(st, "left", "0"));
        const double top = _pt(entry(st, "top", "0"));
        const double wd = _pt(entry(st, "width", "0"));
        const double ht = _pt(entry(st, "height", "0"));
        if (wd > 0 && ht > 0) {
          auto stroked = xml::attr(cur, "stroked");
          auto filled = xml::attr(cur, "filled");
          std::optional<std::string> c;
          // Only the value "f" switches the outline off. If the attribute is missing the outline
          // stays, in the default colour if none is stated, whereas a fill without a usable colour
          // is left out.
          if (!(stroked && *stroked == "f"))
            c = _vml_color(xml::attr(cur, "strokecolor"));
          std::optional<std::string> fill;
          if (!(filled && *filled == "f"))
            fill = _vml_color(xml::attr(cur, "fillcolor"), std::nullopt);
          const double x = (left - cox) / cw * w_pt, y = (top - coy) / ch * h_pt;
          // Sizes scale like positions but without the origin: 500 of a coordinate width of 1000
          // in a group 200 pt wide gives 100 pt.
          const double w = wd / cw * w_pt, h = ht / ch * h_pt;
          append_shape(items,
                       shape_item(row->kind, x, y, w, h, c, stroke_width(cur), fill, std::nullopt),
                       cur, x, y, w, h);
        }
      }
    }
    // Children come before siblings, which makes items follow document order, so later shapes are
    // painted over earlier ones.
    if (cur->children && (cur == group || cur->type == XML_ELEMENT_NODE)) {
      cur = cur->children;
      continue;
    }
    // Climbs until a node has a next sibling. Stopping at the group keeps the walk from running on
    // into whatever follows it in the document.
    while (cur && cur != group && !cur->next)
      cur = cur->parent;
    if (!cur || cur == group)
      break;
    cur = cur->next;
  }
  if (items.empty())
    return std::nullopt;
  return make_spec(w_pt, h_pt, std::move(items));
}

} // namespace detail

std::optional<json::Json> parse(const xmlNode *node) {
  try {
    auto spec = detail::_parse_drawingml(node);
    if (!spec)
      spec = detail::_parse_vml(node);
    if (!spec || !detail::_visible(*spec))
      return std::nullopt;
    return spec;
  } catch (...) {
    // The failure is only logged at debug level and the caller sees the same empty result as for a
    // drawing without shapes.
    logsetup::get("qbl.vector")
        .text(logsetup::Level::DEBUG, "形状清单解析失败，这张图跳过", std::current_exception());
    return std::nullopt;
  }
}

} // namespace qbl::drawrender
