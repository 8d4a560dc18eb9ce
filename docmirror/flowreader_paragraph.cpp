// Paragraph reader: paragraph properties, run content, run properties, symbols, pictures and
// the placement of floating pictures.
#include <libxml/parser.h>

#include <algorithm>
#include <unordered_set>

#include "docmirror/flowreader_internal.h"
#include "support/digest.h"
#include "support/fieldnest.h"
#include "support/json.h"
#include "support/text.h"

namespace qbl::flowreader {

using namespace detail;

namespace detail {

// ---- Run properties and symbols ----

RunProps _run_props(const xmlNode *rpr) {
  RunProps p;
  if (!rpr)
    return p;
  // A toggle counts as on when its element is present without a val, or with a val other than "0",
  // "false" or "none". An absent element is off. The "none" case matters for underline, where val
  // names a line style.
  auto on = [&](std::string_view tag) {
    xmlNode *el = child(rpr, W, tag);
    if (!el)
      return false;
    auto v = attr(el, "val");
    return !v || (*v != "0" && *v != "false" && *v != "none");
  };
  p.b = on("b");
  p.i = on("i");
  p.u = on("u");
  p.st = on("strike");
  // Sizes are in half-points, so val "21" gives 10.5. A missing or unreadable size leaves p.sz
  // unset.
  if (xmlNode *s = child(rpr, W, "sz")) {
    std::string v = attr_or(s, "val");
    if (!v.empty())
      if (auto n = to_float(v))
        p.sz = *n * 0.5;
  }
  // Automatic colour and plain black are left unset, so such a run compares equal to one with no
  // colour at all and _paragraph can merge the two.
  if (xmlNode *col = child(rpr, W, "color")) {
    std::string v = lower(attr_or(col, "val"));
    if (!v.empty() && v != "auto" && v != "000000")
      p.c = v;
  }
  // The first three letters become the stored value: "superscript" gives "sup" and "subscript"
  // gives "sub". Other values, such as "baseline", leave it unset.
  if (xmlNode *e = child(rpr, W, "vertAlign")) {
    std::string v = attr_or(e, "val");
    if (v == "superscript" || v == "subscript")
      p.va = v.substr(0, 3);
  }
  if (xmlNode *h = child(rpr, W, "highlight")) {
    auto v = attr(h, "val");
    if (v && *v != "none")
      p.hl = *v;
  }
  // A run is marked ea when its font hint says eastAsia, or when the same non-empty font is named
  // for both ascii and eastAsia text. The hint is compared without regard to case, the two font
  // names exactly.
  if (xmlNode *f = child(rpr, W, "rFonts")) {
    std::string hint = lower(attr_or(f, "hint"));
    std::string ascii = strip(attr_or(f, "ascii"));
    std::string east = strip(attr_or(f, "eastAsia"));
    p.ea = hint == "eastasia" || (!ascii.empty() && ascii == east);
  }
  return p;
}

// Symbol-font codes to Unicode, after the published mapping of the Symbol encoding.
constexpr std::pair<int, char32_t> SYMBOL_FONT[] = {
    {0x41, U'Α'}, {0x42, U'Β'}, {0x43, U'Χ'}, {0x44, U'Δ'}, {0x45, U'Ε'}, {0x46, U'Φ'},
    {0x47, U'Γ'}, {0x48, U'Η'}, {0x49, U'Ι'}, {0x4A, U'ϑ'}, {0x4B, U'Κ'}, {0x4C, U'Λ'},
    {0x4D, U'Μ'}, {0x4E, U'Ν'}, {0x4F, U'Ο'}, {0x50, U'Π'}, {0x51, U'Θ'}, {0x52, U'Ρ'},
    {0x53, U'Σ'}, {0x54, U'Τ'}, {0x55, U'Υ'}, {0x56, U'ς'}, {0x57, U'Ω'}, {0x58, U'Ξ'},
    {0x59, U'Ψ'}, {0x5A, U'Ζ'}, {0x61, U'α'}, {0x62, U'β'}, {0x63, U'χ'}, {0x64, U'δ'},
    {0x65, U'ε'}, {0x66, U'φ'}, {0x67, U'γ'}, {0x68, U'η'}, {0x69, U'ι'}, {0x6A, U'ϕ'},
    {0x6B, U'κ'}, {0x6C, U'λ'}, {0x6D, U'μ'}, {0x6E, U'ν'}, {0x6F, U'ο'}, {0x70, U'π'},
    {0x71, U'θ'}, {0x72, U'ρ'}, {0x73, U'σ'}, {0x74, U'τ'}, {0x75, U'υ'}, {0x76, U'ϖ'},
    {0x77, U'ω'}, {0x78, U'ξ'}, {0x79, U'ψ'}, {0x7A, U'ζ'}, {0x22, U'∀'}, {0x24, U'∃'},
    {0x2A, U'∗'}, {0x2D, U'−'}, {0x40, U'≅'}, {0x5E, U'⊥'}, {0x7E, U'∼'}, {0xA2, U'′'},
    {0xA3, U'≤'}, {0xA4, U'⁄'}, {0xA5, U'∞'}, {0xAB, U'↔'}, {0xAC, U'←'}, {0xAD, U'↑'},
    {0xAE, U'→'}, {0xAF, U'↓'}, {0xB0, U'°'}, {0xB1, U'±'}, {0xB2, U'″'}, {0xB3, U'≥'},
    {0xB4, U'×'}, {0xB5, U'∝'}, {0xB6, U'∂'}, {0xB7, U'•'}, {0xB8, U'÷'}, {0xB9, U'≠'},
    {0xBA, U'≡'}, {0xBB, U'≈'}, {0xBC, U'…'}, {0xC5, U'⊕'}, {0xC6, U'∅'}, {0xC7, U'∩'},
    {0xC8, U'∪'}, {0xC9, U'⊃'}, {0xCA, U'⊇'}, {0xCB, U'⊄'}, {0xCC, U'⊂'}, {0xCD, U'⊆'},
    {0xCE, U'∈'}, {0xCF, U'∉'}, {0xD0, U'∠'}, {0xD1, U'∇'}, {0xD5, U'∏'}, {0xD6, U'√'},
    {0xD7, U'⋅'}, {0xD8, U'¬'}, {0xD9, U'∧'}, {0xDA, U'∨'}, {0xDB, U'⇔'}, {0xDC, U'⇐'},
    {0xDD, U'⇑'}, {0xDE, U'⇒'}, {0xDF, U'⇓'}, {0xE5, U'∑'}, {0xF2, U'∫'},
};
// Adding or removing a row of the table means changing this count with it.
static_assert(std::size(SYMBOL_FONT) == 107);

// Reads an optional sign, an optional 0x and then hex digits, ignoring white space around them.
// Empty text, a bare sign, a bare "0x" or any other character gives nullopt, which _sym_char turns
// into the replacement character.
static std::optional<int64_t> parse_hex(std::string_view s) {
  std::string t = strip(s);
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-'))
    neg = t[i++] == '-';
  if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X'))
    i += 2;
  if (i == t.size())
    return std::nullopt;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    int d = std::isdigit(static_cast<unsigned char>(t[i])) ? t[i] - '0'
            : (t[i] >= 'a' && t[i] <= 'f')                 ? t[i] - 'a' + 10
            : (t[i] >= 'A' && t[i] <= 'F')                 ? t[i] - 'A' + 10
                                                           : -1;
    if (d < 0)
      return std::nullopt;
    // Once v reaches 2^40 further digits are still checked but no longer added, so v stays below
    // 2^44 and cannot overflow however long the input is.
    if (v < (int64_t(1) << 40))
      v = v * 16 + d; // saturates far above the Unicode range
  }
  return neg ? -v : v;
}

// Looks the code up in the Symbol table when the font is Symbol; for other fonts, or for a code
// the table lacks, the code itself is taken as a Unicode code point. What cannot be a printable
// code point comes back as U+FFFD, so the result is not empty.
std::string _sym_char(const std::optional<std::string> &font,
                      const std::optional<std::string> &code) {
  static const std::string REPLACEMENT = text::encode(U'\uFFFD');
  auto n = parse_hex(code.value_or(""));
  if (!n)
    return REPLACEMENT;
  // Symbol fonts are often addressed through the private use area, so codes from 0xF000 up are cut
  // to their low byte for the lookup: F061 becomes 0x61, which the table maps to alpha. The uncut
  // value is kept in n for the fallback below.
  int64_t low = *n >= 0xF000 ? (*n & 0xFF) : *n;
  if (lower(strip(font.value_or(""))) == "symbol")
    for (auto [k, ch] : SYMBOL_FONT)
      if (k == low)
        return text::encode(ch);
  // The lower bound also catches negative numbers, which parse_hex can return, before the cast to
  // char32_t.
  if (*n > 0x10FFFF || *n < 32)
    return REPLACEMENT;
  // Lone surrogates cannot travel in UTF-8 text.
  if (*n >= 0xD800 && *n <= 0xDFFF)
    return REPLACEMENT;
  return text::encode(static_cast<char32_t>(*n));
}

// ---- Pictures ----

std::optional<std::array<int64_t, 4>> _src_rect(const xmlNode *node) {
  // Crop values are read in the order left, top, right, bottom, and _add_image writes them into
  // the key in that same order. These attributes have no namespace, hence the empty third argument
  // of attr_or.
  xmlNode *rect = first_desc(node, A, "srcRect");
  if (!rect)
    return std::nullopt;
  std::array<int64_t, 4> crop{};
  const char *names[] = {"l", "t", "r", "b"};
  bool any = false;
  for (int k = 0; k < 4; ++k) {
    std::string v = attr_or(rect, names[k], "");
    int64_t n = v.empty() ? 0 : to_int(v).value_or(0);
    // Negative insets are cut to 0, as is anything missing or unreadable, so a damaged srcRect can
    // only crop less.
    crop[k] = std::max<int64_t>(0, n);
    any = any || crop[k] != 0;
  }
  // An all-zero crop is reported as no crop, so the picture gets the same key as one without a
  // srcRect.
  if (!any)
    return std::nullopt;
  return crop;
}

// Resolves the relationship id against c.current_rels, registers the media in c.images and returns
// its key, or nullopt when the id leads to no media. The relationships of the part being read must
// therefore be the current ones at the time of the call.
std::optional<ImageKey> _add_image(DocxContent &c, std::string_view rid,
                                   const std::optional<std::array<int64_t, 4>> &crop) {
  auto media = c.pkg->media_by_rid(rid, c.current_rels);
  if (!media)
    return std::nullopt;
  ImageKey key = "m" + c.pkg->media_digest(media->first, *media->second);
  // The crop lives in the key alone; the stored entry is the uncropped media. Insets of 1000, 0,
  // 2000, 0 add "_c1000_0_2000_0", so two crops of one picture stay apart.
  if (crop)
    key += "_c" + std::to_string((*crop)[0]) + "_" + std::to_string((*crop)[1]) + "_" +
           std::to_string((*crop)[2]) + "_" + std::to_string((*crop)[3]);
  c.images.add(key, ImageEntry{media->first, media->second});
  return key;
}

// Stores the drawing's description as canonical JSON and hashes exactly those bytes, so equal
// descriptions get equal keys. The "v" in front keeps these keys apart from the "m" keys of
// _add_image.
ImageKey _add_vector(DocxContent &c, const Json &spec) {
  auto bytes = std::make_shared<const std::string>(json::canonical(spec));
  ImageKey key = "v" + digest::md5_hex16(*bytes);
  c.images.add(key, ImageEntry{std::string(_VECTOR_PART), bytes});
  return key;
}

// Returns width and height in points, from wp:extent if it gives two positive numbers, else from
// a:ext. There are 12700 EMU to a point, so cx 914400 is 72 points. A pair of zeros means that no
// usable size was found.
std::pair<double, double> _drawing_size(const xmlNode *node) {
  const std::pair<std::string_view, std::string_view> names[] = {{WP, "extent"}, {A, "ext"}};
  for (auto [ns, local] : names) {
    xmlNode *el = first_desc(node, ns, local);
    if (!el)
      continue;
    auto cx = to_float(attr(el, "cx", "").value_or("0"));
    auto cy = to_float(attr(el, "cy", "").value_or("0"));
    if (!cx || !cy)
      continue;
    double w = *cx / 12700, h = *cy / 12700;
    if (w > 0 && h > 0)
      return {w, h};
  }
  return {0, 0};
}

// The value with every "pt" taken out, also one that taking out another closes up ("pptt"):
// a "t" that meets the "p" kept last takes it back, so a value of any length is one pass.
static std::string without_pt(std::string_view value) {
  // For "12.5pt" the final t removes the p and leaves "12.5". For "pptt" the buffer goes p, pp, p,
  // empty, where a single search and replace would have left "pt" behind.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == 't' && !out.empty() && out.back() == 'p')
      out.pop_back();
    else
      out += c;
  }
  return out;
}

// Declarations of a VML style attribute: (name, value) with "pt" taken out of the value.
static std::vector<std::pair<std::string, std::string>> style_decls(std::string_view style) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The test is "at most", because end may equal the size; start then becomes size + 1 and the
  // loop stops. An empty style gives one empty piece, which has no colon and is skipped.
  while (start <= style.size()) {
    size_t end = style.find(';', start);
    if (end == std::string_view::npos)
      end = style.size();
    std::string_view piece = style.substr(start, end - start);
    start = end + 1;
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos)
      continue;
    // "Width: 100PT" becomes the pair "width" and "100". Repeated names are all kept in order,
    // which lets the caller decide which one counts.
    std::string name = lower(strip(piece.substr(0, colon)));
    std::string value = lower(strip(piece.substr(colon + 1)));
    out.emplace_back(name, without_pt(value));
  }
  return out;
}

std::pair<double, double> _vml_size(const xmlNode *node) {
  xmlNode *shape = first_desc(node, V, "shape");
  if (!shape)
    return {0, 0};
  double w = 0.0, h = 0.0;
  // A later declaration replaces an earlier one, but one whose value to_float turns down leaves
  // the size found so far. The result is in points, as without_pt has removed that unit; a side
  // that is not given stays 0.
  for (auto &[name, value] : style_decls(attr_or(shape, "style", ""))) {
    if (name == "width")
      w = to_float(value).value_or(w);
    else if (name == "height")
      h = to_float(value).value_or(h);
  }
  return {w, h};
}

// Tries three sources in turn: a DrawingML blip, VML image data, then the vector service if one is
// set. The first of the two picture forms that carries a relationship id settles the matter, even
// if its media is not found; the key is then empty, and picture() drops it.
PictureRef _image_from_run(DocxContent &c, const xmlNode *node) {
  if (xmlNode *blip = first_desc(node, A, "blip")) {
    std::string rid = attr_or(blip, "embed", R);
    // An embedded picture is preferred; the id of a linked one is used if there is no embed id.
    if (rid.empty())
      rid = attr_or(blip, "link", R);
    if (!rid.empty()) {
      auto crop = _src_rect(node);
      auto key = _add_image(c, rid, crop);
      auto [w, h] = _drawing_size(node);
      return {key, w, h};
    }
  }
  if (xmlNode *im = first_desc(node, V, "imagedata")) {
    std::string rid = attr_or(im, "id", R);
    if (!rid.empty()) {
      auto key = _add_image(c, rid);
      auto [w, h] = _vml_size(node);
      return {key, w, h};
    }
  }
  if (!c.services.vector_parse)
    return {};
  auto spec = c.services.vector_parse(node);
  if (!spec)
    return {};
  // A width or height that is missing or not a number counts as 0.
  auto num = [&](const char *k) {
    auto it = spec->find(k);
    return it != spec->end() && it->is_number() ? it->get<double>() : 0.0;
  };
  return {_add_vector(c, *spec), num("w"), num("h")};
}

// ---- Floating pictures ----

std::optional<FloatPlacement> _float_of_drawing(const DocxContent &c, const xmlNode *node) {
  // Decides whether a drawing floats and where, or returns nullopt for one that stays in line. It
  // floats with square, tight or through wrapping, and with wrapNone unless it lies behind the
  // text; a drawing without an anchor, or with text above and below alone, does not.
  xmlNode *anchor = child(node, WP, "anchor");
  if (!anchor)
    return std::nullopt;
  if (child(anchor, WP, "wrapTopAndBottom"))
    return std::nullopt;
  if (child(anchor, WP, "wrapNone")) {
    // Behind the text: the file format keeps behindDoc on the anchor, wp:wrapNone is empty.
    std::string behind = attr_or(anchor, "behindDoc", "");
    if (behind == "1" || behind == "true")
      return std::nullopt;
  } else if (!child(anchor, WP, "wrapSquare") && !child(anchor, WP, "wrapTight") &&
             !child(anchor, WP, "wrapThrough")) {
    return std::nullopt;
  }
  // Three outcomes are kept apart: a missing element or an unreadable number gives nullopt, an
  // empty element gives 0, and a number is converted to points.
  auto emu = [](const xmlNode *el, std::string_view name) -> std::optional<double> {
    xmlNode *ch = el ? child(el, WP, name) : nullptr;
    if (!ch)
      return std::nullopt;
    std::string t = _txt(ch);
    if (t.empty())
      return 0.0;
    auto v = to_float(t);
    if (!v)
      return std::nullopt;
    return *v / 12700;
  };
  auto [w, h] = _drawing_size(node);
  (void)h;
  // A picture wider than 72 percent of c.page_pt leaves too little room for text beside it and
  // becomes a "block" below. With page_pt 400 the limit is 288 points. An unknown page width of 0
  // turns the test off.
  bool wide = c.page_pt > 0 && w > 0.72 * c.page_pt;
  std::string side;
  std::optional<double> x;
  if (xmlNode *posH = child(anchor, WP, "positionH")) {
    // A named alignment is preferred to an offset. Left and right set the side and leave x empty;
    // center computes x, so with page_pt 400 a picture 200 wide gets x 100.
    std::string align = strip(_txt(child(posH, WP, "align")));
    if (align == "left" || align == "right") {
      side = align;
    } else if (align == "center") {
      x = std::max(0.0, (c.page_pt - w) / 2);
      side = "center";
    } else if ((x = emu(posH, "posOffset"))) {
      // An offset measured from the page edge is moved to start at the left margin: 1270000 EMU is
      // 100 points, and with page_left_pt at 90 that leaves 10. The side is then chosen by whether
      // x lies beyond 40 percent of page_pt.
      if (attr_or(posH, "relativeFrom", "") == "page")
        *x -= c.page_left_pt;
      x = std::max(0.0, *x);
      side = *x > 0.4 * c.page_pt ? "right" : "left";
    }
  }
  double y = 0.0;
  // A vertical offset from the top of the page says nothing about the distance from this
  // paragraph, so y stays 0 for it.
  if (xmlNode *posV = child(anchor, WP, "positionV"))
    if (attr_or(posV, "relativeFrom", "") != "page")
      y = emu(posV, "posOffset").value_or(0.0);
  auto dist = [&](const char *name) {
    std::string v = attr_or(anchor, name, "");
    return v.empty() ? std::optional<double>(0.0) : to_float(v);
  };
  auto dl = dist("distL"), dr = dist("distR"), db = dist("distB");
  FloatPlacement fp;
  // Being wide outranks any side that was found, and a drawing with no readable horizontal
  // position goes to the right.
  fp.side = wide ? "block" : !side.empty() ? side : "right";
  fp.x = x;
  fp.y = std::max(0.0, y);
  // The three distances are taken together: a missing one counts as 0, but a single unreadable one
  // discards all three, and dl and dr keep the defaults of FloatPlacement.
  if (dl && dr && db) {
    fp.dl = *dl / 12700;
    fp.dr = *dr / 12700;
    fp.db = *db / 12700;
  } else {
    fp.db = 0.0;
  }
  return fp;
}

// The first node at or below root, in document order, for which `hit` holds.
template <class Hit> static const xmlNode *first_where(const xmlNode *root, Hit hit) {
  // The walk follows the child, next and parent links instead of recursing, so a deeply nested
  // tree costs no stack. The test is also put to text and other non-element nodes, so callers
  // check the type themselves.
  const xmlNode *cur = root;
  while (cur) {
    if (hit(cur))
      return cur;
    // Only elements are entered. The children of an entity reference node belong to the entity's
    // declaration, and following them would lead out of this subtree.
    if (cur->type == XML_ELEMENT_NODE && cur->children) {
      cur = cur->children;
      continue;
    }
    // Climbs to the nearest ancestor that has a next sibling, stopping at root so that the
    // siblings of root itself are not searched.
    while (cur && cur != root && !cur->next)
      cur = cur->parent;
    if (!cur || cur == root)
      return nullptr;
    cur = cur->next;
  }
  return nullptr;
}

// Matches by local name in any namespace, root included.
static const xmlNode *first_named(const xmlNode *root, std::string_view local) {
  return first_where(
      root, [&](const xmlNode *n) { return n->type == XML_ELEMENT_NODE && _local(n) == local; });
}

// The VML counterpart of _float_of_drawing, tried by picture() when that one finds no placement.
// The shape must have position:absolute in its style, and a wrap element, if there is one, must
// name no type or be square, tight or through.
std::optional<FloatPlacement> _float_of_vml(const DocxContent &c, const xmlNode *node) {
  xmlNode *shape = first_desc(node, V, "shape");
  if (!shape)
    return std::nullopt;
  std::string style = lower(attr_or(shape, "style", ""));
  if (style.find("position:absolute") == std::string::npos)
    return std::nullopt;
  if (const xmlNode *wrap = first_named(shape, "wrap")) {
    std::string kind = lower(attr_or(wrap, "type", ""));
    if (!kind.empty() && kind != "square" && kind != "tight" && kind != "through")
      return std::nullopt;
  }
  double x = 0.0, y = 0.0;
  size_t start = 0;
  while (start <= style.size()) {
    size_t end = style.find(';', start);
    if (end == std::string::npos)
      end = style.size();
    std::string piece = strip(std::string_view(style).substr(start, end - start));
    start = end + 1;
    // Both names are matched at the start of the trimmed piece, colon included, so
    // "margin-left:30pt" sets x to 30 and other declarations are passed over.
    bool left = piece.rfind("margin-left:", 0) == 0, top = piece.rfind("margin-top:", 0) == 0;
    if (!left && !top)
      continue;
    const std::string value = without_pt(std::string_view(piece).substr(piece.find(':') + 1));
    if (auto v = to_float(strip(value)))
      (left ? x : y) = *v;
  }
  FloatPlacement fp;
  // There is no alignment to go by here, so the side follows from x alone, with the same 40
  // percent limit as for drawings.
  fp.side = x > 0.4 * c.page_pt ? "right" : "left";
  fp.x = x;
  fp.y = std::max(0.0, y);
  fp.dl = 9.0;
  fp.dr = 9.0;
  return fp;
}

// ---- Paragraph reader ----

constexpr std::string_view TRANSPARENT[] = {
    "hyperlink", "smartTag", "sdt", "sdtContent", "customXml", "ins", "moveTo", "bdo", "dir"};

constexpr std::pair<std::string_view, int> _ALIGN[] = {
    {"left", 0}, {"center", 1}, {"right", 2}, {"both", 3}, {"distribute", 4}};

// Counts code points, not bytes, so a cut cannot fall inside a UTF-8 sequence.
static std::string first_chars(std::string_view s, size_t n) {
  std::u32string cps = text::decode(s);
  if (cps.size() > n)
    cps.resize(n);
  return text::encode(cps);
}

// The XML text of one equation, namespaces in scope declared on it, so it parses alone.
static std::string omml_text(const xmlNode *om) {
  // The copy gets a document of its own, which frees it on return and keeps the added declarations
  // out of the source tree. The text is serialized before that happens.
  xml::DocPtr doc = xml::new_doc();
  xmlNode *copy = xmlDocCopyNode(const_cast<xmlNode *>(om), doc.get(), 1);
  if (!copy)
    return xml::serialize(om);
  xmlDocSetRootElement(doc.get(), copy);
  // The list holds the namespaces in scope at the equation, those of its ancestors included.
  // Prefixes the copy declares already are left alone. The caller must free the list itself, while
  // the entries still belong to the source tree.
  if (xmlNs **list = xmlGetNsList(om->doc, om)) {
    for (xmlNs **ns = list; *ns; ++ns) {
      bool have = false;
      for (xmlNs *d = copy->nsDef; d; d = d->next)
        if (xmlStrEqual(d->prefix, (*ns)->prefix))
          have = true;
      if (!have)
        xmlNewNs(copy, (*ns)->href, (*ns)->prefix);
    }
    xmlFree(list);
  }
  std::string out = xml::serialize(copy);
  // The text directly behind the element is carried along. The loop in reads_back_alike goes over
  // the same nodes, so the two must change together.
  for (const xmlNode *t = om->next;
       t && (t->type == XML_TEXT_NODE || t->type == XML_CDATA_SECTION_NODE); t = t->next)
    if (t->content)
      out += reinterpret_cast<const char *>(t->content);
  return out;
}

// Attribute values are not among the children that first_where visits, so each element's
// attributes are searched here as well.
static bool holds_entity_ref(const xmlNode *root) {
  return first_where(root, [](const xmlNode *n) {
           if (n->type == XML_ENTITY_REF_NODE)
             return true;
           if (n->type == XML_ELEMENT_NODE)
             for (const xmlAttr *a = n->properties; a; a = a->next)
               for (const xmlNode *v = a->children; v; v = v->next)
                 if (v->type == XML_ENTITY_REF_NODE)
                   return true;
           return false;
         }) != nullptr;
}

// The equation's text reads back as the element's own tree: the package was parsed strictly,
// nothing inside refers to an entity (a text of its own does not know them), and what follows
// the element, which its text carries, is white space only.
static bool reads_back_alike(const DocxContent &c, const xmlNode *om) {
  // A tree rebuilt by a recovering parse may differ from what its text would parse to, so the text
  // route is taken for the whole package.
  if (c.pkg->recovered)
    return false;
  for (const xmlNode *t = om->next;
       t && (t->type == XML_TEXT_NODE || t->type == XML_CDATA_SECTION_NODE); t = t->next)
    for (const xmlChar *ch = t->content; ch && *ch; ++ch)
      if (*ch != ' ' && *ch != '\t' && *ch != '\r' && *ch != '\n')
        return false;
  return !holds_entity_ref(om);
}

namespace {

// Walks one paragraph and appends its content to items in document order. nest and codes must stay
// equally deep: each begin comes with a push and each end with a pop, because code_owner gives an
// index into codes. Both containers are borrowed, so a Reader must not outlive them.
struct Reader {
  DocxContent &c;
  std::vector<InlineItem> &items;
  // The fields open at this place, and the code collected for each, innermost last.
  fieldnest::FieldNest nest;
  std::vector<std::string> codes;

  // Turns the collected pieces into one text item and empties the buffer. It has to run before
  // anything else is appended to items, or the text would land behind what followed it.
  void flush_text(std::vector<std::string> &buf, const RunProps &props) {
    if (buf.empty())
      return;
    InlineItem item;
    item.t = "text";
    for (auto &piece : buf)
      item.s += piece;
    item.props = props;
    items.push_back(std::move(item));
    buf.clear();
  }

  // Stands in for a formula that could not be converted, showing at most 120 code points of its
  // text. A caller that passes a null node must supply plain, as emit_field does.
  void math_placeholder(const xmlNode *node, const std::optional<std::string> &plain = {}) {
    InlineItem item;
    item.t = "math";
    item.error = "公式无法解析";
    item.text = first_chars(strip(plain ? *plain : all_text(node)), 120);
    items.push_back(std::move(item));
  }

  // Adds one item per equation whatever happens: an empty one if there is no converter, the LaTeX
  // on success, a placeholder on failure. The quicker node converter is used if the text would
  // give the same tree; otherwise the equation goes through omml_text.
  void emit_one(const xmlNode *om) {
    InlineItem item;
    item.t = "math";
    if (!c.eqtotex) {
      items.push_back(std::move(item));
      return;
    }
    // Whatever the converter throws is caught and logged here, so one bad equation does not cost
    // the rest of the document. The item is pushed after the conversion, so no half-filled one is
    // left.
    try {
      item.latex = c.eqtotex.node && reads_back_alike(c, om) ? c.eqtotex.node(om)
                                                             : c.eqtotex.text(omml_text(om));
    } catch (...) {
      log_line(c, LogLevel::Debug, "原生公式转换失败，用占位符", std::current_exception());
      math_placeholder(om);
      return;
    }
    items.push_back(std::move(item));
  }

  // Each equation of a display block is an item of its own, in order.
  void emit_omml(const xmlNode *node) {
    if (_local(node) == "oMath")
      return emit_one(node);
    for (xmlNode *om : xml::children(node, M, "oMath"))
      emit_one(om);
  }

  // Returns false if the code is not one the service converts, and the field's stored result is
  // then shown as usual. True means a formula or a placeholder has been added in its place.
  bool emit_field(const std::string &fcode) {
    EqFieldResult r = c.services.convert_field ? c.services.convert_field(fcode)
                                               : EqFieldResult{std::nullopt, ""};
    if (!r.kind)
      return false;
    if (*r.kind == "math") {
      InlineItem item;
      item.t = "math";
      item.latex = r.text;
      items.push_back(std::move(item));
    } else {
      math_placeholder(nullptr, r.text);
    }
    return true;
  }

  // Splits a note mark into its first code point and the rest, the rest flagged auto_: "12"
  // becomes "1" and "2". Both carry note, from which _paragraph puts the whole mark together
  // again.
  void fixed_width(const std::string &mark, const RunProps &props) {
    if (mark.empty())
      return;
    std::u32string cps = text::decode(mark);
    InlineItem first;
    first.t = "text";
    first.s = text::encode(cps.substr(0, 1));
    first.props = props;
    first.note = true;
    items.push_back(first);
    if (cps.size() > 1) {
      InlineItem rest;
      rest.t = "text";
      rest.s = text::encode(cps.substr(1));
      rest.auto_ = true;
      rest.note = true;
      rest.props = props;
      items.push_back(std::move(rest));
    }
  }

  // Closes the innermost field; its code is converted at its end mark when it had no
  // separator, where it shows.
  void close_field() {
    // This must come before nest.end(), since field_shows and codes.back() both speak of the field
    // that is still open.
    if (nest.in_code() && nest.field_shows())
      emit_field(codes.back());
    nest.end();
    // An end mark without a begin finds codes empty, where pop_back would be undefined.
    if (!codes.empty())
      codes.pop_back();
  }

  // Adds nothing when no key was found. With may_float false, as for AlternateContent, the picture
  // stays in line whatever its anchor says.
  void picture(const xmlNode *node, bool may_float) {
    PictureRef ref = _image_from_run(c, node);
    if (!ref.key || ref.key->empty())
      return;
    InlineItem item;
    item.t = "img";
    item.key = *ref.key;
    item.w = ref.w;
    item.h = ref.h;
    if (may_float) {
      auto fp = _float_of_drawing(c, node);
      if (!fp)
        fp = _float_of_vml(c, node);
      if (fp)
        item.flt = FloatKeys{fp->side, fp->x, fp->y, fp->dl, fp->dr, fp->db.value_or(0.0)};
    }
    items.push_back(std::move(item));
  }

  // Reads the run's properties once and gathers its text in buf, flushing where a field begins and
  // before a note mark or picture, so that items keep their order.
  void handle_run(const xmlNode *run) {
    RunProps props = _run_props(child(run, W, "rPr"));
    std::vector<std::string> buf;
    for (xmlNode *ch = run->children; ch; ch = ch->next) {
      std::string_view name = _local(ch);
      if (name.empty())
        continue;
      if (name == "fldChar") {
        std::string kind = attr_or(ch, "fldCharType");
        if (kind == "begin") {
          flush_text(buf, props);
          nest.begin();
          codes.emplace_back();
        } else if (kind == "separate") {
          // an equation field's result is the formula it stands for
          if (nest.in_code())
            nest.separate(nest.field_shows() && emit_field(codes.back()));
        } else if (kind == "end") {
          close_field();
        }
      } else if (name == "instrText") {
        // A field's code may be spread over several runs, so the pieces are added up until the
        // separator or the end mark.
        if (nest.in_code())
          codes.back() += all_text(ch);
      } else if (name == "t") {
        // Text that shows goes to the buffer. Hidden text may still be part of an enclosing
        // field's code, such as the result of a field nested in it, and is then added there; with
        // no owner it is dropped.
        if (nest.shows())
          buf.push_back(_txt(ch));
        else if (int owner = nest.code_owner(); owner >= 0)
          codes[static_cast<size_t>(owner)] += _txt(ch);
      } else if (name == "tab" || name == "ptab") {
        buf.emplace_back("\t");
      } else if (name == "br" || name == "cr") {
        buf.emplace_back("\n");
      } else if (name == "sym") {
        buf.push_back(_sym_char(attr(ch, "font"), attr(ch, "char")));
      } else if (name == "noBreakHyphen") {
        buf.emplace_back("\u2011");
      } else if (name == "softHyphen") {
        buf.emplace_back("\u00AD");
      } else if (name == "footnoteReference" || name == "endnoteReference") {
        flush_text(buf, props);
        std::string mark = attr_or(ch, "id");
        if (mark.empty())
          mark = "*";
        // The properties are copied so that text after the mark in the same run keeps its own. The
        // mark is raised in any case, and va_last records that the run had no vertical alignment
        // itself.
        RunProps mp = props;
        if (!mp.va)
          mp.va_last = true;
        mp.va = "sup";
        fixed_width(mark, mp);
      } else if (name == "drawing" || name == "object" || name == "pict") {
        flush_text(buf, props);
        picture(ch, true);
      } else if (name == "AlternateContent") {
        flush_text(buf, props);
        picture(ch, false);
      }
    }
    flush_text(buf, props);
  }

  // Elements that merely wrap runs are entered as if their content stood in the paragraph. Content
  // nested beyond MAX_DEPTH is left out, which bounds the recursion.
  void walk(const xmlNode *container, int depth = 0) {
    for (xmlNode *ch = container->children; ch; ch = ch->next) {
      std::string_view name = _local(ch);
      if (name.empty())
        continue;
      if (std::find(std::begin(TRANSPARENT), std::end(TRANSPARENT), name) !=
          std::end(TRANSPARENT)) {
        if (depth < MAX_DEPTH)
          walk(ch, depth + 1);
      } else if (name == "oMath" || name == "oMathPara") {
        emit_omml(ch);
      } else if (name == "r") {
        handle_run(ch);
      } else if (name == "fldSimple") {
        // A simple field has its whole code in one attribute, so it is begun and separated at
        // once. If the code converts to a formula, the children are not read, since the formula
        // stands for them.
        const size_t open = nest.depth();
        nest.begin();
        codes.push_back(attr_or(ch, "instr"));
        const bool eq = nest.field_shows() && emit_field(codes.back());
        nest.separate(eq);
        if (!eq && depth < MAX_DEPTH)
          walk(ch, depth + 1);
        // a complex field left open inside it ends with it
        while (nest.depth() > open) {
          // From depth 1 the field makes 2, and a begin mark without an end inside it makes 3; two
          // rounds bring nest and codes back to 1 together.
          nest.end();
          codes.pop_back();
        }
      } else if (name == "AlternateContent") {
        picture(ch, false);
      }
    }
  }
};

} // namespace

// Builds a block in two halves: layout from pPr, then content through a Reader, followed by note
// marks, merging of text and grouping of floats. The order of the second half matters, since each
// step relies on the items as the one before left them.
ParagraphBlock _paragraph(DocxContent &c, const xmlNode *p) {
  ParagraphBlock blk;
  xmlNode *pr = child(p, W, "pPr");
  if (pr) {
    double sz = _para_size_pt(c, p, pr);
    blk.sz = sz;
    xmlNode *ind = child(pr, W, "ind");
    if (ind) {
      // Indents are in twentieths of a point, so "420" gives 21 points. Where left or right gives
      // 0, start or end is tried instead.
      auto twip = [&](std::string_view a, double def = 0.0) {
        auto v = attr(ind, a);
        auto n = v ? to_float(*v) : std::nullopt;
        return n ? *n / 20.0 : def;
      };
      blk.ind_left = twip("left");
      if (blk.ind_left == 0)
        blk.ind_left = twip("start");
      blk.ind_right = twip("right");
      if (blk.ind_right == 0)
        blk.ind_right = twip("end");
      blk.ind_first = twip("firstLine");
      // A hanging indent replaces firstLine and is stored as a negative first-line indent.
      double hanging = twip("hanging");
      if (hanging != 0)
        blk.ind_first = -hanging;
      // Indents in hundredths of a character are read last and so override the ones above:
      // firstLineChars "200" at size 10.5 gives 21 points.
      for (auto [a, dst] : {std::pair<const char *, double *>{"firstLineChars", &blk.ind_first},
                            {"leftChars", &blk.ind_left}}) {
        std::string v = attr_or(ind, a);
        if (v.empty())
          continue;
        if (auto n = to_float(v))
          *dst = (*n / 100.0) * sz;
      }
    }
    bool uses_grid = false;
    // The line grid applies if the section has one and the paragraph does not switch it off;
    // snapToGrid without a val counts as on.
    if (c.grid_pitch > 0) {
      xmlNode *snap = child(pr, W, "snapToGrid");
      auto v = snap ? attr(snap, "val") : std::nullopt;
      uses_grid = !snap || !v || (*v != "0" && *v != "false");
    }
    std::string rule = "auto";
    double line_val = 240;
    if (xmlNode *sp = child(pr, W, "spacing")) {
      auto sp_twip = [&](std::string_view a) {
        auto v = attr(sp, a);
        auto n = v ? to_float(*v) : std::nullopt;
        return n ? *n / 20.0 : 0.0;
      };
      blk.sp_before = sp_twip("before");
      blk.sp_after = sp_twip("after");
      std::string r = attr_or(sp, "lineRule");
      if (!r.empty())
        rule = r;
      auto lv = attr(sp, "line");
      line_val = (lv ? to_float(*lv) : std::nullopt).value_or(240);
    }
    // For exact and atLeast, line is in twentieths of a point: 400 gives 20. Otherwise it is in
    // 240ths of a line: 360 on a grid pitch of 15.6 gives 23.4, and 240 off the grid at size 10.5
    // gives about 13.6.
    blk.line_exact = rule == "exact";
    if (rule == "exact" || rule == "atLeast")
      blk.line_pt = line_val / 20;
    else if (uses_grid)
      blk.line_pt = (line_val / 240) * c.grid_pitch;
    else
      blk.line_pt = ((line_val / 240) * 1.298) * sz;
    if (xmlNode *ps = child(pr, W, "pStyle")) {
      blk.style = attr_or(ps, "val");
      auto it = c.styles.find(blk.style);
      if (it != c.styles.end() && it->second.b)
        blk.bold = true;
      std::string low = lower(blk.style);
      // Accepts "heading2", a bare "2", or any id ending in "heading 2", without regard to case.
      // Levels 1 to 9 are tried and the first match ends the search.
      for (int lvl = 1; lvl <= 9; ++lvl) {
        std::string d = std::to_string(lvl);
        std::string tail = "heading " + d;
        if (low == "heading" + d || low == d ||
            (low.size() >= tail.size() &&
             low.compare(low.size() - tail.size(), tail.size(), tail) == 0)) {
          blk.heading = lvl;
          break;
        }
      }
    }
    for (const char *name : {"autoSpaceDE", "autoSpaceDN"}) {
      xmlNode *el = child(pr, W, name);
      auto v = el ? attr(el, "val") : std::nullopt;
      if (v && (*v == "0" || *v == "false")) {
        blk.auto_space = false;
        break;
      }
    }
    if (xmlNode *jc = child(pr, W, "jc")) {
      std::string v = attr_or(jc, "val");
      // An alignment that the table does not list is treated as left.
      blk.align = 0;
      for (auto [name, value] : _ALIGN)
        if (name == v)
          blk.align = value;
    }
    // Outline levels count from 0, so "0" is heading 1. This comes after the style so that an
    // explicit level wins, and the range check keeps the cast and the added 1 within int.
    if (xmlNode *ol = child(pr, W, "outlineLvl"))
      if (auto v = to_int(attr_or(ol, "val")); v && *v >= -1000000 && *v <= 1000000)
        blk.heading = static_cast<int>(*v) + 1;
    if (xmlNode *num_pr = child(pr, W, "numPr")) {
      blk.list = true;
      std::optional<std::string> num_id;
      if (xmlNode *nid = child(num_pr, W, "numId"))
        num_id = attr(nid, "val");
      int level = 0;
      if (xmlNode *il = child(num_pr, W, "ilvl")) {
        // A level that is not a whole number counts as the first level, so the paragraph
        // keeps its content and only its label may be off.
        auto v = to_int(attr_or(il, "val"));
        if (v && *v >= 0 && *v <= 1000)
          level = static_cast<int>(*v);
      }
      blk._num = std::make_pair(num_id, level);
    }
    if (ind) {
      std::string v = attr_or(ind, "firstLine");
      if (v.empty())
        v = attr_or(ind, "left");
      if (v.empty())
        v = "0";
      if (auto n = to_float(v))
        blk.indent = *n / 20.0;
    }
  }

  std::vector<InlineItem> items;
  // The reader starts with no open field, so a field left open in one paragraph does not carry
  // over into the next.
  Reader reader{c, items, {}, {}};
  reader.walk(p);

  // Marks are gathered before the merge, which joins text but drops the note flag of the joined
  // item. Two adjacent marks "1" and "2" may merge into one text "12", while notes still holds "1"
  // and "2".
  std::vector<std::string> notes;
  for (const auto &item : items)
    if (item.note && !item.auto_)
      notes.push_back(item.s);
    else if (item.note && !notes.empty())
      notes.back() += item.s;
  if (!notes.empty())
    blk.notes = std::move(notes);

  std::vector<InlineItem> merged;
  merged.reserve(items.size());
  for (auto &item : items) {
    // auto_ must agree as well as the properties, so the two parts made by fixed_width are not
    // joined to each other.
    if (!merged.empty() && item.t == "text" && merged.back().t == "text" &&
        item.auto_ == merged.back().auto_ && item.props == merged.back().props) {
      merged.back().s += item.s;
      continue;
    }
    merged.push_back(std::move(item));
  }

  // The bands refer to pictures by their index in merged, so nothing may be added, removed or
  // reordered there until the banded pictures have been copied out below.
  std::vector<Band> bands = _band_floats(c, merged);
  if (!bands.empty()) {
    std::unordered_set<size_t> banded;
    std::vector<FloatBand> out;
    for (const Band &b : bands) {
      FloatBand fb;
      fb.y = b.y;
      fb.x = b.x;
      fb.w = b.w;
      fb.h = b.h;
      fb.side = b.side;
      fb.db = b.db;
      for (size_t idx : b.items) {
        banded.insert(idx);
        const InlineItem &pic = merged[idx];
        fb.items.push_back(
            BandPicture{pic.key, pic.w, pic.h, pic.flt ? pic.flt->fx : std::nullopt});
      }
      out.push_back(std::move(fb));
    }
    std::vector<InlineItem> kept;
    // What no band took is moved over in its old order, so a banded picture appears in blk.bands
    // alone.
    for (size_t k = 0; k < merged.size(); ++k)
      if (!banded.count(k))
        kept.push_back(std::move(merged[k]));
    merged = std::move(kept);
    blk.bands = std::move(out);
  }
  blk.items = std::move(merged);
  _fit(blk.items);
  return blk;
}

void _fit(std::vector<InlineItem> &items) {
  // A document's model lives as long as its mirror; room left over by the joins is given back.
  items.shrink_to_fit();
  // Up to 16 bytes of spare room are tolerated, so a string is not reallocated for a trifling
  // gain.
  for (auto &item : items)
    if (item.s.capacity() > item.s.size() + 16)
      item.s.shrink_to_fit();
}

} // namespace detail

} // namespace qbl::flowreader
