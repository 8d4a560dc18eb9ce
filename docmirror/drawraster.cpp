// Draw lists drawn with Cairo and FreeType, shrunk with a Lanczos filter, encoded as PNG.
#include <cairo.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "docmirror/drawrender.h"
#include "docmirror/drawrender_detail.h"
#include "support/errors.h"
#include "support/fontface.h"
#include "support/text.h"

namespace qbl::drawrender {
namespace detail {
namespace {

// Turns a JSON draw list, measured in points, into an RGBA picture and that into PNG bytes.
// draw_canvas paints the items in list order on a canvas enlarged by dpi_scale, with antialiasing
// for text alone; render_with_fonts then resamples it to the output size, and that is what smooths
// the hard edges of lines and boxes. Cairo holds premultiplied pixels, so load_premul and
// store_straight stand between its surface and an Image. Malformed values end in exceptions, while
// sizes that are too large are scaled down.
constexpr double MAX_CANVAS_SIDE = 6000.0;
// The final image is capped as well: a list may declare any size.
constexpr double MAX_OUTPUT_SIDE = 6000.0;
// Fixes the output size whatever the canvas scale was: a list of 100 by 50 points becomes 200 by
// 100 pixels.
constexpr double OUTPUT_PX_PER_PT = 2.0;
// A box with zero or negative width or height is widened to this, so it still leaves a mark: with
// w = -5 the right edge lies at x + 0.2.
constexpr double MIN_EXTENT_PT = 0.2;
constexpr double DEFAULT_WIDTH_PT = 0.75;
constexpr double DEFAULT_FONT_PT = 9.0;
constexpr double MIN_FONT_PX = 6.0;
// Beyond the canvas a glyph only costs memory.
constexpr double MAX_FONT_PX = 6000.0;
constexpr double BUILTIN_FONT_PX = 11.0;
// Cairo works in 24.8 fixed point; keep every coordinate well inside it.
constexpr double COORD_LIMIT = 1e6;

// Order matters: _font takes the first entry that loads and passes over those that do not, so one
// list serves both platforms.
const std::vector<std::string> FONT_CANDIDATES = {
    "C:\\Windows\\Fonts\\simsun.ttc",
    "C:\\Windows\\Fonts\\simhei.ttf",
    "C:\\Windows\\Fonts\\msyh.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

struct SurfaceFree {
  void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct CairoFree {
  void operator()(cairo_t *c) const { cairo_destroy(c); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using CairoPtr = std::unique_ptr<cairo_t, CairoFree>;

struct Rgba {
  double r, g, b, a;
};

// "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa".
std::optional<Rgba> parse_color(std::string_view s) {
  if (s.size() < 2 || s.front() != '#')
    return std::nullopt;
  std::string_view h = s.substr(1);
  for (char c : h)
    if (text::hex_digit(c) < 0)
      return std::nullopt;
  // A short digit stands for itself doubled, hence the factor 17: "8" gives 136, the same as "88",
  // and "f" gives 255.
  auto one = [&](size_t i) { return text::hex_digit(h[i]) * 17 / 255.0; };
  auto two = [&](size_t i) {
    return (text::hex_digit(h[i]) * 16 + text::hex_digit(h[i + 1])) / 255.0;
  };
  switch (h.size()) {
  case 3:
    return Rgba{one(0), one(1), one(2), 1.0};
  case 4:
    return Rgba{one(0), one(1), one(2), one(3)};
  case 6:
    return Rgba{two(0), two(2), two(4), 1.0};
  case 8:
    return Rgba{two(0), two(2), two(4), two(6)};
  default:
    return std::nullopt;
  }
}

// The colour when it is usable, else the default; a colour that is no text is an error.
std::optional<std::string> _safe(const json::Json &item, const char *key,
                                 std::optional<std::string> default_ = std::nullopt) {
  if (!item.contains(key) || item[key].is_null())
    return default_;
  if (!item[key].is_string())
    throw errors::WrongTypeError(std::string("颜色不是文字: ") + key);
  std::string c = item[key].get<std::string>();
  if (c.empty() || !parse_color(c))
    return default_;
  return c;
}

double number(const json::Json &v, const char *key) {
  if (!v.is_number())
    throw errors::WrongTypeError(std::string("不是数字: ") + key);
  double d = v.get<double>();
  // Infinity or NaN would spread into the size comparisons and the casts to int further on, so it
  // stops here.
  if (!std::isfinite(d))
    throw errors::BadValueError(std::string("数字超出范围: ") + key);
  return d;
}
double required(const json::Json &item, const char *key) {
  if (!item.contains(key))
    throw errors::KeyMissingError(std::string("缺少 ") + key);
  return number(item[key], key);
}
// The default stands in for a missing key only. A key that is present with null throws, like any
// other value that is no number.
double optional(const json::Json &item, const char *key, double default_) {
  return item.contains(key) ? number(item[key], key) : default_;
}

double clamp_coord(double v) { return std::clamp(v, -COORD_LIMIT, COORD_LIMIT); }

int whole_width(double px_width) {
  // Rounds to whole pixels but never below one, so thin pens stay visible: 0.75 pt at scale 2 is
  // 1.5 and becomes 2, while 0.2 becomes 1. The upper bound keeps the cast within int.
  return static_cast<int>(std::max(1.0, std::min(std::nearbyint(px_width), 2 * COORD_LIMIT)));
}

void set_color(cairo_t *cr, const std::string &color) {
  // Black is the fallback for text that does not parse; draw_canvas passes colours that _safe has
  // already checked.
  auto c = parse_color(color).value_or(Rgba{0, 0, 0, 1});
  cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
}

void stroke_segment(cairo_t *cr, double x1, double y1, double x2, double y2) {
  cairo_move_to(cr, x1, y1);
  cairo_line_to(cr, x2, y2);
  cairo_stroke(cr);
}

// Parameter range [t0, t1] (in pixels along the line) that lies within the canvas grown by
// the pen; false when none does.
bool clip_line(cairo_t *cr, double x1, double y1, double ux, double uy, double length, double grow,
               double &t0, double &t1) {
  // Each canvas edge narrows the range in turn. A horizontal line from x = -50 to 150 on a canvas
  // 100 wide, grown by 2, starts with 0 to 200; the left edge raises t0 to 48 and the right edge
  // lowers t1 to 152.
  double cx0, cy0, cx1, cy1;
  cairo_clip_extents(cr, &cx0, &cy0, &cx1, &cy1);
  cx0 -= grow, cy0 -= grow, cx1 += grow, cy1 += grow;
  t0 = 0.0, t1 = length;
  auto edge = [&](double p, double q) {
    // The line runs parallel to this edge, so the edge cannot cut it: the line is either on the
    // inner side over its whole length or out altogether.
    if (p == 0)
      return q >= 0;
    const double r = q / p;
    // A negative p means the line enters through this edge and a positive one that it leaves, so
    // the latest entry and the earliest exit remain.
    if (p < 0)
      t0 = std::max(t0, r);
    else
      t1 = std::min(t1, r);
    return true;
  };
  return edge(-ux, x1 - cx0) && edge(ux, cx1 - x1) && edge(-uy, y1 - cy0) && edge(uy, cy1 - y1) &&
         t0 <= t1;
}

void _dashed_line(cairo_t *draw, double x1, double y1, double x2, double y2,
                  const std::string &color, int width, const std::optional<std::string> &dash,
                  double scale) {
  set_color(draw, color);
  cairo_set_line_width(draw, width);
  cairo_set_line_cap(draw, CAIRO_LINE_CAP_BUTT);
  const double dx = x2 - x1, dy = y2 - y1;
  const double length = std::hypot(dx, dy);
  const bool dashed = dash && !dash->empty();
  if (!dashed && length <= 0) {
    // A line of no length still leaves a dot of its width.
    cairo_rectangle(draw, clamp_coord(x1 - width / 2.0), clamp_coord(y1 - width / 2.0), width,
                    width);
    cairo_fill(draw);
    return;
  }
  // A dashed line of no length gets past the dot above and ends here without drawing. The negated
  // test also catches NaN, and both would spoil the division below.
  if (!(length > 0) || !std::isfinite(length))
    return;
  const double ux = dx / length, uy = dy / length;
  double t0, t1;
  // Far ends are cut to near the canvas before Cairo sees them, and the dash loop below gets a
  // bounded stretch to cover.
  if (!clip_line(draw, x1, y1, ux, uy, length, width, t0, t1))
    return;
  auto segment = [&](double a, double b) {
    stroke_segment(draw, x1 + ux * a, y1 + uy * a, x1 + ux * b, y1 + uy * b);
  };
  if (!dashed)
    return segment(t0, t1);
  // A dash name containing "sm" in any letter case gives dashes of 3 pt, and any other name 6 pt.
  // At scale 2 the longer kind is 12 px with gaps of 7.2 px, a period of 19.2.
  const double seg = (text::ascii_lower(*dash).find("sm") != std::string::npos ? 3.0 : 6.0) * scale;
  const double gap = 0.6 * seg;
  // Below a pixel per period the dashes merge into a solid line.
  if (seg + gap < 0.5)
    return segment(t0, t1);
  // Start at the dash that covers the visible part, so the pattern keeps its phase.
  double pos = std::floor(t0 / (seg + gap)) * (seg + gap);
  while (pos < length && pos <= t1) {
    // The last dash stops at the end of the line instead of running past it.
    const double end = std::min(pos + seg, length);
    segment(pos, end);
    pos = end + gap;
  }
}

// Sets the font of a text item on the context: the first candidate that loads, at the
// requested size, or the built-in face at its own size.
void _font(cairo_t *cr, double size_px, const std::vector<std::string> &fonts) {
  for (const auto &path : fonts) {
    if (auto face = fontface::load(path)) {
      // Cairo takes its own reference to the face, so the context can go on using it after this
      // scope ends.
      cairo_set_font_face(cr, face->cairo);
      // The size is cut to whole pixels and then held between the two limits, so tiny text is
      // drawn larger than asked.
      cairo_set_font_size(cr, std::min(MAX_FONT_PX, std::max(MIN_FONT_PX, std::trunc(size_px))));
      return;
    }
  }
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, BUILTIN_FONT_PX);
}

std::vector<std::string> split_lines(const std::string &s) {
  // Starting with one empty line means the result is never empty: "" gives one line, and "a\n"
  // gives "a" and "".
  std::vector<std::string> lines{""};
  for (char c : s) {
    if (c == '\n')
      lines.emplace_back();
    else
      lines.back() += c;
  }
  return lines;
}

std::string text_of(const json::Json &item) {
  if (!item.contains("s") || item["s"].is_null())
    return "";
  if (item["s"].is_string())
    return item["s"].get<std::string>();
  // Values that are no string are shown as their JSON text, so the number 12 prints as "12".
  return item["s"].dump();
}

struct Canvas {
  SurfacePtr surface;
  int width = 0, height = 0;
};

// Later items paint over earlier ones. An item whose "t" is missing, no string or unknown is
// skipped, but a known item with a missing or mistyped field throws and the whole picture is given
// up.
Canvas draw_canvas(const json::Json &spec, double dpi_scale,
                   const std::vector<std::string> &fonts) {
  if (!spec.is_object())
    throw errors::WrongTypeError("形状清单不是对象");
  if (!std::isfinite(dpi_scale) || dpi_scale <= 0)
    throw errors::BadValueError("画布比例无效");
  const double w = required(spec, "w"), h = required(spec, "h");
  double scale = dpi_scale;
  // Reads scale by reference, so the calls after the adjustment below use the reduced scale.
  auto side = [&](double v) { return std::max(1.0, std::trunc(v * scale)); };
  if (side(w) > MAX_CANVAS_SIDE || side(h) > MAX_CANVAS_SIDE)
    scale = std::min(MAX_CANVAS_SIDE / std::max(w, 1.0), MAX_CANVAS_SIDE / std::max(h, 1.0));
  Canvas canvas;
  canvas.width = static_cast<int>(std::min(side(w), MAX_CANVAS_SIDE));
  canvas.height = static_cast<int>(std::min(side(h), MAX_CANVAS_SIDE));
  canvas.surface.reset(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, canvas.width, canvas.height));
  // Cairo reports a failed creation through the status of the surface and not through a null
  // pointer.
  if (cairo_surface_status(canvas.surface.get()) != CAIRO_STATUS_SUCCESS)
    throw errors::BadValueError("画布创建失败");
  CairoPtr cr(cairo_create(canvas.surface.get()));
  cairo_t *draw = cr.get();
  cairo_set_antialias(draw, CAIRO_ANTIALIAS_NONE);
  auto px = [&](double v) { return v * scale; };

  // Has to outlive the reference taken on the next line. A list without "items" gives a blank
  // canvas of the requested size.
  const json::Json empty = json::Json::array();
  const json::Json &items = spec.contains("items") ? spec["items"] : empty;
  if (!items.is_array())
    throw errors::WrongTypeError("items 不是列表");
  for (const auto &item : items) {
    if (!item.is_object())
      throw errors::WrongTypeError("形状项不是对象");
    if (!item.contains("t") || !item["t"].is_string())
      continue;
    const std::string t = item["t"].get<std::string>();
    if (t == "line") {
      const int width = whole_width(px(optional(item, "w", DEFAULT_WIDTH_PT)));
      // The default makes the dereference valid: _safe returns either usable text or this default.
      const std::string color = *_safe(item, "c", "#000000");
      std::optional<std::string> dash;
      if (item.contains("dash") && !item["dash"].is_null()) {
        if (!item["dash"].is_string())
          throw errors::WrongTypeError("dash 不是文字");
        dash = item["dash"].get<std::string>();
      }
      _dashed_line(draw, px(required(item, "x1")), px(required(item, "y1")),
                   px(required(item, "x2")), px(required(item, "y2")), color, width, dash, scale);
    } else if (t == "rect" || t == "ellipse") {
      const double x = required(item, "x"), y = required(item, "y");
      const double bw = required(item, "w"), bh = required(item, "h");
      const auto outline = _safe(item, "c");
      const int width = whole_width(px(optional(item, "lw", DEFAULT_WIDTH_PT)));
      const auto fill = _safe(item, "fill");
      double x0 = px(x), y0 = px(y);
      double x1 = px(x + std::max(bw, MIN_EXTENT_PT)), y1 = px(y + std::max(bh, MIN_EXTENT_PT));
      if (t == "rect") {
        // Clamping a rectangle to just past the canvas changes nothing that shows.
        const double m = width + 1.0;
        x0 = std::clamp(x0, -m, canvas.width + m), x1 = std::clamp(x1, -m, canvas.width + m);
        y0 = std::clamp(y0, -m, canvas.height + m), y1 = std::clamp(y1, -m, canvas.height + m);
      } else {
        // An ellipse cannot be cut back to the canvas as a rectangle can, because that would
        // change its curve; it is only kept within Cairo's coordinate range.
        x0 = clamp_coord(x0), x1 = clamp_coord(x1), y0 = clamp_coord(y0), y1 = clamp_coord(y1);
      }
      // Builds the box outline moved inwards by the inset. Fill and outline both use it, and it
      // clears the previous path first.
      auto path = [&](double inset) {
        const double ax = x0 + inset, ay = y0 + inset;
        const double aw = x1 - x0 - 2 * inset, ah = y1 - y0 - 2 * inset;
        cairo_new_path(draw);
        if (t == "rect")
          return cairo_rectangle(draw, ax, ay, aw, ah);
        cairo_save(draw);
        cairo_translate(draw, ax + aw / 2, ay + ah / 2);
        // The ellipse is a unit circle under a scaled matrix. The lower bound avoids a zero scale,
        // which would put the context into an error state that later drawing cannot leave.
        cairo_scale(draw, std::max(aw / 2, 1e-9), std::max(ah / 2, 1e-9));
        cairo_arc(draw, 0, 0, 1, 0, 2 * M_PI);
        // Restoring the matrix keeps the path but not the scaling, so a later stroke has the same
        // pen width all round.
        cairo_restore(draw);
      };
      // The fill goes first so that the outline lies on top of it.
      if (fill) {
        set_color(draw, *fill);
        path(0);
        cairo_fill(draw);
      }
      if (outline) {
        set_color(draw, *outline);
        // The outline lies inside the box; a box narrower than two pens is all outline.
        if (2.0 * width >= x1 - x0 || 2.0 * width >= y1 - y0) {
          path(0);
          cairo_fill(draw);
        } else {
          // The pen is centred on its path, so half its width is taken off each side: with a pen
          // of 2 the path runs 1 px inside and the stroke covers the outer 2 px of the box.
          path(width / 2.0);
          cairo_set_line_width(draw, width);
          cairo_set_line_join(draw, CAIRO_LINE_JOIN_MITER);
          cairo_stroke(draw);
        }
      }
    } else if (t == "text") {
      // The saved state keeps the font and the gray antialiasing from leaking into the shapes that
      // follow.
      cairo_save(draw);
      cairo_set_antialias(draw, CAIRO_ANTIALIAS_GRAY);
      _font(draw, px(optional(item, "sz", DEFAULT_FONT_PT)), fonts);
      const auto lines = split_lines(text_of(item));
      cairo_font_extents_t fe;
      cairo_font_extents(draw, &fe);
      std::vector<cairo_text_extents_t> ext(lines.size());
      double total = 0;
      for (size_t i = 0; i < lines.size(); ++i) {
        cairo_text_extents(draw, lines[i].c_str(), &ext[i]);
        total += ext[i].height;
      }
      const double bx = px(required(item, "x")), by = px(required(item, "y"));
      const double bw = px(required(item, "w")), bh = px(required(item, "h"));
      // Centres the whole block of lines: two lines of 10 px in a box 40 px high start 10 px below
      // its top. Text taller than the box starts above it.
      double cy = by + (bh - total) / 2;
      cairo_set_source_rgb(draw, 0, 0, 0);
      for (size_t i = 0; i < lines.size(); ++i) {
        const double cx = bx + (bw - ext[i].width) / 2;
        // A line far outside is not handed to Cairo, but cy still advances below, so the lines
        // after it keep their places.
        if (std::abs(cx) < COORD_LIMIT && std::abs(cy) < COORD_LIMIT && !lines[i].empty()) {
          // (cx, cy) is the top of the ascent at the left end of the line.
          cairo_move_to(draw, cx, cy + fe.ascent);
          cairo_show_text(draw, lines[i].c_str());
          // cairo_show_text leaves a current point behind and cairo_restore does not clear the
          // path, so it is dropped here before the next shape.
          cairo_new_path(draw);
        }
        cy += ext[i].height;
      }
      cairo_restore(draw);
    }
  }
  // Errors stick to a Cairo context, so one check after the loop covers the drawing calls of every
  // item.
  if (cairo_status(draw) != CAIRO_STATUS_SUCCESS)
    throw errors::BadValueError(std::string("绘制失败: ") +
                                cairo_status_to_string(cairo_status(draw)));
  // Pending drawing must reach the pixel memory before to_image or resize reads it directly.
  cairo_surface_flush(canvas.surface.get());
  return canvas;
}

// Premultiplied ARGB32 pixel as four floats in R, G, B, A order.
inline void load_premul(const unsigned char *row, int x, float *out) {
  // Cairo stores a pixel as a 32-bit word in native byte order; copying it as a word makes the
  // shifts right on either order.
  uint32_t p;
  std::memcpy(&p, row + 4 * x, 4);
  out[0] = (p >> 16) & 0xff;
  out[1] = (p >> 8) & 0xff;
  out[2] = p & 0xff;
  out[3] = p >> 24;
}

// Straight RGBA from premultiplied floats; an empty pixel is transparent white.
inline void store_straight(const float *in, uint8_t *out) {
  // Lanczos weights are negative in places, so a resampled sum can fall outside 0 to 255. It is
  // clamped before the division and again after it.
  const float a = std::clamp(in[3], 0.0f, 255.0f);
  if (a < 0.5f) {
    out[0] = out[1] = out[2] = 255;
    out[3] = 0;
    return;
  }
  for (int c = 0; c < 3; ++c)
    out[c] = static_cast<uint8_t>(std::lround(std::clamp(in[c] * 255.0f / a, 0.0f, 255.0f)));
  out[3] = static_cast<uint8_t>(std::lround(a));
}

Image to_image(const Canvas &canvas) {
  Image img{canvas.width, canvas.height, {}};
  img.rgba.resize(static_cast<size_t>(canvas.width) * canvas.height * 4);
  const unsigned char *data = cairo_image_surface_get_data(canvas.surface.get());
  const int stride = cairo_image_surface_get_stride(canvas.surface.get());
  float px[4];
  for (int y = 0; y < canvas.height; ++y)
    for (int x = 0; x < canvas.width; ++x) {
      // Source rows are stepped by Cairo's stride, which it chooses itself, while the Image is
      // packed without gaps.
      load_premul(data + static_cast<size_t>(y) * stride, x, px);
      store_straight(px, &img.rgba[(static_cast<size_t>(y) * canvas.width + x) * 4]);
    }
  return img;
}

double lanczos3(double x) {
  x = std::abs(x);
  // The formula below would be 0/0 at the centre, where its limit is 1.
  if (x < 1e-8)
    return 1.0;
  if (x >= 3.0)
    return 0.0;
  const double pix = M_PI * x;
  return 3.0 * std::sin(pix) * std::sin(pix / 3.0) / (pix * pix);
}

// Taps of one output pixel along one axis.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// Shrinking widens the filter by the ratio, so every input pixel counts. From 600 to 200 the ratio
// is 3 and the reach 9: output pixel 100 is centred at 301.5 and takes inputs 292 to 310. When
// enlarging, the reach stays at 3.
std::vector<Taps> taps(int in_size, int out_size) {
  const double ratio = static_cast<double>(in_size) / out_size;
  const double fscale = std::max(ratio, 1.0);
  const double support = 3.0 * fscale;
  std::vector<Taps> out(out_size);
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * ratio;
    const int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    const int hi = std::min(in_size, static_cast<int>(std::ceil(center + support)));
    double sum = 0;
    std::vector<double> w;
    for (int j = lo; j < hi; ++j) {
      w.push_back(lanczos3((j + 0.5 - center) / fscale));
      sum += w.back();
    }
    out[i].first = lo;
    for (double v : w)
      out[i].weights.push_back(static_cast<float>(sum != 0 ? v / sum : 0));
  }
  return out;
}

// Lanczos resize of the premultiplied canvas; only the rows in reach of one output row are
// held, so a large canvas costs no more than its own surface.
Image resize(const Canvas &canvas, int out_w, int out_h) {
  const auto xt = taps(canvas.width, out_w);
  const auto yt = taps(canvas.height, out_h);
  const unsigned char *data = cairo_image_surface_get_data(canvas.surface.get());
  const int stride = cairo_image_surface_get_stride(canvas.surface.get());
  const size_t row_len = static_cast<size_t>(out_w) * 4;
  std::vector<std::vector<float>> rows; // horizontally resampled input rows from `base` on
  int base = 0;
  // Returns input row y, resampled to the output width, and makes missing rows in order up to it.
  // y must not lie below base. The reference holds only until the next call, since adding rows can
  // move the vector.
  auto row = [&](int y) -> const std::vector<float> & {
    while (base + static_cast<int>(rows.size()) <= y) {
      const int src_y = base + static_cast<int>(rows.size());
      std::vector<float> r(row_len, 0.0f);
      const unsigned char *src = data + static_cast<size_t>(src_y) * stride;
      float px[4];
      for (int x = 0; x < out_w; ++x) {
        float *o = &r[static_cast<size_t>(x) * 4];
        for (size_t k = 0; k < xt[x].weights.size(); ++k) {
          load_premul(src, xt[x].first + static_cast<int>(k), px);
          for (int c = 0; c < 4; ++c)
            o[c] += xt[x].weights[k] * px[c];
        }
      }
      rows.push_back(std::move(r));
    }
    return rows[y - base];
  };
  Image img{out_w, out_h, std::vector<uint8_t>(row_len * out_h)};
  std::vector<float> acc(row_len);
  for (int y = 0; y < out_h; ++y) {
    // The first tap never decreases from one output row to the next, so rows above it are finished
    // with. If it lies beyond the held rows all are dropped, and row() starts again at the new
    // base.
    const int drop = yt[y].first - base;
    if (drop > 0) {
      rows.erase(rows.begin(), rows.begin() + std::min<size_t>(drop, rows.size()));
      base = yt[y].first;
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t k = 0; k < yt[y].weights.size(); ++k) {
      const auto &r = row(yt[y].first + static_cast<int>(k));
      const float wk = yt[y].weights[k];
      for (size_t i = 0; i < row_len; ++i)
        acc[i] += wk * r[i];
    }
    // Pixels turn straight only after both passes; filtering premultiplied values keeps the colour
    // of empty pixels out of the edges.
    for (int x = 0; x < out_w; ++x)
      store_straight(&acc[static_cast<size_t>(x) * 4], &img.rgba[row_len * y + 4 * x]);
  }
  return img;
}

void png_write(png_structp png, png_bytep data, png_size_t len) {
  // The pointer is the output string that png_encode registered with png_set_write_fn.
  static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), len);
}
void png_flush(png_structp) {}

// Kept free of C++ objects with destructors, since libpng leaves through longjmp.
bool png_encode(const Image &img, std::string *out, png_structp png, png_infop info) {
  // libpng jumps back here when it meets an error in any call below, and setjmp then returns
  // non-zero. The image and the output string belong to the caller, so they outlive the jump.
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_set_write_fn(png, out, png_write, png_flush);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.height; ++y)
    png_write_row(png, const_cast<png_bytep>(&img.rgba[static_cast<size_t>(y) * img.width * 4]));
  png_write_end(png, info);
  return true;
}

} // namespace

std::vector<std::string> default_font_candidates() { return FONT_CANDIDATES; }

// Gives the canvas at its own size, without the resampling step of render_with_fonts.
Image render_canvas(const json::Json &spec, double dpi_scale,
                    const std::vector<std::string> &fonts) {
  return to_image(draw_canvas(spec, dpi_scale, fonts));
}

Image render_with_fonts(const json::Json &spec, double dpi_scale,
                        const std::vector<std::string> &fonts) {
  Canvas canvas = draw_canvas(spec, dpi_scale, fonts);
  const double w = required(spec, "w"), h = required(spec, "h");
  double out_w = std::max(1.0, std::nearbyint(w * OUTPUT_PX_PER_PT));
  double out_h = std::max(1.0, std::nearbyint(h * OUTPUT_PX_PER_PT));
  if (out_w > MAX_OUTPUT_SIDE || out_h > MAX_OUTPUT_SIDE) {
    // Both sides shrink by the same factor: 4000 by 1000 points ask for 8000 by 2000 pixels and
    // get 6000 by 1500. The clamp keeps a very thin side at one pixel or more.
    const double k = MAX_OUTPUT_SIDE / std::max(out_w, out_h);
    out_w = std::clamp(std::trunc(out_w * k), 1.0, MAX_OUTPUT_SIDE);
    out_h = std::clamp(std::trunc(out_h * k), 1.0, MAX_OUTPUT_SIDE);
  }
  // With equal sizes the filter has nothing to do, so the pixels are only converted.
  if (canvas.width == out_w && canvas.height == out_h)
    return to_image(canvas);
  return resize(canvas, static_cast<int>(out_w), static_cast<int>(out_h));
}

std::string encode_png(const Image &img) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png)
    throw errors::BadValueError("PNG 编码失败");
  png_infop info = png_create_info_struct(png);
  std::string out;
  const bool ok = info && png_encode(img, &out, png, info);
  // Runs before the throw below, so a failed encoding releases both structures too.
  png_destroy_write_struct(&png, &info);
  if (!ok)
    throw errors::BadValueError("PNG 编码失败");
  return out;
}

} // namespace detail

Image render(const json::Json &spec, double dpi_scale) {
  return detail::render_with_fonts(spec, dpi_scale, detail::default_font_candidates());
}

std::string render_png(std::string_view spec_json) {
  // The check comes before the parser, so bad bytes give this error and not one from parsing.
  if (!text::valid(spec_json))
    throw errors::BadValueError("形状清单不是 UTF-8 文字");
  return detail::encode_png(render(json::parse(spec_json)));
}

} // namespace qbl::drawrender
