// The EMF and WMF record handlers that create objects and draw shapes, text and bitmaps, and
// the tables that map a record type to its handler. Every value read from a record is checked
// before use (see metaplay.cpp).
#include "platform/gdi/metaplay_player.h"

#include <iconv.h>

#include "support/fontface.h"
#include "support/text.h"

namespace qbl::gdi::detail::meta {
namespace {

// --- fonts -----------------------------------------------------------------------------------

constexpr const char *DEJAVU = "/usr/share/fonts/truetype/dejavu/";

struct FamilyRow {
  std::string_view keyword; // in the lower-cased face name
  std::string_view family;  // file name stem under the DejaVu folder
};
// Searched from the top, and the first keyword found anywhere in the name decides. The monospace
// rows come first, so a name holding both "mono" and "serif" gets the monospace family.
constexpr FamilyRow FAMILIES[] = {
    {"mono", "DejaVuSansMono"}, {"courier", "DejaVuSansMono"}, {"consol", "DejaVuSansMono"},
    {"times", "DejaVuSerif"},   {"roman", "DejaVuSerif"},      {"serif", "DejaVuSerif"},
    {"cambria", "DejaVuSerif"}, {"georgia", "DejaVuSerif"},    {"song", "DejaVuSerif"},
    {"mincho", "DejaVuSerif"},  {"math", "DejaVuSerif"},
};

// Builds a path without looking whether the file exists; text() falls back when it cannot be
// loaded. "Courier New" in bold italic gives DejaVuSansMono-BoldOblique.ttf, and a name without a
// keyword gives DejaVuSans.ttf.
std::string font_file(std::string_view face, bool bold, bool italic) {
  const std::string lower = text::ascii_lower(face);
  std::string family = "DejaVuSans";
  for (const auto &row : FAMILIES)
    if (lower.find(row.keyword) != std::string::npos) {
      family = row.family;
      break;
    }
  // The slanted serif files are named Italic, the sans and monospace ones Oblique.
  const bool serif = family == "DejaVuSerif";
  std::string style;
  if (bold)
    style += "Bold";
  if (italic)
    style += serif ? "Italic" : "Oblique";
  return DEJAVU + family + (style.empty() ? "" : "-" + style) + ".ttf";
}

// Adobe Symbol encoding for the letters and signs equation editors take from it.
struct SymbolRow {
  std::uint8_t code;
  char32_t cp;
};
constexpr SymbolRow SYMBOL[] = {
    {0x22, U'∀'},  {0x24, U'∃'}, {0x27, U'∋'}, {0x2A, U'∗'}, {0x2D, U'−'}, {0x40, U'≅'},
    {0x41, U'Α'},  {0x42, U'Β'}, {0x43, U'Χ'}, {0x44, U'Δ'}, {0x45, U'Ε'}, {0x46, U'Φ'},
    {0x47, U'Γ'},  {0x48, U'Η'}, {0x49, U'Ι'}, {0x4A, U'ϑ'}, {0x4B, U'Κ'}, {0x4C, U'Λ'},
    {0x4D, U'Μ'},  {0x4E, U'Ν'}, {0x4F, U'Ο'}, {0x50, U'Π'}, {0x51, U'Θ'}, {0x52, U'Ρ'},
    {0x53, U'Σ'},  {0x54, U'Τ'}, {0x55, U'Υ'}, {0x56, U'ς'}, {0x57, U'Ω'}, {0x58, U'Ξ'},
    {0x59, U'Ψ'},  {0x5A, U'Ζ'}, {0x5C, U'∴'}, {0x5E, U'⊥'}, {0x61, U'α'}, {0x62, U'β'},
    {0x63, U'χ'},  {0x64, U'δ'}, {0x65, U'ε'}, {0x66, U'φ'}, {0x67, U'γ'}, {0x68, U'η'},
    {0x69, U'ι'},  {0x6A, U'ϕ'}, {0x6B, U'κ'}, {0x6C, U'λ'}, {0x6D, U'μ'}, {0x6E, U'ν'},
    {0x6F, U'ο'},  {0x70, U'π'}, {0x71, U'θ'}, {0x72, U'ρ'}, {0x73, U'σ'}, {0x74, U'τ'},
    {0x75, U'υ'},  {0x76, U'ϖ'}, {0x77, U'ω'}, {0x78, U'ξ'}, {0x79, U'ψ'}, {0x7A, U'ζ'},
    {0x7E, U'∼'},  {0xA2, U'′'}, {0xA3, U'≤'}, {0xA5, U'∞'}, {0xAC, U'←'}, {0xAD, U'↑'},
    {0xAE, U'→'},  {0xAF, U'↓'}, {0xB0, U'°'}, {0xB1, U'±'}, {0xB2, U'″'}, {0xB3, U'≥'},
    {0xB4, U'×'},  {0xB5, U'∝'}, {0xB6, U'∂'}, {0xB7, U'•'}, {0xB8, U'÷'}, {0xB9, U'≠'},
    {0xBA, U'≡'},  {0xBB, U'≈'}, {0xC5, U'⊕'}, {0xC6, U'∅'}, {0xC7, U'∩'}, {0xC8, U'∪'},
    {0xC9, U'⊃'},  {0xCA, U'⊇'}, {0xCB, U'⊄'}, {0xCC, U'⊂'}, {0xCD, U'⊆'}, {0xCE, U'∈'},
    {0xCF, U'∉'},  {0xD0, U'∠'}, {0xD1, U'∇'}, {0xD5, U'∏'}, {0xD6, U'√'}, {0xD7, U'⋅'},
    {0xD8, U'¬'},  {0xD9, U'∧'}, {0xDA, U'∨'}, {0xDB, U'⇔'}, {0xDC, U'⇐'}, {0xDE, U'⇒'},
    {0xE1, U'〈'}, {0xE5, U'∑'}, {0xE6, U'⎛'}, {0xE7, U'⎜'}, {0xE8, U'⎝'}, {0xE9, U'⎡'},
    {0xEA, U'⎢'},  {0xEB, U'⎣'}, {0xEC, U'⎧'}, {0xED, U'⎨'}, {0xEE, U'⎩'}, {0xEF, U'⎪'},
    {0xF1, U'〉'}, {0xF2, U'∫'}, {0xF3, U'⌠'}, {0xF4, U'⎮'}, {0xF5, U'⌡'}, {0xF6, U'⎞'},
    {0xF7, U'⎟'},  {0xF8, U'⎠'}, {0xF9, U'⎤'}, {0xFA, U'⎥'}, {0xFB, U'⎦'}, {0xFC, U'⎫'},
    {0xFD, U'⎬'},  {0xFE, U'⎭'},
};

// A code without a row comes back unchanged, so digits keep their meaning: 0x31 stays "1" while
// 0x61 becomes alpha.
char32_t symbol_char(std::uint32_t code) {
  for (const auto &row : SYMBOL)
    if (row.code == code)
      return row.cp;
  return code;
}

// Code pages of the font character sets, for 8-bit text.
struct CharsetRow {
  int charset;
  const char *encoding;
};
constexpr CharsetRow CHARSETS[] = {
    {0, "CP1252"},   {1, "CP1252"},   {128, "CP932"},  {129, "CP949"},  {134, "GBK"},
    {136, "BIG5"},   {161, "CP1253"}, {162, "CP1254"}, {163, "CP1258"}, {177, "CP1255"},
    {178, "CP1256"}, {186, "CP1257"}, {204, "CP1251"}, {222, "CP874"},  {238, "CP1250"},
};

// The result can have fewer characters than s has bytes, since code pages such as 932 use two
// bytes for many characters. Callers that pair characters with per-byte spacing must compare the
// counts.
std::u32string decode_8bit(std::string_view s, int charset) {
  if (charset == 2) { // symbol fonts: their own code points
    std::u32string out;
    for (unsigned char c : s)
      out += symbol_char(c);
    return out;
  }
  // Also used for a character set without a row.
  const char *enc = "CP1252";
  for (const auto &row : CHARSETS)
    if (row.charset == charset)
      enc = row.encoding;
  iconv_t cd = iconv_open("UTF-8", enc);
  // iconv_open reports failure with -1, not null. The raw bytes then go to the same decoder as
  // converted text would.
  if (cd == reinterpret_cast<iconv_t>(-1))
    return text::decode(s);
  // UTF-8 needs at most four bytes for a character, which leaves room even when each input byte is
  // a character of its own.
  std::string out(s.size() * 4 + 4, '\0');
  char *in = const_cast<char *>(s.data());
  size_t in_left = s.size(), out_left = out.size();
  char *o = out.data();
  // On an error iconv has already moved in and o past the part it converted, so the next round
  // goes on right after the dropped byte and keeps what was written. An error other than a bad or
  // cut-off sequence ends the loop with the text converted so far.
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &o, &out_left) != static_cast<size_t>(-1))
      break;
    if (errno != EILSEQ && errno != EINVAL)
      break;
    ++in, --in_left; // an unmapped byte is dropped
  }
  iconv_close(cd);
  // out_left is the room not used; cutting it off removes the zero bytes the buffer was filled
  // with.
  out.resize(out.size() - out_left);
  return text::decode(out);
}

} // namespace

// --- object records --------------------------------------------------------------------------

void Player::emf_create_pen(const Rec &r) {
  const std::uint32_t index = r.b.u32(8);
  // Slot 0 stands for the metafile itself and is never written. A record too short to hold an
  // index reads as 0 and is dropped here as well.
  if (index == 0 || index >= objects_.size())
    return;
  // The pen width is a point; its y at offset 20 is not used.
  objects_[index] = Pen{r.b.u32(12), static_cast<double>(r.b.i32(16)), r.b.u32(24)};
}

void Player::emf_ext_create_pen(const Rec &r) {
  const std::uint32_t index = r.b.u32(8);
  if (index == 0 || index >= objects_.size())
    return;
  // Geometric pens (type 0x10000) keep their width, cosmetic ones are one pixel wide; brush
  // style 1 is no pen at all.
  std::uint32_t style = r.b.u32(28);
  if (r.b.u32(36) == 1)
    style = (style & ~0xFu) | 5;
  // The width is unsigned in this record. One above 0x7fffffff is taken as 0, which means one
  // device pixel.
  const std::uint32_t width = (style & 0xF0000) == 0x10000 ? r.b.u32(32) : 0;
  objects_[index] = Pen{style, static_cast<double>(width > 0x7fffffff ? 0 : width), r.b.u32(40)};
}

void Player::emf_create_brush(const Rec &r) {
  const std::uint32_t index = r.b.u32(8);
  if (index == 0 || index >= objects_.size())
    return;
  // Style and colour are kept; the hatch value that follows them is not.
  objects_[index] = Brush{r.b.u32(12), r.b.u32(16)};
}

namespace {
// Reads a fixed-size name field that need not end in a zero. Units past the end of the record read
// as 0 and end the name too.
std::string utf16_face(Bytes b, std::uint64_t off, int chars) {
  std::u32string s;
  for (int i = 0; i < chars; ++i) {
    const char32_t c = b.u16(off + 2 * i);
    if (!c)
      break;
    s += c;
  }
  return text::encode(s);
}
} // namespace

void Player::emf_font(const Rec &r) {
  const std::uint32_t index = r.b.u32(8);
  // 92 bytes is a whole LOGFONTW: five 32-bit numbers (20), eight single bytes (8) and 32 UTF-16
  // units (64). With that tested, the reads below lie inside the record.
  if (index == 0 || index >= objects_.size() || !r.b.has(12, 92))
    return;
  Font f;
  f.height = r.b.i32(12);
  f.escapement = r.b.i32(20);
  f.weight = r.b.i32(28);
  f.italic = r.b.u8(32) != 0;
  f.charset = r.b.u8(35);
  f.face = utf16_face(r.b, 40, 32);
  objects_[index] = f;
}

// Same fields as in emf_font, but with 16-bit numbers and an 8-bit face name, so the offsets are
// closer together.
void Player::wmf_create_font(const Rec &r) {
  Font f;
  f.height = r.b.i16(6);
  f.escapement = r.b.i16(10);
  f.weight = r.b.i16(14);
  f.italic = r.b.u8(16) != 0;
  f.charset = r.b.u8(19);
  std::string face;
  // The name ends at a zero byte, after 32 bytes or at the end of the record, whichever comes
  // first.
  for (std::uint64_t i = 24; i < 24 + 32 && r.b.has(i, 1) && r.b.u8(i); ++i)
    face += static_cast<char>(r.b.u8(i));
  // A symbol font's name is still ordinary text. Decoded with character set 2, "Symbol" would turn
  // into Greek letters and the keyword searches on the face name would miss it.
  f.face = text::encode(decode_8bit(face, f.charset == 2 ? 0 : f.charset));
  add_wmf(f);
}

// The six floats fit Cairo's field order as they stand, because both compute x' = m11 * x + m21 *
// y + dx, and y' likewise.
void Player::emf_set_world(const Rec &r) {
  st_.world = {r.b.f32(8), r.b.f32(12), r.b.f32(16), r.b.f32(20), r.b.f32(24), r.b.f32(28)};
}

void Player::emf_modify_world(const Rec &r) {
  cairo_matrix_t x{r.b.f32(8), r.b.f32(12), r.b.f32(16), r.b.f32(20), r.b.f32(24), r.b.f32(28)};
  cairo_matrix_t out;
  // cairo_matrix_multiply applies its second argument first and its third after it. With a world
  // that doubles and a record that moves by 10, mode 2 takes x = 1 to (1 + 10) * 2 = 22 and mode 3
  // to 1 * 2 + 10 = 12. Mode 1 ignores the record's matrix, and an unknown mode leaves the world
  // as it was.
  switch (r.b.u32(32)) {
  case 1:
    st_.world = {1, 0, 0, 1, 0, 0};
    break;
  case 2:
    cairo_matrix_multiply(&out, &x, &st_.world), st_.world = out;
    break;
  case 3:
    cairo_matrix_multiply(&out, &st_.world, &x), st_.world = out;
    break;
  case 4:
    st_.world = x;
    break;
  default:
    break;
  }
}

// --- polygons --------------------------------------------------------------------------------

namespace {
struct PolyRow {
  std::uint32_t type;
  bool closed, bezier, from_current;
};
// EMR_POLYBEZIER, POLYGON, POLYLINE, POLYBEZIERTO, POLYLINETO and their 16-bit forms.
constexpr PolyRow POLY_KINDS[] = {
    {2, false, true, false},  {3, true, false, false},   {4, false, false, false},
    {5, false, true, true},   {6, false, false, true},   {85, false, true, false},
    {86, true, false, false}, {87, false, false, false}, {88, false, true, true},
    {89, false, false, true},
};

// The caller must have checked that n points fit: the vector is allocated at once, so an unchecked
// count could ask for a huge block. A point takes 8 bytes when wide, otherwise 4.
std::vector<std::array<double, 2>> read_points(Bytes b, std::uint64_t at, std::uint64_t n,
                                               bool wide) {
  std::vector<std::array<double, 2>> pts(n);
  for (std::uint64_t i = 0; i < n; ++i)
    pts[i] = wide ? std::array<double, 2>{double(b.i32(at + 8 * i)), double(b.i32(at + 8 * i + 4))}
                  : std::array<double, 2>{double(b.i16(at + 4 * i)), double(b.i16(at + 4 * i + 2))};
  return pts;
}
} // namespace

// One body for ten record types; the row says how the points join, and wide gives their size. The
// points start at 28, after the header, a 16-byte bounds rectangle and the count.
void Player::emf_poly_any(const Rec &r, bool wide) {
  const PolyRow *row = nullptr;
  for (const auto &k : POLY_KINDS)
    if (k.type == r.type)
      row = &k;
  if (!row)
    return;
  const std::uint64_t n = r.b.u32(24);
  // n has 32 bits and is multiplied in 64, so the product cannot wrap. A count that does not fit
  // means the record is broken, and playback ends.
  if (!r.b.has(28, n * (wide ? 8 : 4)))
    return done_ = true, void();
  auto pts = read_points(r.b, 28, n, wide);
  if (row->bezier)
    polybezier(pts, row->from_current);
  else
    polyline(pts, row->closed, row->from_current);
}
void Player::emf_poly(const Rec &r) { emf_poly_any(r, true); }
void Player::emf_poly16(const Rec &r) { emf_poly_any(r, false); }

// Several polygons filled as one shape (their overlaps follow the fill mode), or polylines.
void Player::polypoly(const std::vector<std::vector<std::array<double, 2>>> &polys, bool closed) {
  // Open lines have no common inside, so each is drawn on its own.
  if (!closed) {
    for (const auto &p : polys)
      polyline(p, false, false);
    return;
  }
  // Collected into one shape before a single emit(). Drawn one by one, an inner polygon would be
  // painted over the outer one instead of cutting a hole.
  std::vector<Seg> shape;
  for (const auto &poly : polys) {
    if (poly.empty())
      continue;
    for (size_t i = 0; i < poly.size(); ++i) {
      // The first point of each polygon opens a new figure. Without that, a line would join it to
      // the polygon before.
      auto q = pt(poly[i][0], poly[i][1]);
      shape.push_back({i ? Seg::Line : Seg::Move, {q[0], q[1]}});
    }
    shape.push_back({Seg::Close, {}});
  }
  emit(std::move(shape), true, true);
}

void Player::emf_polypoly_any(const Rec &r, bool wide) {
  const std::uint64_t polys = r.b.u32(24), total = r.b.u32(28);
  const std::uint64_t each = wide ? 8 : 4;
  // First the table of counts, then the points behind it. Both have to fit before anything is
  // allocated from these numbers.
  if (!r.b.has(32, polys * 4) || !r.b.has(32 + polys * 4, total * each))
    return done_ = true, void();
  std::vector<std::vector<std::array<double, 2>>> out;
  std::uint64_t at = 32 + polys * 4, used = 0;
  for (std::uint64_t k = 0; k < polys; ++k) {
    const std::uint64_t n = r.b.u32(32 + 4 * k);
    // used never passes total, so the subtraction cannot wrap and each read stays inside the range
    // checked above. With a total of 10 and counts 4 and 7, the second is refused as 7 > 6, and
    // nothing of the record is drawn.
    if (n > total - used)
      return;
    out.push_back(read_points(r.b, at, n, wide));
    at += n * each, used += n;
  }
  // 8 and 91 are the polygon types; 7 and 90 are open polylines.
  polypoly(out, r.type == 8 || r.type == 91);
}
void Player::emf_polypoly(const Rec &r) { emf_polypoly_any(r, true); }
void Player::emf_polypoly16(const Rec &r) { emf_polypoly_any(r, false); }

void Player::wmf_poly(const Rec &r, bool closed) {
  const std::uint64_t n = r.b.u16(6);
  if (!r.b.has(8, n * 4))
    return done_ = true, void();
  polyline(read_points(r.b, 8, n, false), closed, false);
}

void Player::wmf_polypolygon(const Rec &r) {
  const std::uint64_t polys = r.b.u16(6);
  if (!r.b.has(8, polys * 2))
    return done_ = true, void();
  std::vector<std::vector<std::array<double, 2>>> out;
  std::uint64_t at = 8 + polys * 2;
  for (std::uint64_t k = 0; k < polys; ++k) {
    const std::uint64_t n = r.b.u16(8 + 2 * k);
    // WMF stores no total, so each polygon is checked against the record as the position moves on.
    if (!r.b.has(at, n * 4))
      return done_ = true, void();
    out.push_back(read_points(r.b, at, n, false));
    at += n * 4;
  }
  polypoly(out, true);
}

// --- text ----------------------------------------------------------------------------------

void Player::emf_text(const Rec &r, bool wide) {
  // EMRTEXT at 36: reference point, count, string offset, options, rectangle, spacing offset.
  const double x = r.b.i32(36), y = r.b.i32(40);
  // n counts UTF-16 units in wide text and bytes otherwise. Both offsets count from the start of
  // the record.
  const std::uint64_t n = r.b.u32(44), off = r.b.u32(48), dx_off = r.b.u32(72);
  const std::uint32_t options = r.b.u32(52);
  if (n == 0)
    return;
  if (!r.b.has(off, n * (wide ? 2 : 1)))
    return;
  if (options & 0x10)
    return; // glyph indices of a font we do not have
  std::u32string chars;
  if (wide) {
    for (std::uint64_t i = 0; i < n; ++i)
      chars += static_cast<char32_t>(r.b.u16(off + 2 * i));
    // Join surrogate pairs.
    std::u32string joined;
    // D835 DC00 gives 0x10000 + (0x35 << 10) + 0 = 0x1D400. A surrogate without its partner is
    // kept as it is.
    for (size_t i = 0; i < chars.size(); ++i) {
      if (chars[i] >= 0xD800 && chars[i] < 0xDC00 && i + 1 < chars.size() &&
          chars[i + 1] >= 0xDC00 && chars[i + 1] < 0xE000) {
        joined += 0x10000 + ((chars[i] - 0xD800) << 10) + (chars[i + 1] - 0xDC00);
        ++i;
      } else {
        joined += chars[i];
      }
    }
    chars = joined;
  } else {
    chars = decode_8bit(r.b.d.substr(off, n), st_.font.charset);
  }
  std::vector<double> dx;
  const std::uint64_t per = options & 0x2000 ? 2 : 1; // ETO_PDY: x and y for each character
  // An offset of 0 means no spacing array. When pairs are stored, the step is 8 bytes and just the
  // x half is taken.
  if (dx_off && r.b.has(dx_off, n * 4 * per))
    for (std::uint64_t i = 0; i < n; ++i)
      dx.push_back(r.b.i32(dx_off + 4 * per * i));
  // The array has one entry per unit or byte. If joining pairs or decoding double-byte text left
  // fewer characters, the entries no longer line up, and text() measures the advances instead.
  if (dx.size() != chars.size())
    dx.clear();
  text(x, y, chars, dx, options, r.b.sub(56, 16), true);
}

void Player::wmf_text_out(const Rec &r) {
  const std::uint64_t n = r.b.u16(6);
  // The string is padded to an even length and the position follows it, y first. With n = 5 the
  // padding gives 6, so y is at 14 and x at 16.
  const std::uint64_t padded = (n + 1) / 2 * 2;
  if (!r.b.has(8, padded + 4))
    return;
  const double y = r.b.i16(8 + padded), x = r.b.i16(10 + padded);
  text(x, y, decode_8bit(r.b.d.substr(8, n), st_.font.charset), {}, 0, Bytes{}, false);
}

void Player::wmf_ext_text_out(const Rec &r) {
  const double y = r.b.i16(6), x = r.b.i16(8);
  const std::uint64_t n = r.b.u16(10);
  const std::uint32_t options = r.b.u16(12);
  std::uint64_t at = 14;
  Bytes rect;
  // The rectangle is stored only when the opaque (2) or clipped (4) bit is set. It has to be
  // stepped over in both cases, or the string would be read eight bytes too early.
  if (options & 0x6) {
    rect = r.b.sub(at, 8);
    at += 8;
  }
  if (!r.b.has(at, n))
    return;
  const auto chars = decode_8bit(r.b.d.substr(at, n), st_.font.charset);
  // Spacing starts on an even offset, after the padding byte of an odd-length string.
  at += (n + 1) / 2 * 2;
  std::vector<double> dx;
  // Spacing counts bytes; it lines up with the characters only for single-byte text.
  if (r.b.has(at, n * 2) && chars.size() == n)
    for (std::uint64_t i = 0; i < n; ++i)
      dx.push_back(r.b.i16(at + 2 * i));
  text(x, y, chars, dx, options, rect, false);
}

// Takes device pixels, with the corners in any order. The segment list is just for spend(); the
// drawing itself uses the sorted rectangle.
void Player::fill_device_rect(double x0, double y0, double x1, double y1, std::uint32_t colorref) {
  std::vector<Seg> box{{Seg::Move, {x0, y0}},
                       {Seg::Line, {x1, y0}},
                       {Seg::Line, {x1, y1}},
                       {Seg::Line, {x0, y1}},
                       {Seg::Close, {}}};
  if (!spend(box, 0))
    return;
  cairo_t *cr = cr_.get();
  // Clears any leftover path, which would be filled along with the rectangle.
  cairo_new_path(cr);
  cairo_rectangle(cr, std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0), std::abs(y1 - y0));
  set_source(colorref);
  cairo_fill(cr);
}

// Works in two passes. The first chooses a face and an advance for each character and adds up the
// width; the second draws. The width is needed before the first glyph, because centred and
// right-aligned text starts to the left of the reference point.
void Player::text(double x, double y, const std::u32string &chars, const std::vector<double> &dx,
                  std::uint32_t options, Bytes opaque_rect, bool wide_rect) {
  cairo_t *cr = cr_.get();
  // Painted before the characters so that they end up on top, and before the test for empty text,
  // so a WMF record with a rectangle and no characters still fills it.
  if ((options & 0x2) && opaque_rect.d.size() >= 8) { // ETO_OPAQUE
    double l, t, rr, b;
    if (wide_rect)
      l = opaque_rect.i32(0), t = opaque_rect.i32(4), rr = opaque_rect.i32(8),
      b = opaque_rect.i32(12);
    else
      l = opaque_rect.i16(0), t = opaque_rect.i16(2), rr = opaque_rect.i16(4),
      b = opaque_rect.i16(6);
    auto a = pt(l, t), c = pt(rr, b);
    fill_device_rect(a[0], a[1], c[0], c[1], st_.bk_color);
  }
  if (chars.empty() || done_)
    return;
  // With this bit the text starts at the current position and the record's own reference point is
  // ignored.
  const bool update_cp = st_.text_align & 1;
  if (update_cp)
    x = st_.cpx, y = st_.cpy;
  cairo_matrix_t m = matrix();
  // Lengths of the transformed unit vectors, so the scales stay right under rotation: a quarter
  // turn has xx = yy = 0, yet both lengths are still 1.
  const double sy = std::hypot(m.xy, m.yy), sx = std::hypot(m.xx, m.yx);
  const Font &f = st_.font;
  // There is one bold file per style, so weights are split at 600: 500 is drawn regular, 700 bold.
  const bool bold = f.weight >= 600;
  const bool symbol =
      f.charset == 2 || text::ascii_lower(f.face).find("symbol") != std::string::npos;
  const std::string main_path = font_file(f.face, bold, f.italic);
  const fontface::Face *main = fontface::load(main_path);
  // Falls back from the chosen face to plain DejaVu Sans, then to the CJK face; with none of them
  // the text is not drawn.
  if (!main)
    main = fontface::load(DEJAVU + std::string("DejaVuSans.ttf"));
  const fontface::Face *cjk = fontface::load(CJK_FONT);
  if (!main)
    main = cjk;
  if (!main)
    return;

  // Em size in device pixels: a negative height is the character height, a positive one the
  // cell height (ascent plus descent).
  double em = std::abs(f.height) * sy;
  // Height 0 asks for a default size, here 16 device pixels whatever the scale.
  if (f.height == 0)
    em = 16;
  // The descender is negative, so the difference is the full cell height. With 1000 units per em,
  // ascender 900 and descender -300, a cell of 24 pixels gives an em of 24 * 1000 / 1200 = 20.
  if (f.height > 0 && main->units_per_em > 0 && main->ascender - main->descender > 0)
    em = em * main->units_per_em / (main->ascender - main->descender);
  // Glyphs far larger than the bitmap only cost memory in the glyph caches.
  if (!(em > 0.5) || em > std::min(MAX_FONT_PX, 1.5 * std::max(width_, height_)))
    return;
  // Escapement turns counter-clockwise, but device y grows downwards, hence the minus sign in uy:
  // 900 is 90 degrees and gives the direction (0, -1), text running up the page.
  const double angle = f.escapement / 10.0 * M_PI / 180.0;
  const double ux = std::cos(angle), uy = -std::sin(angle); // baseline direction, y down
  cairo_matrix_t fm;
  cairo_matrix_init_scale(&fm, em, em);
  // Negative because a positive Cairo angle turns x towards y, which is clockwise on a surface
  // whose y points down.
  cairo_matrix_rotate(&fm, -angle);

  struct Glyph {
    const fontface::Face *face;
    std::string utf8;
    double advance; // device pixels along the baseline
  };
  std::vector<Glyph> glyphs;
  double total = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    // Wide text for symbol fonts often carries the 8-bit codes in the private range at F000.
    // 0xF061 becomes 0x61 here and alpha in the next step, so this has to come first.
    if (symbol && c >= 0xF020 && c <= 0xF0FF)
      c -= 0xF000;
    if (symbol && c < 0x100)
      c = symbol_char(c);
    const fontface::Face *face = main;
    // The CJK face is taken only for a character it has and the main face lacks. If neither has
    // it, the main face draws its missing-glyph sign.
    if (cjk && main != cjk && !fontface::has_glyph(*main, c) && fontface::has_glyph(*cjk, c))
      face = cjk;
    Glyph g{face, text::encode(c), 0};
    if (!dx.empty()) {
      // Spacing is in logical units, while the layout runs in device pixels.
      g.advance = dx[i] * sx;
    } else {
      cairo_set_font_face(cr, face->cairo);
      // Measured upright: under the rotated matrix x_advance would be just the horizontal part of
      // the step, 0 for vertical text.
      cairo_matrix_t plain;
      cairo_matrix_init_scale(&plain, em, em);
      cairo_set_font_matrix(cr, &plain);
      cairo_text_extents_t te;
      cairo_text_extents(cr, g.utf8.c_str(), &te);
      g.advance = te.x_advance;
    }
    total += g.advance;
    glyphs.push_back(std::move(g));
  }
  // Ascent and descent come from the main face even when some glyphs come from the CJK one, so the
  // whole string shares a single baseline.
  cairo_set_font_face(cr, main->cairo);
  cairo_set_font_matrix(cr, &fm);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  auto ref = pt(x, y);
  // Normal to the baseline, pointing down the glyphs.
  const double nx = -uy, ny = ux;
  double shift_n = 0; // from the reference point to the baseline
  // The two bits are compared as one field: 24, the baseline setting, contains bit 8 but must
  // leave the shift at 0.
  const std::uint32_t valign = st_.text_align & 0x18;
  if (valign == 0)
    shift_n = fe.ascent; // TA_TOP
  else if (valign == 8)
    shift_n = -fe.descent; // TA_BOTTOM
  double shift_u = 0;
  // Centre is 6 and contains the bit for right alignment, 2, so the field has to be compared
  // whole.
  const std::uint32_t halign = st_.text_align & 0x6;
  if (halign == 6)
    shift_u = -total / 2;
  else if (halign == 2)
    shift_u = -total;
  // Both shifts follow the rotated axes. Centred level text 60 pixels wide at reference x = 100
  // starts at 70.
  double px = ref[0] + ux * shift_u + nx * shift_n, py = ref[1] + uy * shift_u + ny * shift_n;
  std::vector<Seg> box{{Seg::Move, {px, py}}, {Seg::Line, {px + ux * total, py + uy * total}}};
  if (!spend(box, em))
    return;
  set_source(st_.text_color);
  for (const auto &g : glyphs) {
    // A glyph out of range is skipped, but the position still moves on, so later glyphs that come
    // back into range are drawn in the right place.
    if (std::abs(px) < COORD_LIMIT && std::abs(py) < COORD_LIMIT) {
      cairo_set_font_face(cr, g.face->cairo);
      cairo_set_font_matrix(cr, &fm);
      cairo_move_to(cr, px, py);
      cairo_show_text(cr, g.utf8.c_str());
      // cairo_show_text leaves a current point behind; dropping it keeps it out of the next path.
      cairo_new_path(cr);
    }
    px += ux * g.advance, py += uy * g.advance;
  }
  // Back to logical units: 30 pixels at a scale of 1.5 advance the position by 20. The lower bound
  // prevents a division by zero when the transform flattens x.
  if (update_cp)
    st_.cpx += total / std::max(sx, 1e-9);
}

// --- bitmaps -------------------------------------------------------------------------------

namespace {
struct RopRow {
  std::uint32_t rop;
  cairo_operator_t op;
};
// Windows combines the bits, Cairo the channel values. The two agree when each source channel is 0
// or 255, as in the usual mask and image pairs. In between they differ: 0x80 AND 0x80 is 0x80, but
// multiplying gives about 0x40. A bitmap with a raster operation not listed is not drawn.
constexpr RopRow ROPS[] = {
    {0x00CC0020, CAIRO_OPERATOR_OVER},       // SRCCOPY
    {0x008800C6, CAIRO_OPERATOR_MULTIPLY},   // SRCAND
    {0x00EE0086, CAIRO_OPERATOR_LIGHTEN},    // SRCPAINT
    {0x00660046, CAIRO_OPERATOR_DIFFERENCE}, // SRCINVERT
};

// A device-independent bitmap as an opaque image surface, or null when its header, palette
// or bits do not hold together.
SurfacePtr decode_dib(Bytes bmi, Bytes bits, std::uint32_t usage, bool &bottom_up) {
  // At least a 40-byte BITMAPINFOHEADER is needed; the older 12-byte header is refused.
  const std::uint64_t hsize = bmi.u32(0);
  if (hsize < 40 || !bmi.has(0, hsize))
    return nullptr;
  // Held in 64 bits because the lowest 32-bit height has no positive counterpart in 32 bits.
  const std::int64_t w = bmi.i32(4), h0 = bmi.i32(8);
  const std::uint32_t bpp = bmi.u16(14), comp = bmi.u32(16);
  const std::int64_t h = h0 < 0 ? -h0 : h0;
  // A positive height means that the bottom row is stored first. dib() needs this as well, to
  // place the source rectangle.
  bottom_up = h0 > 0;
  if (w <= 0 || h <= 0 || w > 32767 || h > 32767 ||
      static_cast<std::uint64_t>(w * h) > MAX_DIB_PIXELS)
    return nullptr;
  if (usage != 0)
    return nullptr; // palette indices into a logical palette
  if (!(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32))
    return nullptr;
  // Uncompressed pixels, or bit masks for 16 and 32 bits. Run-length and other packed forms are
  // refused.
  if (!(comp == 0 || (comp == 3 && (bpp == 16 || bpp == 32))))
    return nullptr;
  std::uint32_t masks[3] = {0, 0, 0};
  std::uint64_t pal_off = hsize;
  if (comp == 3) {
    // After a plain header, or inside a V4/V5 header at the same offset.
    if (!bmi.has(40, 12))
      return nullptr;
    for (int i = 0; i < 3; ++i)
      masks[i] = bmi.u32(40 + 4 * i);
    if (hsize == 40)
      pal_off += 12;
  } else if (bpp == 16) {
    // Five bits for each colour, the layout of 16-bit pixels without masks of their own.
    masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  } else {
    masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
  }
  std::vector<std::uint32_t> palette;
  if (bpp <= 8) {
    // A colour count of 0 means a full palette, and one too large for the depth is cut to it.
    // inline_bmi_size() follows the same rule and has to be changed together with this.
    std::uint64_t n = bmi.u32(32);
    if (n == 0 || n > (1ull << bpp))
      n = 1ull << bpp;
    if (!bmi.has(pal_off, n * 4))
      return nullptr;
    // An entry is stored as blue, green, red, spare byte. Read little-endian that is 0x00RRGGBB
    // once the spare byte is masked off, so it can go straight into the surface.
    for (std::uint64_t i = 0; i < n; ++i)
      palette.push_back(bmi.u32(pal_off + 4 * i) & 0xFFFFFF);
  }
  // Rows are padded to whole 32-bit words. Five pixels of 24 bits are 120 bits; (120 + 31) / 32 =
  // 4 words, so a row takes 16 bytes for 15 bytes of colour.
  const std::uint64_t stride = (static_cast<std::uint64_t>(w) * bpp + 31) / 32 * 4;
  // The bits of the whole image must be there, so no row in the loop below is cut short.
  if (!bits.has(0, stride * h))
    return nullptr;
  SurfacePtr s(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(w), static_cast<int>(h)));
  // On failure Cairo returns a surface in an error state, not null, so the status has to be asked
  // for.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
    return nullptr;
  // Cairo requires a flush before its pixels are touched directly and mark_dirty afterwards, or it
  // may go on using outdated contents.
  cairo_surface_flush(s.get());
  unsigned char *data = cairo_image_surface_get_data(s.get());
  const int dstride = cairo_image_surface_get_stride(s.get());
  // Stretches a masked field to 0..255. With mask 0x7C00 the shift is 10 and the maximum 31, so a
  // field value of 16 becomes 16 * 255 / 31 = 131. An empty mask returns early, because the search
  // for its lowest set bit would find none.
  auto channel = [](std::uint32_t v, std::uint32_t mask) -> std::uint32_t {
    if (!mask)
      return 0;
    int shift = 0;
    while (!((mask >> shift) & 1))
      ++shift;
    const std::uint32_t max = mask >> shift;
    return max ? ((v & mask) >> shift) * 255 / max : 0;
  };
  for (std::int64_t row = 0; row < h; ++row) {
    // The surface is filled from the top. In a bottom-up image of three rows, row 0 is taken from
    // stored row 2.
    const std::uint64_t src = static_cast<std::uint64_t>(bottom_up ? h - 1 - row : row) * stride;
    auto *out = reinterpret_cast<std::uint32_t *>(data + row * dstride);
    for (std::int64_t x = 0; x < w; ++x) {
      std::uint32_t rgb = 0;
      if (bpp <= 8) {
        const std::uint64_t bit = static_cast<std::uint64_t>(x) * bpp;
        const std::uint32_t byte = bits.u8(src + bit / 8);
        // The leftmost pixel sits in the high bits. At 4 bits, x = 0 shifts by 8 - 4 - 0 = 4 and x
        // = 1 by 8 - 4 - 4 = 0; at 8 bits the shift is always 0.
        const std::uint32_t index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A shortened palette can be smaller than the depth allows; an index beyond it gives
        // black.
        rgb = index < palette.size() ? palette[index] : 0;
      } else if (bpp == 24) {
        const std::uint64_t at = src + 3 * x;
        rgb = bits.u8(at) | bits.u8(at + 1) << 8 | bits.u8(at + 2) << 16;
      } else {
        const std::uint32_t v = bpp == 16 ? bits.u16(src + 2 * x) : bits.u32(src + 4 * x);
        rgb = channel(v, masks[0]) << 16 | channel(v, masks[1]) << 8 | channel(v, masks[2]);
        out[x] = rgb;
        continue;
      }
      // Blue first in memory: read little-endian, that is 0x00RRGGBB as Cairo keeps it.
      out[x] = rgb;
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}
} // namespace

// Raster operations that need no source bitmap. A null brush makes PATCOPY draw nothing, other
// brushes fill with their plain colour, and further operations are ignored. Negative sizes work
// because fill_device_rect() sorts the corners.
void Player::pattern_blt(double x, double y, double cx, double cy, std::uint32_t rop) {
  auto a = pt(x, y), b = pt(x + cx, y + cy);
  if (rop == 0x00000042)
    return fill_device_rect(a[0], a[1], b[0], b[1], 0x000000); // BLACKNESS
  if (rop == 0x00FF0062)
    return fill_device_rect(a[0], a[1], b[0], b[1], 0xFFFFFF); // WHITENESS
  if (rop == 0x00F00021 && st_.brush.style != 1)               // PATCOPY
    return fill_device_rect(a[0], a[1], b[0], b[1], st_.brush.color);
}

void Player::dib(Bytes rec, std::uint64_t bmi_off, std::uint64_t bmi_size, std::uint64_t bits_off,
                 std::uint64_t bits_size, std::uint32_t usage, double xd, double yd, double cxd,
                 double cyd, double xs, double ys, double cxs, double cys, std::uint32_t rop) {
  // Both ranges are tested first, so the views cut out below have exactly the sizes the record
  // states.
  if (!rec.has(bmi_off, bmi_size) || !rec.has(bits_off, bits_size))
    return;
  bool bottom_up = false;
  SurfacePtr src =
      decode_dib(rec.sub(bmi_off, bmi_size), rec.sub(bits_off, bits_size), usage, bottom_up);
  if (!src)
    return;
  const cairo_operator_t *op = nullptr;
  for (const auto &row : ROPS)
    if (row.rop == rop)
      op = &row.op;
  if (!op)
    return;
  // For a bottom-up bitmap 100 rows high, ys = 10 and cys = 30 give top = 100 - 10 - 30 = 60, that
  // is rows 60 to 89 counted from the top.
  const double h = cairo_image_surface_get_height(src.get());
  // The source size is the divisor of the scale further down.
  if (cxs == 0 || cys == 0)
    return;
  // A bottom-up source rectangle is measured from the bottom row.
  const double top = bottom_up ? h - ys - cys : ys;
  auto a = pt(xd, yd), b = pt(xd + cxd, yd + cyd);
  // Two opposite corners are enough to give spend() the extent.
  std::vector<Seg> box{{Seg::Move, {a[0], a[1]}}, {Seg::Line, {b[0], b[1]}}};
  if (!spend(box, 0))
    return;
  // No area (also when both corners were clamped to one limit): a zero scale would put the
  // context in an error state, and every later record of the picture would be lost.
  if (a[0] == b[0] || a[1] == b[1])
    return;
  cairo_t *cr = cr_.get();
  // Clip, transform, source and operator change below. The restore brings them back, so the next
  // record finds the playback's own settings.
  cairo_save(cr);
  cairo_new_path(cr);
  // Set while the context still works in device pixels. cairo_paint fills the whole clip, so this
  // rectangle keeps the bitmap inside its destination.
  cairo_rectangle(cr, std::min(a[0], b[0]), std::min(a[1], b[1]), std::abs(b[0] - a[0]),
                  std::abs(b[1] - a[1]));
  cairo_clip(cr);
  // Points pass through these calls from the last to the first: the source corner moves to the
  // origin, is scaled, then goes to the destination corner. The corners are not sorted here, so a
  // destination running left or up gives a negative scale and mirrors the image. Ten source pixels
  // on 40 device pixels scale by 4.
  cairo_translate(cr, a[0], a[1]);
  cairo_scale(cr, (b[0] - a[0]) / cxs, (b[1] - a[1]) / cys);
  cairo_translate(cr, -xs, -top);
  cairo_set_source_surface(cr, src.get(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr),
                           st_.stretch_mode == 4 ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
  // Repeats the edge pixels outward. Otherwise smoothing would blend the border with transparent
  // surroundings and leave a pale seam between bitmaps laid side by side. It belongs to the source
  // pattern, so it must come after the source is set.
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_set_operator(cr, *op);
  cairo_paint(cr);
  cairo_restore(cr);
}

void Player::emf_bitblt(const Rec &r) {
  const double x = r.b.i32(24), y = r.b.i32(28), cx = r.b.i32(32), cy = r.b.i32(36);
  const std::uint32_t rop = r.b.u32(40);
  // Without a bitmap header the record is a plain fill. Otherwise offset and size of the header
  // are at 84 and 88, those of the bits at 92 and 96.
  if (r.b.u32(88) == 0)
    return pattern_blt(x, y, cx, cy, rop);
  // This record has no source size of its own, so the destination size serves for both.
  dib(r.b, r.b.u32(84), r.b.u32(88), r.b.u32(92), r.b.u32(96), r.b.u32(80), x, y, cx, cy,
      r.b.i32(44), r.b.i32(48), cx, cy, rop);
}

void Player::emf_stretchblt(const Rec &r) {
  const double x = r.b.i32(24), y = r.b.i32(28), cx = r.b.i32(32), cy = r.b.i32(36);
  const std::uint32_t rop = r.b.u32(40);
  if (r.b.u32(88) == 0)
    return pattern_blt(x, y, cx, cy, rop);
  // Same layout as emf_bitblt, with the source size added at 100 and 104.
  dib(r.b, r.b.u32(84), r.b.u32(88), r.b.u32(92), r.b.u32(96), r.b.u32(80), x, y, cx, cy,
      r.b.i32(44), r.b.i32(48), r.b.i32(100), r.b.i32(104), rop);
}

void Player::emf_stretch_dibits(const Rec &r) {
  // The destination size is at the end of the fixed part, at 72 and 76, away from its position at
  // 24 and 28; the source rectangle lies between them.
  dib(r.b, r.b.u32(48), r.b.u32(52), r.b.u32(56), r.b.u32(60), r.b.u32(64), r.b.i32(24),
      r.b.i32(28), r.b.i32(72), r.b.i32(76), r.b.i32(32), r.b.i32(36), r.b.i32(40), r.b.i32(44),
      r.b.u32(68));
}

void Player::emf_dibits_to_device(const Rec &r) {
  // One size serves for source and destination, and as the record holds no raster operation, a
  // plain copy is passed.
  const double cx = r.b.i32(40), cy = r.b.i32(44);
  dib(r.b, r.b.u32(48), r.b.u32(52), r.b.u32(56), r.b.u32(60), r.b.u32(64), r.b.i32(24),
      r.b.i32(28), cx, cy, r.b.i32(32), r.b.i32(36), cx, cy, 0x00CC0020);
}

namespace {
// WMF bitmap records carry the DIB inline after their parameters.
std::uint64_t inline_bmi_size(Bytes b, std::uint64_t at) {
  // A WMF record gives no offsets: the bits follow the header and colour table directly, so their
  // start has to be worked out. A 40-byte header at 8 bits with a colour count of 0 gives 40 + 256
  // * 4 = 1064.
  const std::uint64_t hsize = b.u32(at);
  const std::uint32_t bpp = b.u16(at + 14), comp = b.u32(at + 16);
  // Deeper bitmaps count no palette, even if the header names a number of colours.
  std::uint64_t n = bpp <= 8 ? b.u32(at + 32) : 0;
  if (bpp <= 8 && (n == 0 || n > (1ull << bpp)))
    n = 1ull << bpp;
  // Three masks of four bytes follow a plain header; longer headers contain them already. The sum
  // is unchecked, so callers must test it against the record.
  return hsize + n * 4 + (comp == 3 && hsize == 40 ? 12 : 0);
}
} // namespace

void Player::wmf_stretch_dib(const Rec &r) {
  const std::uint32_t rop = r.b.u32(6);
  const std::uint32_t usage = r.b.u16(10);
  // Parameters are stored last first: source height, width, y, x, then the same for the
  // destination.
  const double sh = r.b.i16(12), sw = r.b.i16(14), sy = r.b.i16(16), sx = r.b.i16(18);
  const double dh = r.b.i16(20), dw = r.b.i16(22), dy = r.b.i16(24), dxp = r.b.i16(26);
  const std::uint64_t at = 28, bmi = inline_bmi_size(r.b, at);
  // Once this holds, the size of the bits can be taken as the rest of the record without the
  // subtraction wrapping.
  if (!r.b.has(at, bmi))
    return;
  dib(r.b, at, bmi, at + bmi, r.b.d.size() - at - bmi, usage, dxp, dy, dw, dh, sx, sy, sw, sh, rop);
}

void Player::wmf_dib_stretchblt(const Rec &r) {
  const std::uint32_t rop = r.b.u32(6);
  const std::uint64_t words = r.b.u32(0);
  // The size counts 16-bit words, so 14 words are 28 bytes, just the parameters. This form has an
  // unused word at 18, which puts the destination height at 20 instead of 18 and the fields after
  // it two bytes later as well.
  if (words == 14) { // no bitmap: a pattern fill
    return pattern_blt(r.b.i16(26), r.b.i16(24), r.b.i16(22), r.b.i16(20), rop);
  }
  const double sh = r.b.i16(10), sw = r.b.i16(12), sy = r.b.i16(14), sx = r.b.i16(16);
  const double dh = r.b.i16(18), dw = r.b.i16(20), dy = r.b.i16(22), dxp = r.b.i16(24);
  const std::uint64_t at = 26, bmi = inline_bmi_size(r.b, at);
  if (!r.b.has(at, bmi))
    return;
  dib(r.b, at, bmi, at + bmi, r.b.d.size() - at - bmi, 0, dxp, dy, dw, dh, sx, sy, sw, sh, rop);
}

void Player::wmf_dib_bitblt(const Rec &r) {
  const std::uint32_t rop = r.b.u32(6);
  const std::uint64_t words = r.b.u32(0);
  // 12 words are 24 bytes, again the form without a bitmap; an unused word at 14 moves the size
  // and position two bytes on.
  if (words == 12)
    return pattern_blt(r.b.i16(22), r.b.i16(20), r.b.i16(18), r.b.i16(16), rop);
  const double sy = r.b.i16(10), sx = r.b.i16(12), h = r.b.i16(14), w = r.b.i16(16);
  const double dy = r.b.i16(18), dxp = r.b.i16(20);
  const std::uint64_t at = 22, bmi = inline_bmi_size(r.b, at);
  if (!r.b.has(at, bmi))
    return;
  // The same width and height serve for source and destination, so the bitmap is scaled by the
  // current mapping alone.
  dib(r.b, at, bmi, at + bmi, r.b.d.size() - at - bmi, 0, dxp, dy, w, h, sx, sy, w, h, rop);
}

void Player::wmf_patblt(const Rec &r) {
  // The raster operation comes first, then height, width, y and x.
  pattern_blt(r.b.i16(16), r.b.i16(14), r.b.i16(12), r.b.i16(10), r.b.u32(6));
}

// --- record tables -----------------------------------------------------------------------

namespace {
struct HandlerRow {
  std::uint32_t type;
  Handler handler;
};

// Types that share a handler are told apart inside it by r.type. Type 44, the rounded rectangle,
// starts with the same box as 43 and is drawn with square corners. A new handler takes effect only
// once it has a row here.
const HandlerRow EMF_RECORDS[] = {
    {2, &Player::emf_poly},
    {3, &Player::emf_poly},
    {4, &Player::emf_poly},
    {5, &Player::emf_poly},
    {6, &Player::emf_poly},
    {7, &Player::emf_polypoly},
    {8, &Player::emf_polypoly},
    {9, &Player::emf_window_ext},
    {10, &Player::emf_window_org},
    {11, &Player::emf_viewport_ext},
    {12, &Player::emf_viewport_org},
    {14, &Player::emf_eof},
    {17, &Player::emf_map_mode},
    {18, &Player::emf_bk_mode},
    {19, &Player::emf_fill_mode},
    {21, &Player::emf_stretch_mode},
    {22, &Player::emf_text_align},
    {24, &Player::emf_text_color},
    {25, &Player::emf_bk_color},
    {27, &Player::emf_move_to},
    {33, &Player::emf_save_dc},
    {34, &Player::emf_restore_dc},
    {35, &Player::emf_set_world},
    {36, &Player::emf_modify_world},
    {37, &Player::emf_select},
    {38, &Player::emf_create_pen},
    {39, &Player::emf_create_brush},
    {40, &Player::emf_delete},
    {42, &Player::emf_ellipse},
    {43, &Player::emf_rectangle},
    {44, &Player::emf_rectangle},
    {54, &Player::emf_line_to},
    {59, &Player::emf_begin_path},
    {60, &Player::emf_end_path},
    {61, &Player::emf_close_figure},
    {62, &Player::emf_fill_path},
    {63, &Player::emf_stroke_fill_path},
    {64, &Player::emf_stroke_path},
    {68, &Player::emf_abort_path},
    {76, &Player::emf_bitblt},
    {77, &Player::emf_stretchblt},
    {80, &Player::emf_dibits_to_device},
    {81, &Player::emf_stretch_dibits},
    {82, &Player::emf_font},
    {83, &Player::emf_text_a},
    {84, &Player::emf_text_w},
    {85, &Player::emf_poly16},
    {86, &Player::emf_poly16},
    {87, &Player::emf_poly16},
    {88, &Player::emf_poly16},
    {89, &Player::emf_poly16},
    {90, &Player::emf_polypoly16},
    {91, &Player::emf_polypoly16},
    {95, &Player::emf_ext_create_pen},
};

// Compared as the whole 16-bit function number. Its high byte is a nominal parameter count, not a
// reliable length, so handlers with variable data check the record's real size.
const HandlerRow WMF_RECORDS[] = {
    {0x0000, &Player::wmf_eof},
    {0x0102, &Player::wmf_bk_mode},
    {0x0103, &Player::wmf_map_mode},
    {0x0106, &Player::wmf_fill_mode},
    {0x0107, &Player::wmf_stretch_mode},
    {0x0201, &Player::wmf_bk_color},
    {0x0209, &Player::wmf_text_color},
    {0x012E, &Player::wmf_text_align},
    {0x020B, &Player::wmf_window_org},
    {0x020C, &Player::wmf_window_ext},
    {0x020F, &Player::wmf_offset_window_org},
    {0x0213, &Player::wmf_line_to},
    {0x0214, &Player::wmf_move_to},
    {0x0418, &Player::wmf_ellipse},
    {0x041B, &Player::wmf_rectangle},
    {0x061C, &Player::wmf_roundrect},
    {0x061D, &Player::wmf_patblt},
    {0x001E, &Player::wmf_save_dc},
    {0x0521, &Player::wmf_text_out},
    {0x0324, &Player::wmf_polygon},
    {0x0325, &Player::wmf_polyline},
    {0x0127, &Player::wmf_restore_dc},
    {0x012D, &Player::wmf_select},
    {0x0A32, &Player::wmf_ext_text_out},
    {0x0538, &Player::wmf_polypolygon},
    {0x0940, &Player::wmf_dib_bitblt},
    {0x0B41, &Player::wmf_dib_stretchblt},
    {0x0F43, &Player::wmf_stretch_dib},
    {0x01F0, &Player::wmf_delete},
    {0x02FA, &Player::wmf_create_pen},
    {0x02FB, &Player::wmf_create_font},
    {0x02FC, &Player::wmf_create_brush},
    // Objects we do not draw with still take a slot in the object table.
    {0x00F7, &Player::wmf_create_other},
    {0x01F9, &Player::wmf_create_other},
    {0x0142, &Player::wmf_create_other},
    {0x06FF, &Player::wmf_create_other},
};

// A plain search from the top. The numbers in each table are distinct, so the order of the rows
// does not matter.
Handler find(const HandlerRow *begin, const HandlerRow *end, std::uint32_t type) {
  for (const HandlerRow *row = begin; row != end; ++row)
    if (row->type == type)
      return row->handler;
  return nullptr;
}

} // namespace

Handler emf_handler(std::uint32_t type) {
  return find(std::begin(EMF_RECORDS), std::end(EMF_RECORDS), type);
}

Handler wmf_handler(std::uint32_t function) {
  return find(std::begin(WMF_RECORDS), std::end(WMF_RECORDS), function);
}

} // namespace qbl::gdi::detail::meta
