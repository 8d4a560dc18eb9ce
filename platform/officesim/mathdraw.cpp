/*
 * Turns an OMML tree into positioned glyphs and polylines, which cairo then paints. layout starts
 * Layouter::element on the root; that picks a method by the element's local name, and the method
 * lays out its arguments through arg and row, which come back to element, so boxes are built from
 * the leaves up. A box is measured from the left end of its own baseline with y growing downwards,
 * and append moves it into its parent's coordinates. Layout uses the cairo context to measure
 * advances; Drawing::draw later paints the finished box at the place it is given.
 */
#include "platform/officesim/mathdraw.h"

#include "platform/officesim/slidefonts.h"
#include "support/text.h"
#include "support/xml.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

namespace qbl::officesim::mathdraw {
namespace {

constexpr std::string_view M = "http://schemas.openxmlformats.org/officeDocument/2006/math";
constexpr std::string_view W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr double SCRIPT = 0.7; // a script's size, of its base's
constexpr double AXIS = 0.26;  // the math axis above the baseline, in ems

using Box = Drawing;
using slidefonts::Style;

bool is_m(const xmlNode *n, std::string_view local) { return xml::is(n, M, local); }

// The m:val of a property of an element's properties (m:dPr/m:begChr ...); nullopt when the
// property is absent.
std::optional<std::string> prop(const xmlNode *n, std::string_view pr, std::string_view name) {
  const xmlNode *p = xml::first_child(n, M, pr);
  const xmlNode *v = p ? xml::first_child(p, M, name) : nullptr;
  if (!v)
    return std::nullopt;
  // A property present without m:val gives an empty string, not nullopt: on takes that as true,
  // and first_char as no character at all.
  return xml::attr(v, "val", M).value_or("");
}

// An absent property is off, while one present with an empty value is on, so a bare m:degHide
// hides the degree.
bool on(const std::optional<std::string> &v) {
  return v && (*v == "1" || *v == "on" || *v == "true" || v->empty());
}

// Absent gives the fallback, but present and empty gives 0, which fence and delimiters take as
// nothing to draw. That is how a bracket on one side only is written.
char32_t first_char(const std::optional<std::string> &v, char32_t fallback) {
  if (!v)
    return fallback;
  std::u32string s = text::decode(*v);
  return s.empty() ? 0 : s[0];
}

// Moves b's marks by (dx, dy) and grows into's extents to hold them, but leaves into.width alone:
// the caller sets it. A negative dy raises b, so a box of ascent 10 and descent 3 moved by -5 asks
// for an ascent of 15 and a descent of -2, and the larger of old and new stays.
void append(Box &into, const Box &b, double dx, double dy) {
  for (auto g : b.glyphs) {
    g.x += dx;
    g.y += dy;
    into.glyphs.push_back(g);
  }
  for (auto s : b.strokes) {
    for (std::size_t i = 0; i + 1 < s.xy.size(); i += 2) {
      s.xy[i] += dx;
      s.xy[i + 1] += dy;
    }
    into.strokes.push_back(std::move(s));
  }
  into.ascent = std::max(into.ascent, b.ascent - dy);
  into.descent = std::max(into.descent, b.descent + dy);
}

// Boxes one after the other on one baseline.
void follow(Box &row, const Box &b, double gap = 0) {
  // b is placed by the width as it was before this call, so append has to come before the
  // addition. The gap counts even when b is empty.
  append(row, b, row.width + gap, 0);
  row.width += gap + b.width;
}

bool relation(char32_t c) {
  return std::u32string_view(U"=<>≤≥≠≈≡∼≃≅∝→←↔⇒⇐⇔∈∉∋⊂⊃⊆⊇≪≫").find(c) != std::u32string_view::npos;
}
bool binary(char32_t c) {
  return std::u32string_view(U"+−±∓×÷·⋅∙∘∪∩∧∨⊕⊗").find(c) != std::u32string_view::npos;
}
// Digits and capital Greek letters are outside these ranges, so they stay upright unless the run
// forces a style.
bool italic_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'α' && c <= U'ω');
}

struct Layouter {
  cairo_t *cr;

  // Ascent and descent are fixed shares of the size, not measured from the characters. A negative
  // forced picks the style for each character; otherwise it is a slidefonts::Style for the whole
  // string. The padding goes on both sides: at size 20 an equals sign starts 5.6 in and takes its
  // advance plus 11.2.
  Box glyphs(const std::u32string &s, double size, int forced) {
    Box b;
    b.ascent = 0.75 * size;
    b.descent = 0.25 * size;
    for (char32_t c : s) {
      // Relations and binary operators stand apart from what they join.
      const double pad = relation(c) ? 0.28 * size : binary(c) ? 0.22 * size : 0;
      const int style = forced >= 0        ? forced
                        : italic_letter(c) ? static_cast<int>(Style::SerifItalic)
                                           : static_cast<int>(Style::Serif);
      b.width += pad;
      b.glyphs.push_back({b.width, 0, size, style, c});
      b.width += slidefonts::advance(cr, static_cast<Style>(style), size, c) + pad;
    }
    return b;
  }

  Box run(const xmlNode *r, double size) {
    std::u32string s;
    for (const xmlNode *c : xml::children(r))
      if (is_m(c, "t") || xml::is(c, W, "t"))
        s += text::decode(xml::text(c));
    // A typed hyphen becomes the minus sign because binary lists only the latter; without the
    // swap, a minus would get no space around it.
    for (char32_t &c : s)
      if (c == U'-')
        c = U'−';
      else if (c == U'*')
        c = U'∗';
    // -1 leaves the choice to glyphs. m:nor wins over m:sty, and an m:sty with any value but p or
    // b makes the whole run italic, digits included.
    int forced = -1;
    if (const xmlNode *rpr = xml::first_child(r, M, "rPr")) {
      if (xml::first_child(rpr, M, "nor"))
        forced = static_cast<int>(Style::Sans);
      else if (const xmlNode *sty = xml::first_child(rpr, M, "sty")) {
        std::string v = xml::attr(sty, "val", M).value_or("");
        forced = v == "p" || v == "b" ? static_cast<int>(Style::Serif)
                                      : static_cast<int>(Style::SerifItalic);
      }
    }
    return glyphs(s, size, forced);
  }

  // The element children of n laid out in a row, its properties left out.
  Box row(const xmlNode *n, double size) {
    Box b;
    // An argument that is present but empty keeps an ascent of 0.375 of the size, so an empty
    // numerator still takes up some height.
    b.ascent = 0.75 * size * 0.5;
    for (const xmlNode *c : xml::children(n)) {
      // Property elements such as fPr or ctrlPr hold settings, not content. The length test keeps
      // an element named just Pr from counting as one.
      std::string_view local = xml::local_name(c);
      if (local.size() > 2 && local.substr(local.size() - 2) == "Pr")
        continue;
      follow(b, element(c, size));
    }
    return b;
  }

  Box arg(const xmlNode *n, std::string_view local, double size) {
    // A missing argument gives a box without any extent, unlike an empty one, which row gives a
    // minimum ascent.
    const xmlNode *c = xml::first_child(n, M, local);
    return c ? row(c, size) : Box{};
  }

  Box scripts(const xmlNode *n, double size, bool sub, bool sup) {
    Box base = arg(n, "e", size);
    Box out;
    follow(out, base);
    // base is handed over besides out because attach sets the scripts' heights by the base alone
    // and takes only the starting x from out.
    attach(out, base, sub ? arg(n, "sub", size * SCRIPT) : Box{},
           sup ? arg(n, "sup", size * SCRIPT) : Box{}, size, sub, sup);
    return out;
  }

  // Scripts to the right of out's end, raised above and lowered below base.
  void attach(Box &out, const Box &base, const Box &sub, const Box &sup, double size, bool has_sub,
              bool has_sup) {
    // Both scripts start at the same x and the width grows by the wider one, so they stand one
    // above the other.
    const double x = out.width + 0.04 * size;
    double w = 0;
    if (has_sup) {
      // A plain base at size 100 has ascent 75, so 0.42 of the size wins over 40 and the script
      // rises by 42. A base of ascent 150 raises it by 115, keeping it near the top of tall
      // content.
      const double up = std::max(0.42 * size, base.ascent - 0.35 * size);
      append(out, sup, x, -up);
      w = std::max(w, sup.width);
    }
    if (has_sub) {
      // With the same plain base (descent 25) and a subscript at size 70 (ascent 52.5), this is 25
      // + 26.25 - 10 = 41.25 downwards.
      const double down = std::max(0.22 * size, base.descent + sub.ascent * 0.5 - 0.1 * size);
      append(out, sub, x, down);
      w = std::max(w, sub.width);
    }
    out.width = x + w;
  }

  Box fraction(const xmlNode *n, double size) {
    const std::string type = prop(n, "fPr", "type").value_or("bar");
    const double part = size * 0.85;
    Box num = arg(n, "num", part), den = arg(n, "den", part);
    // The linear form stays on one baseline, but its two parts keep the reduced size, as they were
    // laid out before the type is looked at.
    if (type == "lin") {
      Box out;
      follow(out, num);
      follow(out, glyphs(U"/", size, static_cast<int>(Style::Serif)));
      follow(out, den);
      return out;
    }
    const double axis = AXIS * size, gap = 0.12 * size, thick = std::max(1.0, 0.05 * size);
    const double width = std::max(num.width, den.width) + 0.2 * size;
    Box out;
    out.width = width;
    // The numerator's lowest point ends one gap above the bar and the denominator's highest one
    // gap below it. At size 100 the axis is 26, the bar 5 thick and the gap 12; parts at size 85
    // have ascent 63.75 and descent 21.25, so the numerator moves by -61.75 and the denominator by
    // 52.25.
    append(out, num, (width - num.width) / 2, -(axis + thick / 2 + gap + num.descent));
    append(out, den, (width - den.width) / 2, -axis + thick / 2 + gap + den.ascent);
    // noBar differs only in the missing stroke; the space for the bar stays.
    if (type != "noBar")
      out.strokes.push_back({{0.05 * size, -axis, width - 0.05 * size, -axis}, thick});
    return out;
  }

  Box radical(const xmlNode *n, double size) {
    Box e = arg(n, "e", size);
    Box deg = on(prop(n, "radPr", "degHide")) ? Box{} : arg(n, "deg", size * 0.55);
    const double gap = 0.12 * size, thick = std::max(1.0, 0.05 * size);
    const double top = -(std::max(e.ascent, 0.7 * size) + gap), bottom = e.descent;
    const double height = bottom - top;
    const double sign = 0.55 * size;
    // Room for a degree wider than the sign's left part, so that it never starts left of the box.
    // At size 100 the sign is 55 wide: a degree 40 wide gives a lead of 20.75, and its left edge
    // falls at 20.75 + 24.75 - 40 = 5.5.
    const double lead = std::max(0.0, deg.width - 0.35 * sign);
    Box out;
    const double x0 = lead;
    // One polyline: the short tick, the stroke down to the bottom, the rise to the top, then the
    // line over the argument.
    out.strokes.push_back(
        {{x0, top + 0.62 * height, x0 + 0.15 * sign, top + 0.55 * height, x0 + 0.45 * sign, bottom,
          x0 + sign, top, x0 + sign + e.width + gap, top},
         thick});
    if (deg.width > 0)
      append(out, deg, x0 + 0.45 * sign - deg.width, top + 0.45 * height);
    append(out, e, x0 + sign + gap / 2, 0);
    out.width = x0 + sign + e.width + gap;
    // Strokes pushed straight into a box do not go through append, so the ascent has to be raised
    // by hand or a parent would place things over the line.
    out.ascent = std::max(out.ascent, -top + thick);
    return out;
  }

  // A delimiter character as tall as the span from top to bottom (relative to the baseline).
  Box fence(char32_t c, double size, double top, double bottom) {
    if (!c)
      return {};
    // Never smaller than the surrounding text and at most four times its size. For a span from -30
    // to 10 at size 20 this gives 38.1, and the shift below is -10 + 11.43 = 1.43, which puts the
    // glyph's middle on the span's.
    const double d = std::clamp((bottom - top) / 1.05, size, 4 * size);
    Box b = glyphs(std::u32string(1, c), d, static_cast<int>(Style::Serif));
    const double mid = (top + bottom) / 2;
    const double shift = mid + 0.3 * d; // the glyph's middle is near 0.3 em above its baseline
    Box out;
    append(out, b, 0, shift);
    out.width = b.width;
    return out;
  }

  Box delimiters(const xmlNode *n, double size) {
    const char32_t beg = first_char(prop(n, "dPr", "begChr"), U'(');
    const char32_t end = first_char(prop(n, "dPr", "endChr"), U')');
    const char32_t sep = first_char(prop(n, "dPr", "sepChr"), U'|');
    // The content is laid out before either fence, since its ascent and descent decide their size.
    // Separators keep the text size.
    Box inner;
    bool first = true;
    for (const xmlNode *e : xml::children(n, M, "e")) {
      if (!first && sep)
        follow(inner, glyphs(std::u32string(1, sep), size, static_cast<int>(Style::Serif)));
      first = false;
      follow(inner, row(e, size));
    }
    // Low or empty content still gets fences of at least a plain line's height.
    const double top = -std::max(inner.ascent, 0.75 * size);
    const double bottom = std::max(inner.descent, 0.25 * size);
    Box out;
    follow(out, fence(beg, size, top, bottom));
    follow(out, inner, 0.05 * size);
    follow(out, fence(end, size, top, bottom), 0.05 * size);
    return out;
  }

  Box nary(const xmlNode *n, double size) {
    const char32_t chr = first_char(prop(n, "naryPr", "chr"), U'∫');
    // The integral signs from U+222B to U+2233 take their limits at the side unless m:limLoc says
    // otherwise; other operators take them above and below.
    const bool integral = chr >= U'∫' && chr <= U'∳';
    const std::string loc = prop(n, "naryPr", "limLoc").value_or(integral ? "subSup" : "undOvr");
    const bool sub = !on(prop(n, "naryPr", "subHide")), sup = !on(prop(n, "naryPr", "supHide"));
    const double d = 1.4 * size;
    Box op;
    // Centres the enlarged sign on the math axis: at size 100 it is drawn at 140 and moved by -26
    // + 42 = 16 downwards.
    append(op, glyphs(std::u32string(1, chr), d, static_cast<int>(Style::Serif)), 0,
           -AXIS * size + 0.3 * d);
    op.width = slidefonts::advance(cr, Style::Serif, d, chr);
    Box lower = sub ? arg(n, "sub", size * SCRIPT) : Box{};
    Box upper = sup ? arg(n, "sup", size * SCRIPT) : Box{};
    Box out;
    if (loc == "undOvr") {
      // Sign and limits are each centred in the widest of the three, while the sign keeps its own
      // height from the baseline.
      const double w = std::max({op.width, lower.width, upper.width});
      append(out, op, (w - op.width) / 2, 0);
      if (sup)
        append(out, upper, (w - upper.width) / 2, -(op.ascent + 0.05 * size + upper.descent));
      if (sub)
        append(out, lower, (w - lower.width) / 2, op.descent + 0.05 * size + lower.ascent);
      out.width = w;
    } else {
      follow(out, op);
      attach(out, op, lower, upper, size, sub, sup);
    }
    follow(out, arg(n, "e", size), 0.12 * size);
    return out;
  }

  Box accent(const xmlNode *n, double size) {
    const char32_t chr = first_char(prop(n, "accPr", "chr"), U'\u0302');
    Box e = arg(n, "e", size);
    Box out;
    follow(out, e);
    const double top = -std::max(e.ascent, 0.7 * size);
    // Overlines and arrows are drawn as strokes so that they span the whole argument, which a
    // glyph of fixed width would not.
    if (chr == U'\u0304' || chr == U'\u0305' || chr == U'\u00AF' || chr == U'\u20D7' ||
        chr == U'\u20D1') {
      const double y = top - 0.1 * size, t = std::max(1.0, 0.05 * size);
      out.strokes.push_back({{0.05 * size, y, e.width, y}, t});
      if (chr == U'\u20D7' || chr == U'\u20D1')
        out.strokes.push_back({{e.width - 0.15 * size, y - 0.1 * size, e.width, y,
                                e.width - 0.15 * size, y + 0.1 * size},
                               t});
      out.ascent = std::max(out.ascent, -y + 0.15 * size);
      return out;
    }
    // Combining marks are swapped for their spacing forms, which have an advance of their own to
    // centre by. A character not listed here is drawn as it is.
    static const std::pair<char32_t, char32_t> SPACING[] = {
        {U'\u0302', U'ˆ'}, {U'\u0303', U'˜'}, {U'\u0307', U'˙'}, {U'\u0308', U'¨'},
        {U'\u0301', U'´'}, {U'\u0300', U'`'}, {U'\u0306', U'˘'}, {U'\u030C', U'ˇ'}};
    char32_t shown = chr;
    for (auto [combining, spacing] : SPACING)
      if (chr == combining)
        shown = spacing;
    Box mark = glyphs(std::u32string(1, shown), size, static_cast<int>(Style::Serif));
    // The mark's baseline lies 0.62 of the size below the argument's top, because such marks sit
    // high in their em: at size 100 over a plain letter the top is -75 and the baseline -13.
    append(out, mark, (e.width - mark.width) / 2, top + 0.62 * size);
    out.ascent = std::max(out.ascent, -top + 0.3 * size);
    return out;
  }

  Box bar(const xmlNode *n, double size) {
    Box e = arg(n, "e", size);
    Box out;
    follow(out, e);
    const double t = std::max(1.0, 0.05 * size);
    // Without m:pos the bar goes below the argument.
    const bool top = prop(n, "barPr", "pos").value_or("bot") == "top";
    const double y = top ? -std::max(e.ascent, 0.7 * size) - 0.08 * size : e.descent + 0.08 * size;
    out.strokes.push_back({{0, y, e.width, y}, t});
    if (top)
      out.ascent = std::max(out.ascent, -y + t);
    else
      out.descent = std::max(out.descent, y + t);
    return out;
  }

  Box limit(const xmlNode *n, double size, bool below) {
    Box e = arg(n, "e", size);
    Box lim = arg(n, "lim", size * SCRIPT);
    const double w = std::max(e.width, lim.width);
    Box out;
    // The argument is not moved vertically, so the whole keeps its baseline and only the limit
    // goes above or below.
    append(out, e, (w - e.width) / 2, 0);
    if (below)
      append(out, lim, (w - lim.width) / 2, e.descent + 0.05 * size + lim.ascent);
    else
      append(out, lim, (w - lim.width) / 2, -(e.ascent + 0.05 * size + lim.descent));
    out.width = w;
    return out;
  }

  Box group(const xmlNode *n, double size) {
    Box e = arg(n, "e", size);
    Box out;
    follow(out, e);
    const bool top = prop(n, "groupChrPr", "pos").value_or("bot") == "top";
    const double t = std::max(1.0, 0.04 * size);
    const double y = top ? -e.ascent - 0.1 * size : e.descent + 0.1 * size;
    // The sign of tip points away from the argument, so one list of points serves both sides: the
    // middle juts outwards by tip and the two ends bend back towards the argument by half of it.
    const double tip = top ? -0.12 * size : 0.12 * size;
    out.strokes.push_back(
        {{0, y - tip / 2, 0.05 * size, y, e.width / 2 - 0.05 * size, y, e.width / 2, y + tip,
          e.width / 2 + 0.05 * size, y, e.width - 0.05 * size, y, e.width, y - tip / 2},
         t});
    if (top)
      out.ascent = std::max(out.ascent, -y - tip + t);
    else
      out.descent = std::max(out.descent, y + tip + t);
    return out;
  }

  // Rows of cells in a grid centred on the math axis; a single column for an equation array.
  Box grid(const std::vector<std::vector<Box>> &rows, double size) {
    // Rows may differ in length: there are as many columns as the longest row has cells, each as
    // wide as its widest cell.
    std::vector<double> widths;
    for (const auto &r : rows)
      for (std::size_t i = 0; i < r.size(); ++i) {
        if (widths.size() <= i)
          widths.push_back(0);
        widths[i] = std::max(widths[i], r[i].width);
      }
    const double hgap = 0.6 * size, vgap = 0.2 * size;
    double height = 0;
    for (const auto &r : rows) {
      // These minimums and the loop must match those of the second pass below, or the height
      // summed here would not be the one used and the grid would leave the axis.
      double a = 0.5 * size, d = 0.2 * size;
      for (const Box &b : r)
        a = std::max(a, b.ascent), d = std::max(d, b.descent);
      height += a + d + vgap;
    }
    height -= rows.empty() ? 0 : vgap;
    Box out;
    // The top edge that puts the grid's middle on the axis. Two rows of plain text at size 100 are
    // 220 high, so y starts at -136 and the baselines fall at -61 and 59.
    double y = -AXIS * size - height / 2;
    for (const auto &r : rows) {
      double a = 0.5 * size, d = 0.2 * size;
      for (const Box &b : r)
        a = std::max(a, b.ascent), d = std::max(d, b.descent);
      double x = 0;
      for (std::size_t i = 0; i < r.size(); ++i) {
        append(out, r[i], x + (widths[i] - r[i].width) / 2, y + a);
        x += widths[i] + hgap;
      }
      y += a + d + vgap;
    }
    for (double w : widths)
      out.width += w + hgap;
    // Takes off the gap after the last column; a grid without columns stays at 0 instead of going
    // negative.
    out.width = std::max(0.0, out.width - hgap);
    return out;
  }

  Box element(const xmlNode *n, double size) {
    std::string_view local = xml::local_name(n);
    // The name is compared with itself, so is_m tests just the namespace here. Apart from w:r,
    // elements outside the math namespace take no space.
    if (!is_m(n, local) && !xml::is(n, W, "r"))
      return {};
    if (local == "r")
      return run(n, size);
    if (local == "sSup")
      return scripts(n, size, false, true);
    if (local == "sSub")
      return scripts(n, size, true, false);
    if (local == "sSubSup")
      return scripts(n, size, true, true);
    // The scripts come first, so the argument is laid out once for the heights attach needs and
    // again to be placed after them.
    if (local == "sPre") {
      Box pre;
      attach(pre, arg(n, "e", size), arg(n, "sub", size * SCRIPT), arg(n, "sup", size * SCRIPT),
             size, true, true);
      follow(pre, arg(n, "e", size), 0.04 * size);
      return pre;
    }
    if (local == "f")
      return fraction(n, size);
    if (local == "rad")
      return radical(n, size);
    if (local == "d")
      return delimiters(n, size);
    if (local == "nary")
      return nary(n, size);
    if (local == "func") {
      Box out = arg(n, "fName", size);
      follow(out, arg(n, "e", size), 0.17 * size);
      return out;
    }
    if (local == "acc")
      return accent(n, size);
    if (local == "bar")
      return bar(n, size);
    if (local == "limLow" || local == "limUpp")
      return limit(n, size, local == "limLow");
    if (local == "groupChr")
      return group(n, size);
    if (local == "m") {
      std::vector<std::vector<Box>> rows;
      for (const xmlNode *mr : xml::children(n, M, "mr")) {
        rows.emplace_back();
        for (const xmlNode *e : xml::children(mr, M, "e"))
          rows.back().push_back(row(e, size));
      }
      return grid(rows, size);
    }
    if (local == "eqArr") {
      std::vector<std::vector<Box>> rows;
      for (const xmlNode *e : xml::children(n, M, "e"))
        rows.push_back({row(e, size)});
      return grid(rows, size);
    }
    if (local == "borderBox") {
      Box e = arg(n, "e", size);
      Box out;
      append(out, e, 0.1 * size, 0);
      out.width = e.width + 0.2 * size;
      const double t = std::max(1.0, 0.04 * size), top = -e.ascent - 0.05 * size,
                   bottom = e.descent + 0.05 * size;
      out.strokes.push_back({{0, top, out.width, top, out.width, bottom, 0, bottom, 0, top}, t});
      return out;
    }
    if (local == "phant") {
      Box e = arg(n, "e", size);
      const auto show = prop(n, "phantPr", "show");
      // A hidden phantom loses its marks but keeps its width, ascent and descent, so it still
      // holds its space. Without m:show it is drawn.
      if (show && !on(show)) {
        e.glyphs.clear();
        e.strokes.clear();
      }
      return e;
    }
    if (local == "oMathPara") {
      Box out;
      // Several equations share one baseline, one em apart; the width test keeps the first from
      // being indented.
      for (const xmlNode *m : xml::children(n, M, "oMath"))
        follow(out, row(m, size), out.width > 0 ? size : 0);
      return out;
    }
    return row(n, size); // m:oMath, m:box, m:e and anything else that holds arguments
  }
};

} // namespace

void Drawing::draw(cairo_t *cr, double x, double baseline) const {
  for (const Glyph &g : glyphs)
    slidefonts::draw(cr, static_cast<slidefonts::Style>(g.style), g.size, x + g.x, baseline + g.y,
                     g.c);
  for (const Stroke &s : strokes) {
    // A line needs two points, which is four numbers.
    if (s.xy.size() < 4)
      continue;
    // The width stays set on the context afterwards, as nothing here saves or restores its state.
    cairo_set_line_width(cr, s.width);
    cairo_move_to(cr, x + s.xy[0], baseline + s.xy[1]);
    for (std::size_t i = 2; i + 1 < s.xy.size(); i += 2)
      cairo_line_to(cr, x + s.xy[i], baseline + s.xy[i + 1]);
    cairo_stroke(cr);
  }
}

Drawing layout(cairo_t *cr, const xmlNode *math, double size) {
  Layouter l{cr};
  Box b = l.element(math, size);
  // Even an empty equation is given the height of a plain line of text at this size.
  b.ascent = std::max(b.ascent, 0.75 * size);
  b.descent = std::max(b.descent, 0.25 * size);
  return b;
}

} // namespace qbl::officesim::mathdraw
