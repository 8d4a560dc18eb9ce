#include "support/fontface.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "support/text.h"

namespace qbl::fontface {
namespace {

// One FreeType library; faces are opened and closed under its lock, and Cairo may close a
// face later from its font cache, so it is never destroyed.
struct FreeType {
  std::mutex mutex;
  FT_Library lib = nullptr;
  std::map<std::string, Face> faces; // a file that did not open keeps an empty entry
  FreeType() { FT_Init_FreeType(&lib); }
};

FreeType &freetype() {
  static FreeType *ft = new FreeType;
  return *ft;
}

const cairo_user_data_key_t FACE_KEY{};

void done_face(void *face) {
  std::lock_guard lock(freetype().mutex);
  FT_Done_Face(static_cast<FT_Face>(face));
}

} // namespace

const Face *load(const std::string &path) {
  // A missing file is asked again next time: it may be installed while the program runs.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return nullptr;
  auto &ft = freetype();
  std::lock_guard lock(ft.mutex);
  if (auto it = ft.faces.find(path); it != ft.faces.end())
    return it->second.cairo ? &it->second : nullptr;
  Face &entry = ft.faces[path];
  FT_Face face = nullptr;
  if (!ft.lib || FT_New_Face(ft.lib, path.c_str(), 0, &face) != 0)
    return nullptr;
  cairo_font_face_t *ff = cairo_ft_font_face_create_for_ft_face(face, 0);
  if (cairo_font_face_status(ff) != CAIRO_STATUS_SUCCESS ||
      cairo_font_face_set_user_data(ff, &FACE_KEY, face, done_face) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(ff);
    FT_Done_Face(face);
    return nullptr;
  }
  entry = {ff, double(face->units_per_EM), double(face->ascender), double(face->descender)};
  return &entry;
}

bool has_glyph(const Face &face, char32_t c) {
  static std::mutex mu;
  // Asked once per face and character: faces live for the process.
  static auto *known = new std::map<std::pair<const Face *, char32_t>, bool>();
  {
    std::lock_guard lock(mu);
    if (auto it = known->find({&face, c}); it != known->end())
      return it->second;
  }
  cairo_matrix_t size, identity;
  cairo_matrix_init_scale(&size, 12, 12);
  cairo_matrix_init_identity(&identity);
  cairo_font_options_t *options = cairo_font_options_create();
  cairo_scaled_font_t *font = cairo_scaled_font_create(face.cairo, &size, &identity, options);
  cairo_font_options_destroy(options);
  const std::string utf8 = text::encode(c);
  cairo_glyph_t *glyphs = nullptr;
  int n = 0;
  const bool ok = cairo_scaled_font_text_to_glyphs(
                      font, 0, 0, utf8.data(), static_cast<int>(utf8.size()), &glyphs, &n, nullptr,
                      nullptr, nullptr) == CAIRO_STATUS_SUCCESS &&
                  n == 1 && glyphs[0].index != 0;
  cairo_glyph_free(glyphs);
  cairo_scaled_font_destroy(font);
  std::lock_guard lock(mu);
  (*known)[{&face, c}] = ok;
  return ok;
}

} // namespace qbl::fontface
