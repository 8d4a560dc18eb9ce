// The paint of a simulated window drawn with Cairo: fills, pictures, text in the CJK face.
#include "platform/gdi/winpaint.h"
#include "platform/gdi/picturecache.h"
#include "platform/gdi/picturedraw.h"

#include "support/imagecodec.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/gdi/metaplay.h"
#include "support/text.h"

namespace qbl::gdi::detail {
namespace {

struct CairoFree {
  void operator()(cairo_t *c) const { cairo_destroy(c); }
};
struct SurfaceFree {
  void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};

void set_rgb(cairo_t *cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, (rgb >> 16 & 0xff) / 255.0, (rgb >> 8 & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

void fill(cairo_t *cr, const control::PaintFill &f) {
  set_rgb(cr, f.rgb);
  cairo_rectangle(cr, f.x, f.y, f.width, f.height);
  cairo_fill(cr);
}

// An unreadable picture draws as a grey box, as a broken image does in the writer.
void picture(cairo_t *cr, const control::PaintPicture &p) {
  if (p.width <= 0 || p.height <= 0)
    return;
  if (!p.bytes || !draw_part(cr, *p.bytes, part_digest(p.bytes), p.x, p.y, p.width, p.height))
    fill(cr, {p.x, p.y, p.width, p.height, 0xC8C8C8});
}

void text(cairo_t *cr, const control::PaintText &t) {
  if (t.utf8.empty())
    return;
  set_rgb(cr, t.rgb);
  cairo_set_font_size(cr, t.size_px);
  cairo_scaled_font_t *font = cairo_get_scaled_font(cr);
  cairo_glyph_t *glyphs = nullptr;
  int n = 0;
  if (cairo_scaled_font_text_to_glyphs(font, t.x, t.baseline, t.utf8.data(),
                                       static_cast<int>(t.utf8.size()), &glyphs, &n, nullptr,
                                       nullptr, nullptr) != CAIRO_STATUS_SUCCESS)
    return;
  // Fixed cells keep the picture where the writer's layout says each character is.
  if (t.cell > 0 && n == static_cast<int>(text::decode(t.utf8).size()))
    for (int i = 0; i < n; ++i)
      glyphs[i].x = t.x + i * t.cell;
  cairo_show_glyphs(cr, glyphs, n);
  cairo_glyph_free(glyphs);
}

} // namespace

void paint_window(cairo_surface_t *surface, const control::WindowPaint &paint) {
  std::unique_ptr<cairo_t, CairoFree> cr(cairo_create(surface));
  if (cairo_font_face_t *face = cjk_face())
    cairo_set_font_face(cr.get(), face);
  for (const auto &f : paint.fills)
    fill(cr.get(), f);
  for (const auto &p : paint.pictures)
    picture(cr.get(), p);
  for (const auto &t : paint.texts)
    text(cr.get(), t);
  for (const auto &f : paint.overlays)
    fill(cr.get(), f);
  cairo_surface_flush(surface);
}

} // namespace qbl::gdi::detail

namespace qbl::gdi {
namespace {

struct SurfaceDone {
  void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDone>;

// A metafile played onto a transparent surface of the box's size; null when the bytes are
// no metafile the player takes.
Surface metafile_surface(std::string_view bytes, int w, int h) {
  std::optional<detail::Picture> pic;
  switch (imagecodec::sniff(bytes)) {
  case imagecodec::Format::Wmf: {
    const bool placeable = bytes.substr(0, 4) == "\xD7\xCD\xC6\x9A";
    pic = detail::load_wmf(placeable ? bytes.substr(std::min<size_t>(22, bytes.size())) : bytes,
                           nullptr);
    break;
  }
  case imagecodec::Format::Emf:
    pic = detail::load_emf(bytes);
    break;
  default:
    return nullptr;
  }
  if (!pic)
    return nullptr;
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
    return nullptr;
  detail::play(*pic, s.get(), RECTL{0, 0, w, h});
  cairo_surface_flush(s.get());
  return s;
}

// A raster picture read at about w x h, as a surface of its own size; null when unreadable.
Surface raster_surface(std::string_view bytes, int w, int h) {
  const cv::Mat img = imagecodec::decode_picture(bytes, {w, h});
  if (img.empty())
    return nullptr;
  const bool alpha = img.channels() == 4;
  Surface s(cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, img.cols,
                                       img.rows));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
    return nullptr;
  unsigned char *data = cairo_image_surface_get_data(s.get());
  const int stride = cairo_image_surface_get_stride(s.get()), c = img.channels();
  for (int y = 0; y < img.rows; ++y) {
    auto *row = reinterpret_cast<std::uint32_t *>(data + static_cast<size_t>(y) * stride);
    const auto *px = img.ptr<unsigned char>(y);
    for (int x = 0; x < img.cols; ++x, px += c) {
      // Cairo takes colour times alpha.
      const std::uint32_t a = alpha ? px[3] : 255;
      const auto mul = [a](std::uint32_t v) { return (v * a + 127) / 255; };
      row[x] = a << 24 | mul(px[2]) << 16 | mul(px[1]) << 8 | mul(px[0]);
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

} // namespace

bool draw_picture(cairo_t *cr, std::string_view bytes, double x, double y, double w, double h) {
  return detail::draw_part(cr, bytes, "", x, y, w, h);
}

} // namespace qbl::gdi

namespace qbl::gdi::detail {

bool draw_part(cairo_t *cr, std::string_view bytes, const std::string &digest, double x, double y,
               double w, double h) {
  const int pw = static_cast<int>(std::ceil(w)), ph = static_cast<int>(std::ceil(h));
  if (bytes.empty() || pw < 1 || ph < 1)
    return false;
  const SharedSurface s = reduced_picture(bytes, digest, pw, ph, [&] {
    Surface made = metafile_surface(bytes, pw, ph);
    if (!made)
      made = raster_surface(bytes, pw, ph);
    return share(made.release());
  });
  if (!s)
    return false;
  cairo_save(cr);
  cairo_rectangle(cr, x, y, w, h);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, w / cairo_image_surface_get_width(s.get()),
              h / cairo_image_surface_get_height(s.get()));
  cairo_set_source_surface(cr, s.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  return true;
}

} // namespace qbl::gdi::detail
