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
  const bool clipped = p.clip.width > 0 && p.clip.height > 0;
  if (clipped) {
    cairo_save(cr);
    cairo_rectangle(cr, p.clip.x, p.clip.y, p.clip.width, p.clip.height);
    cairo_clip(cr);
  }
  if (!p.bytes || !draw_part(cr, *p.bytes, part_digest(p.bytes), p.x, p.y, p.width, p.height))
    fill(cr, {p.x, p.y, p.width, p.height, 0xC8C8C8});
  if (clipped)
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
  for (const auto &p : paint.front)
    picture(cr.get(), p);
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

// The metafile the bytes hold, as the player reads it; none for any other file.
std::optional<detail::Picture> metafile_of(std::string_view bytes) {
  switch (imagecodec::sniff(bytes)) {
  case imagecodec::Format::Wmf: {
    const bool placeable = bytes.substr(0, 4) == "\xD7\xCD\xC6\x9A";
    return detail::load_wmf(placeable ? bytes.substr(std::min<size_t>(22, bytes.size())) : bytes,
                            nullptr);
  }
  case imagecodec::Format::Emf:
    return detail::load_emf(bytes);
  default:
    return std::nullopt;
  }
}

// A rectangle of the output picture's pixels.
struct Pixels {
  double x0, y0, x1, y1;
  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  bool empty() const { return !(x1 > x0 && y1 > y0); }
};

Pixels to_device(cairo_t *cr, double x0, double y0, double x1, double y1) {
  cairo_user_to_device(cr, &x0, &y0);
  cairo_user_to_device(cr, &x1, &y1);
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// A box no output picture shows more than a sliver of: past it a box is a size a file declares,
// not one a document shows, and its drawing would leave Cairo's coordinates.
constexpr double MAX_BOX_SIDE = 1 << 22;

// The metafile played onto a transparent surface of the visible pixels alone, its frame mapped
// onto the whole box; null when the surface cannot be had.
Surface played(const detail::Picture &pic, const Pixels &box, const Pixels &view) {
  const int w = static_cast<int>(view.width()), h = static_cast<int>(view.height());
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS)
    return nullptr;
  auto at = [](double v) { return static_cast<std::int32_t>(std::lround(v)); };
  detail::play(pic, s.get(),
               RECTL{at(box.x0 - view.x0), at(box.y0 - view.y0), at(box.x1 - view.x0),
                     at(box.y1 - view.y0)});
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
  if (bytes.empty() || !(w > 0 && h > 0) || !std::isfinite(x + y + w + h))
    return false;
  // What is allocated is sized by the output picture: the part of the box it shows.
  const Pixels box = to_device(cr, x, y, x + w, y + h);
  double cx0, cy0, cx1, cy1;
  cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
  const Pixels out = to_device(cr, cx0, cy0, cx1, cy1);
  if (box.width() < 0.5 || box.height() < 0.5 || box.width() > MAX_BOX_SIDE ||
      box.height() > MAX_BOX_SIDE || out.empty())
    return false;
  const Pixels view{std::floor(std::max(box.x0, out.x0)), std::floor(std::max(box.y0, out.y0)),
                    std::ceil(std::min(box.x1, out.x1)), std::ceil(std::min(box.y1, out.y1))};
  if (view.empty())
    return true; // nothing of it shows
  if (auto pic = metafile_of(bytes)) {
    Surface s = played(*pic, box, view);
    if (!s)
      return false;
    cairo_save(cr);
    cairo_identity_matrix(cr);
    cairo_rectangle(cr, view.x0, view.y0, view.width(), view.height());
    cairo_clip(cr);
    cairo_set_source_surface(cr, s.get(), view.x0, view.y0);
    cairo_paint(cr);
    cairo_restore(cr);
    return true;
  }
  // A raster is read whole, at the box's size, or smaller so that it holds no more pixels than
  // the output shows: a box far larger than the picture it is drawn into is shown coarser. The
  // reduced picture is kept, as the next frame draws it again.
  const double fit =
      std::min(1.0, std::sqrt(out.width() * out.height() / (box.width() * box.height())));
  const int rw = std::max(1, static_cast<int>(std::ceil(box.width() * fit)));
  const int rh = std::max(1, static_cast<int>(std::ceil(box.height() * fit)));
  const SharedSurface s = reduced_picture(
      bytes, digest, rw, rh, [&] { return share(raster_surface(bytes, rw, rh).release()); });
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
