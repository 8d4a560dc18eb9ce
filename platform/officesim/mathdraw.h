#pragma once
// Office equations (OMML) drawn as the presentation program shows them: scripts raised or
// lowered and smaller, fractions stacked over a bar, radicals with their sign, delimiters as
// tall as what they hold, large operators with their limits, matrices in a grid. Internal to
// the simulated suite.
#include <cairo.h>
#include <libxml/tree.h>

#include <vector>

namespace qbl::officesim::mathdraw {

// What an equation draws, relative to the left end of its baseline (y grows downwards).
struct Drawing {
  struct Glyph {
    double x, y, size;
    int style; // a slidefonts::Style
    char32_t c;
  };
  struct Stroke {
    std::vector<double> xy; // a polyline: x0, y0, x1, y1, ...
    double width;
  };
  double width = 0, ascent = 0, descent = 0;
  std::vector<Glyph> glyphs;
  std::vector<Stroke> strokes;

  void draw(cairo_t *cr, double x, double baseline) const;
};

// Lays out an m:oMath or m:oMathPara at a font size of size pixels.
Drawing layout(cairo_t *cr, const xmlNode *math, double size);

} // namespace qbl::officesim::mathdraw
