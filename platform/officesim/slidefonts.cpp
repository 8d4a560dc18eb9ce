#include "platform/officesim/slidefonts.h"

#include "support/fontface.h"
#include "support/text.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qbl::officesim::slidefonts {
namespace {

constexpr const char *DEJAVU = "/usr/share/fonts/truetype/dejavu/";
constexpr const char *CJK = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// A font of a chain; slanted ones stand in for an italic file that is not installed.
struct Link {
  std::string path;
  bool slant = false;
};

std::vector<Link> chain(Style style) {
  const std::string d = DEJAVU;
  switch (style) {
  case Style::Sans:
    return {{d + "DejaVuSans.ttf"}, {CJK}};
  case Style::SansBold:
    return {{d + "DejaVuSans-Bold.ttf"}, {d + "DejaVuSans.ttf"}, {CJK}};
  case Style::Serif:
    return {{d + "DejaVuSerif.ttf"}, {d + "DejaVuSans.ttf"}, {CJK}};
  case Style::SerifItalic:
    return {{d + "DejaVuSerif-Italic.ttf"},
            {d + "DejaVuSerif.ttf", true},
            {d + "DejaVuSans.ttf", true},
            {CJK}};
  }
  return {};
}

struct Pick {
  const fontface::Face *face = nullptr;
  bool slant = false;
};

// The first font of the chain that has c (the first that loads, when none has it).
Pick pick(Style style, char32_t c) {
  Pick first;
  for (const Link &l : chain(style)) {
    const fontface::Face *f = fontface::load(l.path);
    if (!f)
      continue;
    if (!first.face)
      first = {f, l.slant};
    if (fontface::has_glyph(*f, c))
      return {f, l.slant};
  }
  return first;
}

// Sets the face and its size on cr; false when no font of the chain loads.
bool use(cairo_t *cr, const Pick &p, double size) {
  if (!p.face)
    return false;
  cairo_set_font_face(cr, p.face->cairo);
  cairo_matrix_t m;
  cairo_matrix_init(&m, size, 0, p.slant ? -0.21 * size : 0, size, 0, 0);
  cairo_set_font_matrix(cr, &m);
  return true;
}

} // namespace

double advance(cairo_t *cr, Style style, double size, char32_t c) {
  cairo_save(cr);
  double a = size * 0.5;
  if (use(cr, pick(style, c), size)) {
    cairo_text_extents_t te;
    const std::string utf8 = text::encode(c);
    cairo_text_extents(cr, utf8.c_str(), &te);
    a = te.x_advance;
  }
  cairo_restore(cr);
  return a;
}

void draw(cairo_t *cr, Style style, double size, double x, double y, char32_t c) {
  cairo_save(cr);
  if (use(cr, pick(style, c), size)) {
    const std::string utf8 = text::encode(c);
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, utf8.c_str());
  }
  cairo_restore(cr);
}

Metrics metrics(cairo_t *cr, Style style, double size) {
  Metrics out{size * 0.8, size * 0.2};
  cairo_save(cr);
  if (use(cr, pick(style, U'x'), size)) {
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    out = {fe.ascent, fe.descent};
  }
  cairo_restore(cr);
  return out;
}

} // namespace qbl::officesim::slidefonts
