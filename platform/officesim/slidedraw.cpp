/*
 * Draws a slide's shape tree with cairo into a PNG and measures the same text without drawing it.
 * Styles finds the layout, master and main part a slide inherits from, and Painter looks up
 * geometry, insets and paragraph styles through it. Text goes through one path for both uses:
 * tokens cuts a paragraph up and measures it, lay_out breaks it into lines, place positions them,
 * and then text draws or places reports positions. Stored lengths are in points and become pixels
 * through sx_ and sy_. Trees, members and the cairo context are borrowed and must outlive the
 * calls that use them.
 */
#include "platform/officesim/slidedraw.h"

#include "platform/gdi/picturedraw.h"
#include "platform/officesim/deckmain.h"
#include "platform/officesim/deckroom.h"
#include "platform/officesim/mathdraw.h"
#include "platform/officesim/slidefonts.h"
#include "support/text.h"
#include "support/xml.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace qbl::officesim::slidedraw {
namespace {

constexpr std::string_view P = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view A = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view R =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view MC = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr std::string_view M = "http://schemas.openxmlformats.org/officeDocument/2006/math";
constexpr std::string_view A14 = "http://schemas.microsoft.com/office/drawing/2010/main";
constexpr std::string_view PR = "http://schemas.openxmlformats.org/package/2006/relationships";
// An inch is 914400 EMU and 72 points, so a point is 914400 / 72 = 12700 EMU.
constexpr double EMU_PER_PT = 12700.0;
constexpr double DEFAULT_PT = 18.0;
constexpr double USUAL_WIDTH_PX = 1280; // the width slides are exported at

// Lets a unique_ptr own the surface, so it is released on each way out of a function.
struct SurfaceFree {
  void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t *c) const { cairo_destroy(c); }
};

// An attribute as a finite number. The fallback covers a null node, a missing attribute, text that
// does not begin with a number, and inf or nan; text after the number is ignored, so "12pt" gives
// 12.
double number(const xmlNode *n, std::string_view name, double fallback) {
  if (!n)
    return fallback;
  auto v = xml::attr(n, name);
  if (!v)
    return fallback;
  char *end = nullptr;
  double d = std::strtod(v->c_str(), &end);
  return end != v->c_str() && std::isfinite(d) ? d : fallback;
}

// A shape's element itself: the chosen branch of an alternate-content wrapper.
const xmlNode *core(const xmlNode *n) {
  if (!xml::is(n, MC, "AlternateContent"))
    return n;
  // The first child of the first Choice is taken without looking at what the Choice requires;
  // Fallback serves only when there is no Choice or it is empty. A wrapper with neither comes back
  // itself, and callers then skip it by its local name.
  if (const xmlNode *choice = xml::first_child(n, MC, "Choice"))
    if (auto kids = xml::children(choice); !kids.empty())
      return kids.front();
  if (const xmlNode *fallback = xml::first_child(n, MC, "Fallback"))
    if (auto kids = xml::children(fallback); !kids.empty())
      return kids.front();
  return n;
}

// Follows local names downwards whatever their namespace, taking the first match at each step
// without backtracking. A null start or a missing step gives null, so callers can chain it without
// checking.
const xmlNode *path_child(const xmlNode *n, std::initializer_list<std::string_view> steps) {
  for (std::string_view s : steps) {
    if (!n)
      return nullptr;
    const xmlNode *next = nullptr;
    for (const xmlNode *c : xml::children(n))
      if (xml::local_name(c) == s) {
        next = c;
        break;
      }
    n = next;
  }
  return n;
}

// Components from 0 to 1, as cairo takes them; black unless set.
struct Rgb {
  double r = 0, g = 0, b = 0;
};

// The solid fill directly under a properties element. No value means there is no solid fill, and
// the caller then leaves the fill, the line or the text's default colour as it is.
std::optional<Rgb> colour(const xmlNode *fill_parent) {
  const xmlNode *fill = xml::first_child(fill_parent, A, "solidFill");
  if (!fill)
    return std::nullopt;
  if (const xmlNode *c = xml::first_child(fill, A, "srgbClr")) {
    const std::string v = xml::attr(c, "val").value_or("000000");
    // "FF8000" becomes 0xFF8000, which splits into 255, 128 and 0 and so gives 1, 0.502 and 0.
    const long rgb = std::strtol(v.c_str(), nullptr, 16);
    return Rgb{((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0};
  }
  // A solid fill given in another way than by RGB value, such as a theme colour, is not resolved;
  // it is shown in mid grey, so the shape stays visible.
  return Rgb{0.45, 0.45, 0.45};
}

// ---- the package: a part's relationships, a slide's layout and master ----

class Parts {
public:
  // Keeps a reference only: the member list must outlive this object and stay unchanged while
  // pointers from data are in use.
  explicit Parts(const std::vector<zipfile::Member> &members) : members_(members) {}

  // Searches the list from the start, so of two members with one name the first counts. The
  // pointer leads into the list itself; null when there is no such member.
  const std::string *data(const std::string &name) const {
    for (const auto &m : members_)
      if (m.name == name)
        return &m.data;
    return nullptr;
  }

  // Targets of the part's relationships by id, as member names.
  std::map<std::string, std::pair<std::string, std::string>> rels(const std::string &part) const {
    std::map<std::string, std::pair<std::string, std::string>> out;
    const std::size_t slash = part.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    // For "ppt/slides/slide1.xml" this reads "ppt/slides/_rels/slide1.xml.rels". With no slash in
    // the name, npos + 1 wraps to 0 and the whole name is used.
    const std::string *d = data(dir + "_rels/" + part.substr(slash + 1) + ".rels");
    if (!d)
      return out;
    auto doc = xml::parse_recover(*d);
    if (!doc)
      return out;
    // Each id maps to its type and the resolved member name; when an id occurs twice, the later
    // entry replaces the earlier.
    for (const xmlNode *r : xml::children(xmlDocGetRootElement(doc.get()), PR, "Relationship"))
      out[xml::attr(r, "Id").value_or("")] = {xml::attr(r, "Type").value_or(""),
                                              resolve(dir, xml::attr(r, "Target").value_or(""))};
    return out;
  }

  // The part a relationship of this type leads to, "" when none.
  std::string related(const std::string &part, std::string_view type_end) const {
    // Goes through the map in the order of the ids as strings, so of several relationships of one
    // type the one with the smallest id wins, not the first in the file. Only the end of the type
    // is compared, which leaves the address before it open.
    for (const auto &[id, rel] : rels(part))
      if (rel.first.ends_with(type_end))
        return rel.second;
    return {};
  }

  // Null for an empty name or a missing member, so the result of related can be passed on
  // unchecked.
  xml::DocPtr tree(const std::string &name) const {
    const std::string *d = name.empty() ? nullptr : data(name);
    return d ? xml::parse_recover(*d) : nullptr;
  }

private:
  // Makes a relationship's target a member name: "ppt/slides/" with "../media/image1.png" gives
  // "ppt/media/image1.png". A target that starts with a slash counts from the package root and
  // only loses that slash.
  static std::string resolve(const std::string &dir, const std::string &target) {
    if (target.starts_with("/"))
      return target.substr(1);
    std::vector<std::string> parts;
    std::string all = dir + target, piece;
    // Runs one step past the end so that the last piece, which no slash follows, is stored too. A
    // ".." with nothing left to remove is dropped.
    for (std::size_t i = 0; i <= all.size(); ++i) {
      if (i == all.size() || all[i] == '/') {
        if (piece == "..") {
          if (!parts.empty())
            parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
          parts.push_back(piece);
        }
        piece.clear();
      } else {
        piece += all[i];
      }
    }
    std::string out;
    for (const auto &p : parts)
      out += (out.empty() ? "" : "/") + p;
    return out;
  }
  const std::vector<zipfile::Member> &members_;
};

// What links a slide's shape to its counterparts on the layout and master; is stays false for a
// shape that is no placeholder.
struct Placeholder {
  bool is = false;
  std::string type; // "obj" when the slide names none
  std::string idx;
};

// Shapes, pictures and graphic frames keep the ph element under differently named parents, so each
// is tried in turn.
Placeholder placeholder(const xmlNode *shape) {
  for (const char *nv : {"nvSpPr", "nvPicPr", "nvGraphicFramePr"})
    if (const xmlNode *ph = path_child(shape, {nv, "nvPr", "ph"}))
      return {true, xml::attr(ph, "type").value_or("obj"), xml::attr(ph, "idx").value_or("")};
  return {};
}

// The two title types stand for each other, so a centred title on the slide finds a plain title on
// the master.
bool title_like(const std::string &t) { return t == "title" || t == "ctrTitle"; }

// The shape of a layout or master that a placeholder of the slide takes its looks from.
const xmlNode *counterpart(const xmlDoc *doc, const Placeholder &ph, bool master) {
  if (!doc || !ph.is)
    return nullptr;
  const xmlNode *tree = nullptr;
  for (const xmlNode *t : xml::descendants(xmlDocGetRootElement(doc), P, "spTree")) {
    tree = t;
    break;
  }
  if (!tree)
    return nullptr;
  const xmlNode *by_type = nullptr;
  for (const xmlNode *c : xml::children(tree)) {
    const xmlNode *s = core(c);
    Placeholder other = placeholder(s);
    if (!other.is)
      continue;
    // On a layout an equal idx settles it at once, even after an earlier shape matched by type.
    // The master is matched by type alone, as its idx values are not compared.
    if (!master && !ph.idx.empty() && other.idx == ph.idx)
      return s;
    // On the master, one body placeholder serves the slide's content, body and subtitle
    // placeholders alike; for instance type "obj" finds "body" there but not on a layout.
    const bool same = other.type == ph.type || (title_like(other.type) && title_like(ph.type)) ||
                      (master && !title_like(ph.type) && other.type == "body" &&
                       (ph.type == "obj" || ph.type == "body" || ph.type == "subTitle"));
    // The first shape of a fitting type is kept while the loop goes on, since a later one may
    // still match by idx.
    if (same && !by_type)
      by_type = s;
  }
  return by_type;
}

// A box in points. found tells a shape that gives no position from one that really has a zero box,
// and the lookup in Styles::Impl depends on that.
struct Geometry {
  double x = 0, y = 0, w = 0, h = 0;
  bool found = false;
};

// The position a shape states itself, without what it inherits: from spPr, from grpSpPr for a
// group, or from the xfrm directly under a graphic frame.
Geometry own_geometry(const xmlNode *shape) {
  Geometry g;
  const xmlNode *sp_pr = nullptr;
  for (const char *name : {"spPr", "grpSpPr"})
    if ((sp_pr = xml::first_child(shape, P, name)))
      break;
  const xmlNode *x = sp_pr ? xml::first_child(sp_pr, A, "xfrm") : nullptr;
  if (!x)
    x = xml::first_child(shape, P, "xfrm"); // a graphic frame's
  if (!x)
    return g;
  const xmlNode *off = xml::first_child(x, A, "off"), *ext = xml::first_child(x, A, "ext");
  // EMU become points here, so an offset of 914400 is 72. An xfrm without off or ext still counts
  // as found, with zeros for what it lacks.
  g = {number(off, "x", 0) / EMU_PER_PT, number(off, "y", 0) / EMU_PER_PT,
       number(ext, "cx", 0) / EMU_PER_PT, number(ext, "cy", 0) / EMU_PER_PT, true};
  return g;
}

// ---- text ----

struct Token {
  // Lines may wrap before a text or an equation but not before a space. A break ends its line and
  // is not stored in it.
  enum Kind { Text, Space, Math, Break } kind = Text;
  std::u32string chars;
  double size = DEFAULT_PT; // points
  bool bold = false;
  Rgb rgb;
  // Points into the slide's tree, which must live as long as the token.
  const xmlNode *math = nullptr;
  long pos = 0, len = 0;                     // the positions of the shape's text it stands for
  std::vector<double> advances;              // pixels, of each character of a text or a space
  double width = 0, ascent = 0, descent = 0; // pixels
  mathdraw::Drawing drawing;
};

// Characters that form a token of their own, so a line may wrap on either side of them: ideographs
// such as U+4E2D, kana, CJK punctuation and full-width forms.
bool breaks_anywhere(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x3000 && c <= 0x303F);
}

// The inline equation (a14:m) an item of a paragraph is, itself or inside its wrapper.
const xmlNode *equation_of(const xmlNode *item) {
  const xmlNode *m = item;
  if (xml::is(item, MC, "AlternateContent")) {
    const xmlNode *choice = xml::first_child(item, MC, "Choice");
    m = choice ? xml::first_child(choice, A14, "m") : nullptr;
  }
  return m && xml::is(m, A14, "m") ? m : nullptr;
}

const xmlNode *math_of(const xmlNode *item) {
  const xmlNode *m = equation_of(item);
  if (!m)
    return nullptr;
  // The paragraph form is preferred over a bare oMath, because lay_out recognises a display
  // equation by the oMathPara element returned here.
  if (const xmlNode *om = xml::first_child(m, M, "oMathPara"))
    return om;
  return xml::first_child(m, M, "oMath");
}

// One paragraph's inherited properties, each looked up on its own: the size may come from the
// master while the bullet comes from the paragraph. Entries may be null where a level does not
// exist.
struct Style {
  // lvlNpPr elements from the paragraph's own to the master's, nearest first.
  std::vector<const xmlNode *> levels;

  // Asks the levels from nearest to farthest and stops at the first optional that holds a value,
  // even a zero one. An fn must therefore return nullopt, not zero, to let the search go on.
  template <class Fn> auto first(Fn fn) const -> decltype(fn(nullptr)) {
    for (const xmlNode *l : levels)
      if (l)
        if (auto v = fn(l))
          return v;
    return {};
  }
  double size() const {
    auto sz = first([](const xmlNode *l) -> std::optional<double> {
      // Sizes are in hundredths of a point, so "1800" is 18. The nearest level with a size
      // decides: if it is zero or no number, the default applies instead of a farther level's
      // size.
      if (const xmlNode *d = xml::first_child(l, A, "defRPr"))
        if (auto v = xml::attr(d, "sz"))
          return std::atof(v->c_str()) / 100.0;
      return std::nullopt;
    });
    return sz && *sz > 0 ? *sz : DEFAULT_PT;
  }
  // The bullet character; 0 for none. A symbol font's bullet is the sign it stands for, and one
  // no font here can draw (or no table holds) a plain bullet rather than a box.
  char32_t bullet() const {
    auto b = first([](const xmlNode *l) -> std::optional<char32_t> {
      // A zero that counts as an answer: it ends the search, so buNone on the paragraph switches
      // off a bullet the master would give.
      if (xml::first_child(l, A, "buNone"))
        return U'\0';
      if (const xmlNode *c = xml::first_child(l, A, "buChar")) {
        std::u32string s = text::decode(xml::attr(c, "char").value_or("•"));
        return s.empty() ? U'•' : s[0];
      }
      // Numbered paragraphs show a plain bullet; no number is worked out.
      if (xml::first_child(l, A, "buAutoNum"))
        return U'•';
      return std::nullopt;
    });
    if (!b || *b == U'\0')
      return U'\0';
    // The font is looked up apart from the character, so the two may come from different levels.
    const std::string font = first([](const xmlNode *l) -> std::optional<std::string> {
                               if (const xmlNode *f = xml::first_child(l, A, "buFont"))
                                 return xml::attr(f, "typeface");
                               return std::nullopt;
                             }).value_or("");
    const char32_t sign = slidefonts::from_symbol_font(font, *b);
    return sign && slidefonts::has(slidefonts::Style::Sans, sign) ? sign : U'•';
  }
  // An attribute of the nearest level that has it, still in EMU; callers divide by EMU_PER_PT.
  std::optional<double> emu(std::string_view name) const {
    return first([&](const xmlNode *l) -> std::optional<double> {
      if (auto v = xml::attr(l, name))
        return std::atof(v->c_str());
      return std::nullopt;
    });
  }
  std::string align() const {
    return first(
               [](const xmlNode *l) -> std::optional<std::string> { return xml::attr(l, "algn"); })
        .value_or("l");
  }
};

} // namespace

// What a slide inherits from, shared between the slides that use the same trees. Each tree may be
// null; lookups then pass over that level.
struct Styles::Impl {
  SharedTree layout, master, presentation;
  // pixels per point of the slide picture at its usual size, across and down
  double scale = 1, scale_down = 1;

  // The shape's own geometry, else its placeholder's.
  Geometry geometry(const xmlNode *s) const {
    Geometry g = own_geometry(s);
    if (g.found)
      return g;
    const Placeholder ph = placeholder(s);
    // The layout comes before the master, and the first one that states a position wins. When
    // neither does, the returned box is zero with found false.
    for (const xmlNode *c :
         {counterpart(layout.get(), ph, false), counterpart(master.get(), ph, true)})
      if (c && (g = own_geometry(c)).found)
        return g;
    return g;
  }

  Style style_of(const xmlNode *s, const xmlNode *p) const {
    const Placeholder ph = placeholder(s);
    const xmlNode *ppr = xml::first_child(p, A, "pPr");
    // The attribute counts from 0 while the element names count from 1, so lvl="1" reads lvl2pPr.
    // Clamping keeps the name within lvl1pPr to lvl9pPr.
    const int lvl = std::clamp(static_cast<int>(number(ppr, "lvl", 0)), 0, 8);
    const std::string level = "lvl" + std::to_string(lvl + 1) + "pPr";
    Style st;
    // The order of the pushes is the order of inheritance: the paragraph, the shape's own list
    // style, the layout's, the master's placeholder, the master's text styles and last the
    // presentation's defaults. Style::first relies on it.
    st.levels.push_back(ppr);
    auto from_body = [&](const xmlNode *shape) -> const xmlNode * {
      return shape ? path_child(shape, {"txBody", "lstStyle", level}) : nullptr;
    };
    st.levels.push_back(from_body(s));
    st.levels.push_back(from_body(counterpart(layout.get(), ph, false)));
    st.levels.push_back(from_body(counterpart(master.get(), ph, true)));
    // Picks the master's text style by the kind of placeholder. Plain text boxes and placeholders
    // such as footers or dates use otherStyle.
    const char *kind = !ph.is                ? "otherStyle"
                       : title_like(ph.type) ? "titleStyle"
                       : ph.type == "obj" || ph.type == "body" || ph.type == "subTitle"
                           ? "bodyStyle"
                           : "otherStyle";
    if (master)
      st.levels.push_back(
          path_child(xmlDocGetRootElement(master.get()), {"txStyles", kind, level}));
    if (presentation) {
      const xmlNode *root = xmlDocGetRootElement(presentation.get());
      st.levels.push_back(path_child(root, {"defaultTextStyle", level}));
      st.levels.push_back(path_child(root, {"defaultTextStyle", "defPPr"}));
    }
    return st;
  }

  // The body properties of the shape, then of its placeholders.
  std::optional<std::string> body_attr(const xmlNode *s, std::string_view name) const {
    const Placeholder ph = placeholder(s);
    // Each attribute is inherited separately: a shape whose bodyPr sets only the anchor still gets
    // its wrap from the layout.
    for (const xmlNode *c :
         {s, counterpart(layout.get(), ph, false), counterpart(master.get(), ph, true)})
      if (const xmlNode *b = c ? path_child(c, {"txBody", "bodyPr"}) : nullptr)
        if (auto v = xml::attr(b, name))
          return v;
    return std::nullopt;
  }

  // The text frame's insets in points: left, top, right, bottom.
  std::array<double, 4> insets(const xmlNode *s) const {
    // The fallbacks are the format's defaults in EMU: 91440 is 7.2 points at the sides, 45720 is
    // 3.6 points above and below.
    auto inset = [&](const char *name, const char *fallback) {
      return std::atof(body_attr(s, name).value_or(fallback).c_str()) / EMU_PER_PT;
    };
    return {inset("lIns", "91440"), inset("tIns", "45720"), inset("rIns", "91440"),
            inset("bIns", "45720")};
  }
};

std::string layout_of(const std::string &member, const Package &package) {
  return Parts(package.members).related(member, "/slideLayout");
}

// Parses a part into a tree that can be shared; null when the package lacks it. Ownership passes
// from the unique pointer to the shared one, which needs the deleter named again.
SharedTree part_tree(const Package &package, const std::string &name) {
  // of the main part, only what slides inherit
  if (name == "ppt/presentation.xml") {
    const std::string *d = Parts(package.members).data(name);
    return d ? SharedTree(deckmain::text_defaults(*d).release(), xml::DocFree{}) : nullptr;
  }
  return SharedTree(Parts(package.members).tree(name).release(), xml::DocFree{});
}

Styles::Styles(const std::string &member, const Package &package)
    : impl_(std::make_unique<Impl>()) {
  Parts parts(package.members);
  // Trees come from the package's own source when it offers one, which lets slides share them;
  // otherwise the part is parsed here.
  auto tree = [&](const std::string &name) {
    return name.empty() ? nullptr : package.tree ? package.tree(name) : part_tree(package, name);
  };
  // The master is reached through the layout, not from the slide, so without a layout there is no
  // master either.
  const std::string layout_name = layout_of(member, package);
  impl_->layout = tree(layout_name);
  impl_->master = tree(layout_name.empty() ? "" : parts.related(layout_name, "/slideMaster"));
  impl_->presentation = tree("ppt/presentation.xml");
  // Without a page size both scales stay 1, which avoids dividing by zero. A page of 700 by 500
  // points is 1280 pixels wide and floor(914.29) = 914 high, so it has 1.8286 pixels a point
  // across but 1.828 down.
  if (package.width_pt > 0 && package.height_pt > 0) {
    impl_->scale = USUAL_WIDTH_PX / package.width_pt;
    // the picture's height is a whole number of pixels
    impl_->scale_down =
        std::floor(USUAL_WIDTH_PX * package.height_pt / package.width_pt) / package.height_pt;
  }
}

// Defined here because the unique_ptr needs the complete Impl to delete it.
Styles::~Styles() = default;

// The inherited size in points, before any autofit scale and without the sizes that single runs
// set.
double Styles::paragraph_size(const xmlNode *shape, const xmlNode *p) const {
  return impl_->style_of(core(shape), p).size();
}

namespace {

// Walks shapes and draws them, or only lays out their text. It owns neither the context, the
// styles nor the parts, so it must not outlive them.
class Painter {
public:
  // parts: where the slide's pictures come from (none when only its text is measured).
  Painter(cairo_t *cr, const Styles::Impl &styles, const Parts *parts, const std::string &member,
          double sx, double sy)
      : cr_(cr), st_(styles), parts_(parts), sx_(sx), sy_(sy) {
    if (parts_)
      slide_rels_ = parts_->rels(member);
  }

  // Draws the children in document order, so later ones cover earlier ones. A child's point lands
  // at d + point * k, with the offsets in points; groups pass on combined values. Only boxes are
  // scaled by k: font sizes and insets are not.
  void shapes(const xmlNode *tree, double dx = 0, double dy = 0, double kx = 1, double ky = 1) {
    for (const xmlNode *c : xml::children(tree)) {
      const xmlNode *s = core(c);
      std::string_view local = xml::local_name(s);
      if (local == "grpSp") {
        group(s, dx, dy, kx, ky);
        continue;
      }
      if (local != "sp" && local != "pic" && local != "cxnSp" && local != "graphicFrame")
        continue;
      Geometry g = st_.geometry(s);
      g = {dx + g.x * kx, dy + g.y * ky, g.w * kx, g.h * ky, g.found};
      if (local == "pic")
        picture(s, g);
      else
        shape(s, g);
    }
  }

  // The size the text takes, in points and without the insets, which are returned beside it. With
  // a box width the text wraps inside it; without one, lines end only at breaks and paragraph
  // ends.
  TextExtent extent(const xmlNode *s, std::optional<double> box_width) {
    const auto [l, t, r, b] = st_.insets(s);
    TextExtent e{0, 0, l, t, r, b};
    const xmlNode *body = xml::first_child(s, P, "txBody");
    if (!body)
      return e;
    Laid laid;
    // The insets come off the box first, and at least one pixel remains, so a box narrower than
    // its insets still gives a usable width.
    const double wrap_at = box_width ? std::max(1.0, (*box_width - l - r) * sx_) : 0;
    lay_out(s, body, wrap_at, box_width.has_value(), laid);
    for (const Line &line : laid.lines)
      e.width = std::max(e.width, (line.indent + used_width(line)) / sx_);
    e.height = laid.height / sy_;
    return e;
  }

  // Where each character stands, in points, from the same layout that text draws. The box is the
  // shape's own, so for a shape inside a group the group's mapping is not applied.
  TextPlaces places(const xmlNode *s) {
    TextPlaces out;
    const xmlNode *body = xml::first_child(s, P, "txBody");
    if (!body)
      return out;
    const Geometry g = st_.geometry(s);
    const Laid laid = laid_in(s, body, g.w * sx_);
    const std::vector<Placed> placed = place(s, laid, g.x * sx_, g.y * sy_, g.w * sx_, g.h * sy_);
    const long total = laid.lines.empty() ? 0 : laid.lines.back().end;
    if (memaccount::Job *job = memaccount::Scope::current()) {
      // One entry more than there are positions, for the place behind the last character: 9
      // positions take 10 entries in each array, 160 bytes together. They are reserved before the
      // arrays are made.
      const std::size_t bytes = (static_cast<std::size_t>(total) + 1) * 2 * sizeof(double) +
                                laid.lines.size() * sizeof(TextPlaces::Line);
      job->reserve(bytes);
      out.room = job->keep(bytes);
    }
    out.left.assign(static_cast<std::size_t>(total) + 1, 0.0);
    out.width.assign(static_cast<std::size_t>(total) + 1, 0.0);
    auto put = [&](long at, double left, double width) {
      out.left[static_cast<std::size_t>(at)] = left / sx_;
      out.width[static_cast<std::size_t>(at)] = width / sx_;
    };
    for (std::size_t k = 0; k < laid.lines.size(); ++k) {
      const Line &l = laid.lines[k];
      const Placed &pl = placed[k];
      out.lines.push_back({l.start, l.end - l.start, pl.top / sy_, (l.ascent + l.descent) / sy_});
      // what the line does not draw (spaces it starts with, an equation that cannot be drawn,
      // its break or paragraph mark) takes no room where the next thing drawn begins
      long at = l.start;
      for (std::size_t i = 0; i < l.tokens.size(); ++i) {
        const Token &t = *l.tokens[i];
        for (; at < t.pos; ++at)
          put(at, pl.lefts[i], 0);
        double cx = pl.lefts[i];
        for (long j = 0; j < t.len; ++j, ++at) {
          // An equation has no widths for single characters, so they share its width evenly: 40
          // pixels over 5 characters is 8 each. One without characters skips the loop, so nothing
          // is divided by zero.
          double wj = t.kind == Token::Math ? t.width / static_cast<double>(t.len)
                                            : t.advances[static_cast<std::size_t>(j)];
          // For example, two blanks of 5 pixels with 6 extra become 5 * 16 / 10 = 8 each. The
          // extra room after a text token shows only in the next token's left.
          if (t.kind == Token::Space && t.width > 0)
            wj *= (t.width + pl.extra[i]) / t.width; // a justified line's wider space
          put(at, cx, wj);
          cx += wj;
        }
      }
      // Reaches l.end itself, which is also the next line's first position. The next line
      // overwrites that entry, so lines must be handled in order; only the last line's entry
      // stays.
      for (; at <= l.end && at <= total; ++at)
        put(at, pl.right, 0);
    }
    return out;
  }

private:
  // A group maps its children's coordinates (chOff, chExt) onto its own box.
  void group(const xmlNode *g, double dx, double dy, double kx, double ky) {
    const xmlNode *x = path_child(g, {"grpSpPr", "xfrm"});
    const xmlNode *off = x ? xml::first_child(x, A, "off") : nullptr;
    const xmlNode *ext = x ? xml::first_child(x, A, "ext") : nullptr;
    const xmlNode *choff = x ? xml::first_child(x, A, "chOff") : nullptr;
    const xmlNode *chext = x ? xml::first_child(x, A, "chExt") : nullptr;
    const double cw = number(chext, "cx", 0), ch = number(chext, "cy", 0);
    const double gx = number(ext, "cx", 0), gy = number(ext, "cy", 0);
    // Example in one unit: a box 200 wide at 50 with a child area 100 wide at 10 gives ux = 2 and
    // ox = 50 - 10 * 2 = 30, so a child at 10 lands at 30 + 20 = 50, the group's left edge. An
    // empty child area keeps the scale at 1.
    const double ux = cw > 0 ? gx / cw : 1, uy = ch > 0 ? gy / ch : 1;
    const double ox = (number(off, "x", 0) - number(choff, "x", 0) * ux) / EMU_PER_PT;
    const double oy = (number(off, "y", 0) - number(choff, "y", 0) * uy) / EMU_PER_PT;
    shapes(g, dx + ox * kx, dy + oy * ky, kx * ux, ky * uy);
  }

  // Fill first, then the line, then the text, so each lies over the one before. Shapes other than
  // ellipses are drawn as their box.
  void shape(const xmlNode *s, const Geometry &g) {
    const double x = g.x * sx_, y = g.y * sy_, w = g.w * sx_, h = g.h * sy_;
    const xmlNode *sp_pr = xml::first_child(s, P, "spPr");
    const bool ellipse = path_child(s, {"spPr", "prstGeom"}) &&
                         xml::attr(path_child(s, {"spPr", "prstGeom"}), "prst") == "ellipse";
    auto outline = [&] {
      // A unit circle is stretched to the box. The restore comes before the stroke, as cairo keeps
      // the path but takes the pen's shape from the current scale; otherwise the line would be
      // thicker on one axis. A zero scale would put the context in an error state, hence the test
      // for an empty box.
      if (ellipse && w > 0 && h > 0) {
        cairo_save(cr_);
        cairo_translate(cr_, x + w / 2, y + h / 2);
        cairo_scale(cr_, w / 2, h / 2);
        cairo_arc(cr_, 0, 0, 1, 0, 2 * M_PI);
        cairo_restore(cr_);
      } else {
        cairo_rectangle(cr_, x, y, w, h);
      }
    };
    if (auto fill = sp_pr ? colour(sp_pr) : std::nullopt) {
      cairo_set_source_rgb(cr_, fill->r, fill->g, fill->b);
      outline();
      cairo_fill(cr_);
    }
    const xmlNode *ln = sp_pr ? xml::first_child(sp_pr, A, "ln") : nullptr;
    if (auto line = ln ? colour(ln) : std::nullopt) {
      cairo_set_source_rgb(cr_, line->r, line->g, line->b);
      // A line without a width is 12700 EMU, one point; thin lines are kept at one pixel or more
      // so they stay visible at small sizes.
      cairo_set_line_width(cr_, std::max(1.0, number(ln, "w", 12700) / EMU_PER_PT * sy_));
      // A connector is a straight line from the top left of its box to the bottom right.
      if (xml::local_name(s) == "cxnSp") {
        cairo_move_to(cr_, x, y);
        cairo_line_to(cr_, x + w, y + h);
      } else {
        outline();
      }
      cairo_stroke(cr_);
    }
    if (const xmlNode *body = xml::first_child(s, P, "txBody"))
      text(s, body, x, y, w, h);
  }

  void picture(const xmlNode *s, const Geometry &g) {
    const double x = g.x * sx_, y = g.y * sy_, w = g.w * sx_, h = g.h * sy_;
    const xmlNode *blip = path_child(s, {"blipFill", "blip"});
    const std::string id = blip ? xml::attr(blip, "embed", R).value_or("") : "";
    auto rel = slide_rels_.find(id);
    // The blip's relationship id leads to a member name, and that to the bytes; a gap at either
    // step leaves null and gets the placeholder frame below.
    const std::string *bytes =
        rel == slide_rels_.end() || !parts_ ? nullptr : parts_->data(rel->second.second);
    if (bytes && gdi::draw_picture(cr_, *bytes, x, y, w, h))
      return;
    // A picture that cannot be drawn here keeps its place as a frame.
    cairo_set_source_rgb(cr_, 0.92, 0.92, 0.92);
    cairo_rectangle(cr_, x, y, w, h);
    // Keeps the rectangle as the current path for the stroke that follows.
    cairo_fill_preserve(cr_);
    cairo_set_source_rgb(cr_, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr_, 1);
    cairo_stroke(cr_);
  }

  // Fills in a token's pixel sizes. Advances are appended, so it must run just once for a token,
  // after its characters are complete.
  void measure(Token &t) {
    const double px = t.size * sy_;
    if (t.kind == Token::Math) {
      t.drawing = mathdraw::layout(cr_, t.math, px);
      t.width = t.drawing.width;
      t.ascent = t.drawing.ascent;
      t.descent = t.drawing.descent;
      return;
    }
    t.width = 0;
    for (char32_t c : t.chars) {
      t.advances.push_back(slidefonts::advance(cr_, face(t), px, c));
      t.width += t.advances.back();
    }
    // Line height depends on the size alone, not on the font: 0.93 + 0.27 = 1.2 times the size. 24
    // pixels give 22.32 above the baseline and 6.48 below.
    t.ascent = 0.93 * px;
    t.descent = 0.27 * px;
  }

  // Used for both measuring and drawing, which keeps the advances right for what is drawn.
  static slidefonts::Style face(const Token &t) {
    return t.bold ? slidefonts::Style::SansBold : slidefonts::Style::Sans;
  }

  // The paragraph's content as words, spaces, equations and breaks; CJK breaks anywhere. pos is
  // the position of the paragraph's first character in the shape's text, and comes back past
  // its last.
  std::vector<Token> tokens(const xmlNode *p, double fallback_pt, double scale, long &pos) {
    std::vector<Token> out;
    auto add_text = [&](const xmlNode *run, const std::u32string &s) {
      const xmlNode *rpr = xml::first_child(run, A, "rPr");
      Token base;
      // The run's own size, else the paragraph's, with the autofit scale applied here: sz="2400"
      // at 0.9 is 21.6 points. The fallback must therefore come in unscaled.
      base.size = number(rpr, "sz", fallback_pt * 100) / 100.0 * scale;
      base.bold = xml::attr(rpr, "b").value_or("0") == "1";
      if (auto c = rpr ? colour(rpr) : std::nullopt)
        base.rgb = *c;
      for (char32_t c : s) {
        const bool space = c == U' ' || c == U'\t';
        Token::Kind k = space ? Token::Space : Token::Text;
        // A new token starts where the kind, size or weight changes and on both sides of a CJK
        // character: "ab 中文" becomes "ab", a space, "中" and "文". Neighbouring runs of equal looks
        // join, so a word split over two runs does not wrap in the middle.
        if (out.empty() || out.back().kind != k || breaks_anywhere(c) ||
            (!out.back().chars.empty() && breaks_anywhere(out.back().chars.back())) ||
            out.back().size != base.size || out.back().bold != base.bold) {
          out.push_back(base);
          out.back().kind = k;
          out.back().pos = pos;
        }
        // A tab is stored as one blank but, like any character, takes one position, so positions
        // keep matching the text.
        out.back().chars += space ? U' ' : c;
        ++out.back().len;
        ++pos;
      }
    };
    for (const xmlNode *c : xml::children(p)) {
      if (xml::is(c, A, "r") || xml::is(c, A, "fld")) {
        if (const xmlNode *t = xml::first_child(c, A, "t"))
          add_text(c, text::decode(xml::text(t)));
      } else if (xml::is(c, A, "br")) {
        Token t;
        t.kind = Token::Break;
        // A line break takes one position in the text, as a character does.
        t.pos = pos++;
        t.len = 1;
        out.push_back(t);
      } else if (const xmlNode *eq = equation_of(c)) {
        // the equation's characters count as its text does, drawn or not
        long len = 0;
        for (const xmlNode *mt : xml::descendants(eq, M, "t"))
          len += static_cast<long>(text::decode(xml::text(mt)).size());
        if (const xmlNode *m = math_of(c)) {
          Token t;
          t.kind = Token::Math;
          t.math = m;
          t.pos = pos;
          t.len = len;
          t.size = fallback_pt * scale;
          // The first run with a size of its own sets the size of the whole equation; without one
          // it has the paragraph's.
          for (const xmlNode *r : xml::descendants(m, M, "r"))
            if (const xmlNode *rpr = xml::first_child(r, A, "rPr"))
              if (xml::attr(rpr, "sz")) {
                t.size = number(rpr, "sz", fallback_pt * 100) / 100.0 * scale;
                break;
              }
          out.push_back(t);
        }
        pos += len;
      }
    }
    // Only now, as the last token may grow with each run that is added.
    for (Token &t : out)
      measure(t);
    return out;
  }

  // A laid-out line in pixels. Its tokens belong to the paragraphs in Laid and must not outlive
  // them.
  struct Line {
    std::vector<const Token *> tokens;
    double width = 0, ascent = 0, descent = 0;
    double indent = 0; // pixels from the text area's left
    char32_t bullet = 0;
    double bullet_x = 0, bullet_size = 0;
    std::string align;
    long start = 0, end = 0; // its positions, the break or paragraph mark that ends it included
    bool wrapped = false;    // it ends where the text wraps, not at a break or paragraph end
  };

  // The lines of a text laid out in a text area width pixels wide, wrapping there when wrap.
  struct Laid {
    deckroom::Room room; // what the paragraphs and lines take, first made, last let go
    // Moving a Laid keeps the token buffers where they are, so it can be returned by value; a
    // copy's lines would still point into the original.
    std::vector<std::vector<Token>> paragraphs; // lines point into these
    std::vector<Line> lines;
    double height = 0;
  };

  // What a paragraph's tokens take, with the line entries that point at them.
  static std::size_t bytes_of(const std::vector<Token> &tokens) {
    // Counts what is allocated, not what is used. Strings with a capacity of up to 3 are taken to
    // sit inside the Token, which is already counted.
    std::size_t n = tokens.capacity() * (sizeof(Token) + sizeof(const Token *));
    for (const Token &t : tokens)
      n += t.advances.capacity() * sizeof(double) +
           (t.chars.capacity() > 3 ? (t.chars.capacity() + 1) * sizeof(char32_t) : 0);
    return n;
  }

  // Adds the body's lines to out, which must start empty: positions count from 0 here, and the
  // height sums the lines in it. Without wrap the width has no effect.
  void lay_out(const xmlNode *s, const xmlNode *body, double width, bool wrap, Laid &out) {
    double scale = 1;
    // The shrink the file records for text that would not fit: fontScale="62500" makes sizes 0.625
    // of what they were. It is not worked out anew.
    if (const xmlNode *fit = path_child(s, {"txBody", "bodyPr", "normAutofit"}))
      scale = number(fit, "fontScale", 100000) / 100000.0;
    const auto paras = xml::children(body, A, "p");
    out.room.add(paras.size() * (sizeof(std::vector<Token>) + sizeof(Line)));
    out.paragraphs.reserve(paras.size());
    long pos = 0;
    for (std::size_t k = 0; k < paras.size(); ++k) {
      const xmlNode *p = paras[k];
      const Style st = st_.style_of(s, p);
      const double size = st.size() * scale;
      const long first = pos;
      // Dividing by the scale gives back the unscaled size, because tokens applies the scale
      // itself; passing size would shrink the text twice.
      out.paragraphs.push_back(tokens(p, size / scale, scale, pos));
      const auto &toks = out.paragraphs.back();
      out.room.add(bytes_of(toks));
      // A hanging bullet has a negative indent: marL 342900 and indent -342900 are 27 and -27
      // points, so the bullet stands at 0 and the text at 27 points.
      const double marl = st.emu("marL").value_or(0) / EMU_PER_PT * sx_;
      const double indent = st.emu("indent").value_or(0) / EMU_PER_PT * sx_;
      const char32_t bullet = toks.empty() ? U'\0' : st.bullet();
      // A paragraph that holds one display equation shows it where the equation says.
      std::string align = st.align();
      // Applies only when the equation is the paragraph's sole token. An equation that states no
      // side, or an unknown one, is centred whatever the paragraph's alignment.
      if (toks.size() == 1 && toks[0].kind == Token::Math &&
          xml::is(toks[0].math, M, "oMathPara")) {
        const xmlNode *jc = path_child(toks[0].math, {"oMathParaPr", "jc"});
        const std::string v = jc ? xml::attr(jc, "val", M).value_or("") : "";
        align = v == "left" ? "l" : v == "right" ? "r" : "ctr";
      }
      Line line;
      line.indent = marl;
      line.align = align;
      line.bullet = bullet;
      line.bullet_x = std::max(0.0, marl + indent);
      line.bullet_size = size * sy_;
      line.start = first;
      // an empty paragraph is as tall as its end mark says
      const xmlNode *end = xml::first_child(p, A, "endParaRPr");
      // Used only for lines that hold no tokens; an end mark with sz="1200" makes an empty
      // paragraph 12 points * 1.2 tall, before scaling.
      const double px =
          (toks.empty() && end ? number(end, "sz", size / scale * 100) / 100.0 * scale : size) *
          sy_;
      // Stores the current line and begins the next with the same indent and alignment but no
      // bullet, since only a paragraph's first line shows one. The line left open after the last
      // call is dropped.
      auto close = [&](long to, bool wrapped) {
        if (line.ascent == 0 && line.descent == 0) {
          line.ascent = 0.93 * px;
          line.descent = 0.27 * px;
        }
        line.end = to;
        line.wrapped = wrapped;
        out.lines.push_back(std::move(line));
        line = Line{};
        line.indent = marl;
        line.align = align;
        line.start = to;
      };
      for (const Token &t : toks) {
        if (t.kind == Token::Break) {
          close(t.pos + t.len, false);
          continue;
        }
        // At width 100, a line filled to 90 with a word of 30 next gives 120, so the word opens a
        // new line. The first token of a line is placed even if too wide, or the text would not
        // advance, and spaces may run past the edge.
        if (wrap && !line.tokens.empty() && t.kind != Token::Space &&
            line.indent + line.width + t.width > width)
          close(t.pos, true);
        // Blanks at the start of a line are not placed, but their positions still count and places
        // gives them zero width.
        if (line.tokens.empty() && t.kind == Token::Space)
          continue;
        line.tokens.push_back(&t);
        line.width += t.width;
        line.ascent = std::max(line.ascent, t.ascent);
        line.descent = std::max(line.descent, t.descent);
      }
      const bool mark = k + 1 < paras.size(); // the paragraph mark, on its last line
      // The mark between paragraphs takes one position, the last paragraph has none: "ab" and "c"
      // make lines from 0 to 3 and from 3 to 4.
      close(pos + (mark ? 1 : 0), false);
      pos += mark ? 1 : 0;
    }
    for (const Line &l : out.lines)
      out.height += l.ascent + l.descent;
  }

  // A line's width without the spaces it ends in.
  static double used_width(const Line &l) {
    // Trailing blanks would otherwise push centred or right-aligned text off its place.
    double trailing = 0;
    for (auto it = l.tokens.rbegin(); it != l.tokens.rend() && (*it)->kind == Token::Space; ++it)
      trailing += (*it)->width;
    return l.width - trailing;
  }

  // The shape's text laid out in its box of w pixels wide.
  Laid laid_in(const xmlNode *s, const xmlNode *body, double w) {
    const auto [lins, tins, rins, bins] = st_.insets(s);
    const bool wrap = st_.body_attr(s, "wrap").value_or("square") != "none";
    Laid laid;
    // Must compute the same width as place does, or alignment would not fit the wrapping.
    lay_out(s, body, std::max(1.0, w - (lins + rins) * sx_), wrap, laid);
    return laid;
  }

  // Where a line of laid-out text stands, in pixels: its top and baseline, the left of the text
  // area, the left of each of its tokens and the room each takes (a justified line's spaces, or
  // the gaps between its characters, widened), and where its last token ends.
  struct Placed {
    double top = 0, base = 0, area_left = 0, right = 0;
    std::vector<double> lefts, extra;
  };

  // The lines of laid in a shape's box of x, y, w, h pixels, as its anchoring and alignment
  // put them.
  std::vector<Placed> place(const xmlNode *s, const Laid &laid, double x, double y, double w,
                            double h) {
    const auto [lins, tins, rins, bins] = st_.insets(s);
    const std::string anchor = st_.body_attr(s, "anchor").value_or("t");
    const double left = x + lins * sx_, top = y + tins * sy_;
    const double width = std::max(1.0, w - (lins + rins) * sx_);
    const double height = h - (tins + bins) * sy_;
    double yy = top;
    if (anchor == "ctr")
      yy = top + (height - laid.height) / 2;
    else if (anchor == "b")
      yy = top + height - laid.height;
    std::vector<Placed> out;
    out.reserve(laid.lines.size());
    for (const Line &l : laid.lines) {
      Placed pl;
      pl.top = yy;
      pl.base = yy + l.ascent;
      pl.area_left = left;
      const double used = used_width(l);
      double xx = left + l.indent;
      if (l.align == "ctr")
        xx = left + l.indent + (width - l.indent - used) / 2;
      else if (l.align == "r")
        xx = left + width - used;
      pl.extra.assign(l.tokens.size(), 0.0);
      const double room = width - l.indent - used;
      // Only lines that wrapped are stretched; a line before a break or at a paragraph's end keeps
      // its natural width.
      if (l.align == "just" && l.wrapped && room > 0) {
        // the room left goes to the spaces between words, else between the characters
        std::size_t last = l.tokens.size();
        // Trailing blanks get no share, and neither does the last token drawn, so the text ends
        // exactly at the right edge.
        while (last > 0 && l.tokens[last - 1]->kind == Token::Space)
          --last;
        std::vector<std::size_t> gaps;
        for (std::size_t i = 0; i + 1 < last; ++i)
          if (l.tokens[i]->kind == Token::Space)
            gaps.push_back(i);
        // A line without inner spaces, as CJK text often is, spreads its tokens instead: 30 pixels
        // of room over 3 gaps is 10 each. With a single token there are no gaps and nothing is
        // divided.
        if (gaps.empty())
          for (std::size_t i = 0; i + 1 < last; ++i)
            gaps.push_back(i);
        for (std::size_t i : gaps)
          pl.extra[i] = room / static_cast<double>(gaps.size());
      }
      for (std::size_t i = 0; i < l.tokens.size(); ++i) {
        pl.lefts.push_back(xx);
        xx += l.tokens[i]->width + pl.extra[i];
      }
      // Lies behind trailing blanks, not at the end of the last word.
      pl.right = xx;
      out.push_back(std::move(pl));
      yy += l.ascent + l.descent;
    }
    return out;
  }

  // Draws what place positioned, each line on one baseline. Spaces are not drawn, as their room is
  // already in the next token's left.
  void text(const xmlNode *s, const xmlNode *body, double x, double y, double w, double h) {
    const Laid laid = laid_in(s, body, w);
    const std::vector<Placed> placed = place(s, laid, x, y, w, h);
    for (std::size_t k = 0; k < laid.lines.size(); ++k) {
      const Line &l = laid.lines[k];
      const Placed &pl = placed[k];
      // Bullets are drawn in black and in the regular face, whatever the first run looks like.
      if (l.bullet) {
        cairo_set_source_rgb(cr_, 0, 0, 0);
        slidefonts::draw(cr_, slidefonts::Style::Sans, l.bullet_size, pl.area_left + l.bullet_x,
                         pl.base, l.bullet);
      }
      for (std::size_t i = 0; i < l.tokens.size(); ++i) {
        const Token *t = l.tokens[i];
        cairo_set_source_rgb(cr_, t->rgb.r, t->rgb.g, t->rgb.b);
        if (t->kind == Token::Math) {
          t->drawing.draw(cr_, pl.lefts[i], pl.base);
        } else if (t->kind == Token::Text) {
          double cx = pl.lefts[i];
          // Steps by the advances measured earlier, so the characters land where places reports
          // them.
          for (std::size_t j = 0; j < t->chars.size(); ++j) {
            slidefonts::draw(cr_, face(*t), t->size * sy_, cx, pl.base, t->chars[j]);
            cx += t->advances[j];
          }
        }
      }
    }
  }

  cairo_t *cr_;
  const Styles::Impl &st_;
  const Parts *parts_;
  double sx_, sy_;
  // The slide's relationships by id, each with its type and member name; empty when the painter
  // only measures.
  std::map<std::string, std::pair<std::string, std::string>> slide_rels_;
};

} // namespace

// The box in points in the coordinates of the shape's parent, so groups around it are not applied;
// no value when neither the shape nor its placeholders state one.
std::optional<Box> shape_box(const xmlNode *shape, const Styles &styles) {
  const Geometry g = styles.impl().geometry(core(shape));
  if (!g.found)
    return std::nullopt;
  return Box{g.x, g.y, g.w, g.h};
}

namespace {

// Measures at the picture's own scale, so what it finds is what the picture then draws.
template <class Fn> auto measured(const Styles &styles, Fn fn) {
  // Measuring needs a cairo context but paints nothing, so one pixel is enough. The context is
  // declared after the surface and is therefore released before it.
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
  std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
  Painter painter(cr.get(), styles.impl(), nullptr, "", styles.impl().scale,
                  styles.impl().scale_down);
  return fn(painter);
}

} // namespace

TextExtent text_extent(const xmlNode *shape, const Styles &styles,
                       std::optional<double> box_width) {
  return measured(styles, [&](Painter &p) { return p.extent(core(shape), box_width); });
}

TextPlaces text_places(const xmlNode *shape, const Styles &styles) {
  return measured(styles, [&](Painter &p) { return p.places(core(shape)); });
}

bool export_png(const xmlDoc *slide, const std::string &member, const Package &package,
                const std::string &path, int width, int height) {
  // For a caller without a Styles at hand; the inherited trees are looked up for this one picture.
  const Styles styles(member, package);
  return export_png(slide, member, package, styles, path, width, height);
}

bool export_png(const xmlDoc *slide, const std::string &member, const Package &package,
                const Styles &styles, const std::string &path, int width, int height) {
  deckroom::Room room; // the page's pixels
  // RGB24 takes four bytes a pixel: 1280 by 720 is 3686400 bytes. The casts come before the
  // product, so it is not computed in int.
  room.add(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::unique_ptr<cairo_surface_t, SurfaceFree> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
  std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface.get()));
  // The page begins white; only the slide's own shapes are then drawn on it.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  // Pixels per point on each axis, so the page fills the picture even when the proportions differ;
  // 1280 pixels for 960 points is 1.3333. The page size must not be zero.
  const double sx = width / package.width_pt, sy = height / package.height_pt;
  Parts parts(package.members);
  Painter painter(cr.get(), styles.impl(), &parts, member, sx, sy);
  if (const xmlNode *root = xmlDocGetRootElement(slide))
    for (const xmlNode *tree : xml::descendants(root, P, "spTree")) {
      // Only the first shape tree is drawn; groups inside it are reached by the painter's own
      // recursion.
      painter.shapes(tree);
      break;
    }
  cairo_surface_flush(surface.get());
  // False when the file cannot be written, and also when the surface could not be made, as cairo
  // hands on the surface's error status.
  return cairo_surface_write_to_png(surface.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

} // namespace qbl::officesim::slidedraw
