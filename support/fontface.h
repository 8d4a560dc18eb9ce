#pragma once
// Font files opened once for the process as Cairo faces over FreeType. Cairo keeps fonts it has
// used alive for a while, so a fresh face per drawing would multiply that memory.
#include <cairo.h>

#include <string>

namespace qbl::fontface {

// A font file's face and its metrics in font units. It lives for the process; after loading,
// the FreeType face is only touched through Cairo, which locks it.
struct Face {
  cairo_font_face_t *cairo = nullptr;
  double units_per_em = 0, ascender = 0, descender = 0;
};

// The face of a font file; null when there is no such file or FreeType cannot open it.
const Face *load(const std::string &path);
// Whether the face draws the character with a glyph of its own, not its missing-glyph box.
bool has_glyph(const Face &face, char32_t c);

} // namespace qbl::fontface
