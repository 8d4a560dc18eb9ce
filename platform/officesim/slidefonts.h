#pragma once
// The fonts the simulated presentation program draws slides with: each style is a chain of
// font files, and every character is drawn with the first one that has it, so Chinese text
// falls back to the CJK font instead of showing empty boxes. Internal to the simulated suite.
#include <cairo.h>

#include <string>

namespace qbl::officesim::slidefonts {

enum class Style { Sans, SansBold, Serif, SerifItalic };

struct Metrics {
  double ascent, descent; // at the size asked, both positive
};

// The advance of one character at size pixels.
double advance(cairo_t *cr, Style style, double size, char32_t c);
// Draws one character with its baseline's left end at x, y.
void draw(cairo_t *cr, Style style, double size, double x, double y, char32_t c);
// The first font of the style's chain, at size pixels.
Metrics metrics(cairo_t *cr, Style style, double size);
// Whether a font of the style's chain has the character.
bool has(Style style, char32_t c);
// The character that c stands for in a symbol font (Symbol, Wingdings): such a font puts its
// signs on the codes 0x20-0xFF, which documents give as they are or moved into the private-use
// range at U+F020-U+F0FF. Any other font's character comes back unchanged; 0 for a code the
// font's table does not hold.
char32_t from_symbol_font(const std::string &typeface, char32_t c);

} // namespace qbl::officesim::slidefonts
