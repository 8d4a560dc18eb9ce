// The paint of a simulated window drawn with Cairo: fills, pictures, text in the CJK face.
#include "platform/gdi/winpaint.h"

#include "support/imagecodec.h"

#include <memory>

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
  cv::Mat img;
  if (p.bytes && !p.bytes->empty())
    img = imagecodec::decode(*p.bytes, imagecodec::Pixels::Bgr);
  if (img.empty()) {
    fill(cr, {p.x, p.y, p.width, p.height, 0xC8C8C8});
    return;
  }
  std::unique_ptr<cairo_surface_t, SurfaceFree> src(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.cols, img.rows));
  if (cairo_surface_status(src.get()) != CAIRO_STATUS_SUCCESS)
    return;
  unsigned char *data = cairo_image_surface_get_data(src.get());
  const int stride = cairo_image_surface_get_stride(src.get());
  for (int y = 0; y < img.rows; ++y) {
    auto *row = reinterpret_cast<std::uint32_t *>(data + static_cast<size_t>(y) * stride);
    const auto *bgr = img.ptr<unsigned char>(y);
    for (int x = 0; x < img.cols; ++x)
      row[x] =
          std::uint32_t(bgr[3 * x + 2]) << 16 | std::uint32_t(bgr[3 * x + 1]) << 8 | bgr[3 * x];
  }
  cairo_surface_mark_dirty(src.get());
  cairo_save(cr);
  cairo_rectangle(cr, p.x, p.y, p.width, p.height);
  cairo_clip(cr);
  cairo_translate(cr, p.x, p.y);
  cairo_scale(cr, double(p.width) / img.cols, double(p.height) / img.rows);
  cairo_set_source_surface(cr, src.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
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
