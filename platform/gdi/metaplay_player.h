/*
 * Holds the state of one playback and the operations that records run on it. A record reaches a
 * handler as a bounds-checked byte view; the handler reads fixed offsets and either changes the
 * current drawing state or passes logical coordinates to the shared shape, text and bitmap
 * routines. Those map points through matrix() to device pixels and draw with one Cairo context.
 * Create records put pens, brushes and fonts into slots that later select records name by number,
 * so records must be played in file order. Drawing is charged to a common budget, and done_ marks
 * the end of playback, whether by an end record or by a record whose counts do not fit its bytes.
 */
#pragma once
// The player's state and its record handlers, shared by the player (metaplay.cpp) and the
// record handlers with their tables (metaplay_records.cpp). Internal to the gdi module.
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/gdi/metaplay.h"

namespace qbl::gdi::detail::meta {

// Limit that pt() clamps device coordinates to. Two distant points can land on the same limit, so
// code that divides by a device distance has to test it for zero.
constexpr double COORD_LIMIT = 1e6; // well inside Cairo's fixed-point range
constexpr double MAX_PEN_PX = 1e4;
constexpr double MAX_FONT_PX = 8000;
// 16,777,216 pixels, or 64 MiB at four bytes each; a 4096 by 4096 bitmap is just allowed.
constexpr std::uint64_t MAX_DIB_PIXELS = 1ull << 24;
constexpr std::uint32_t STOCK = 0x80000000u;
constexpr const char *CJK_FONT = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// --- bounded reads ---------------------------------------------------------------------------

struct Bytes {
  // A view, not a copy: the picture's bytes must outlive it.
  std::string_view d;
  // Compares n with the room left instead of adding off + n, because the sum of two large 64-bit
  // values could wrap round to a small one and pass.
  bool has(std::uint64_t off, std::uint64_t n) const {
    return off <= d.size() && n <= d.size() - off;
  }
  std::uint8_t u8(std::uint64_t off) const {
    return has(off, 1) ? static_cast<std::uint8_t>(d[off]) : 0;
  }
  // Put together byte by byte, low byte first, so neither alignment nor host byte order matters. A
  // field that is not wholly inside the view reads as 0, which lets handlers read optional fields
  // of short records without a test.
  std::uint16_t u16(std::uint64_t off) const {
    return has(off, 2) ? static_cast<std::uint16_t>(u8(off) | u8(off + 1) << 8) : 0;
  }
  std::uint32_t u32(std::uint64_t off) const {
    return has(off, 4) ? static_cast<std::uint32_t>(u16(off)) |
                             static_cast<std::uint32_t>(u16(off + 2)) << 16
                       : 0;
  }
  std::int16_t i16(std::uint64_t off) const { return static_cast<std::int16_t>(u16(off)); }
  std::int32_t i32(std::uint64_t off) const { return static_cast<std::int32_t>(u32(off)); }
  // Infinities and NaN become 0, so a world transform taken from a record cannot spread them into
  // the coordinates.
  float f32(std::uint64_t off) const {
    std::uint32_t v = u32(off);
    float f;
    std::memcpy(&f, &v, 4);
    return std::isfinite(f) ? f : 0.0f;
  }
  // All or nothing: a range that does not fit gives an empty view, never a shortened one, so
  // callers need only look at the size.
  Bytes sub(std::uint64_t off, std::uint64_t n) const {
    return has(off, n) ? Bytes{d.substr(off, n)} : Bytes{};
  }
};

// --- state -----------------------------------------------------------------------------------

struct Pen {
  std::uint32_t style = 0; // PS_*; 5 is no pen
  double width = 0;        // logical units; 0 is one device pixel
  std::uint32_t color = 0;
};
struct Brush {
  std::uint32_t style = 0; // BS_SOLID 0, BS_NULL 1, BS_HATCHED 2, patterns 3 and up
  std::uint32_t color = 0xFFFFFF;
};
struct Font {
  // In logical units. The sign matters: text() reads a negative height as the character height and
  // a positive one as the cell height.
  double height = -12;
  double escapement = 0; // tenths of a degree
  int weight = 400;
  bool italic = false;
  int charset = 0;
  std::string face;
};
using Object = std::variant<std::monostate, Pen, Brush, Font>;

// What save_dc() copies and a restore brings back. The object slots and the open path are kept in
// Player instead, so saving and restoring do not touch them.
struct DcState {
  std::uint32_t map_mode = 1;
  // Window and viewport origin and extent, x before y. set_ext() keeps the extents away from 0.
  double wox = 0, woy = 0, wex = 1, wey = 1, vox = 0, voy = 0, vex = 1, vey = 1;
  cairo_matrix_t world{1, 0, 0, 1, 0, 0};
  Pen pen;
  Brush brush;
  Font font;
  std::uint32_t text_color = 0, bk_color = 0xFFFFFF, bk_mode = 2, text_align = 0, fill_mode = 1;
  std::uint32_t stretch_mode = 1; // HALFTONE (4) smooths, the others take the nearest pixel
  // Current position in logical units; text() reads it and moves it when the alignment asks for
  // that.
  double cpx = 0, cpy = 0;
};

// One step of a path in device pixels, already through pt(). Move and Line use the first two
// numbers of p, Close none; there is room for the three points of a curve.
struct Seg {
  enum Kind { Move, Line, Curve, Close } kind;
  double p[6];
};

// Handler offsets count from the start of the record, header included: EMF parameters begin at 8,
// after type and size, and WMF ones at 6, after a 32-bit size and a 16-bit function number.
struct Rec {
  Bytes b; // the whole record
  std::uint32_t type;
};

struct Player;
using Handler = void (Player::*)(const Rec &);

// Gives up one reference. Cairo counts them, so a surface that a context still uses as its source
// stays alive.
struct SurfaceFree {
  void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceFree>;
struct CairoFree {
  void operator()(cairo_t *c) const { cairo_destroy(c); }
};

struct Player {
  // The picture is kept by reference and must outlive the player; the Cairo context holds its own
  // reference to the surface.
  Player(const Picture &pic, cairo_surface_t *surface, const RECTL &dest)
      : pic_(pic), cr_(cairo_create(surface)), dest_(dest) {
    // Multiplied as doubles, since the product of two int sizes could overflow.
    const double area = static_cast<double>(cairo_image_surface_get_width(surface)) *
                        cairo_image_surface_get_height(surface);
    width_ = cairo_image_surface_get_width(surface);
    height_ = cairo_image_surface_get_height(surface);
    // Grows with the bitmap, with a fixed part for small ones: 1000 by 1000 pixels gives 6.4e7 +
    // 5e7 = 1.14e8.
    budget_ = 64.0 * area + 5e7;
    // The clip is set outside any cairo_save, so it stays for the whole playback and dib() can
    // only narrow it for a while. The sides become doubles before the subtraction, which could
    // overflow in 32 bits.
    cairo_rectangle(cr_.get(), dest.left, dest.top, static_cast<double>(dest.right) - dest.left,
                    static_cast<double>(dest.bottom) - dest.top);
    cairo_clip(cr_.get());
  }
  void run();

  // EMF handlers
  void emf_poly(const Rec &r);
  void emf_poly16(const Rec &r);
  void emf_polypoly(const Rec &r);
  void emf_polypoly16(const Rec &r);
  void emf_window_ext(const Rec &r) { set_ext(st_.wex, st_.wey, r.b.i32(8), r.b.i32(12)); }
  void emf_window_org(const Rec &r) { st_.wox = r.b.i32(8), st_.woy = r.b.i32(12); }
  void emf_viewport_ext(const Rec &r) { set_ext(st_.vex, st_.vey, r.b.i32(8), r.b.i32(12)); }
  void emf_viewport_org(const Rec &r) { st_.vox = r.b.i32(8), st_.voy = r.b.i32(12); }
  void emf_eof(const Rec &) { done_ = true; }
  void emf_map_mode(const Rec &r) { set_map_mode(r.b.u32(8)); }
  void emf_bk_mode(const Rec &r) { st_.bk_mode = r.b.u32(8); }
  void emf_fill_mode(const Rec &r) { st_.fill_mode = r.b.u32(8); }
  void emf_stretch_mode(const Rec &r) { st_.stretch_mode = r.b.u32(8); }
  void emf_text_align(const Rec &r) { st_.text_align = r.b.u32(8); }
  void emf_text_color(const Rec &r) { st_.text_color = r.b.u32(8); }
  void emf_bk_color(const Rec &r) { st_.bk_color = r.b.u32(8); }
  void emf_move_to(const Rec &r) { move_to(r.b.i32(8), r.b.i32(12)); }
  void emf_line_to(const Rec &r) { line_to(r.b.i32(8), r.b.i32(12)); }
  void emf_save_dc(const Rec &) { save_dc(); }
  void emf_restore_dc(const Rec &r) { restore_dc(r.b.i32(8)); }
  void emf_set_world(const Rec &r);
  void emf_modify_world(const Rec &r);
  void emf_select(const Rec &r) { select(r.b.u32(8)); }
  void emf_create_pen(const Rec &r);
  void emf_ext_create_pen(const Rec &r);
  void emf_create_brush(const Rec &r);
  void emf_delete(const Rec &r) { erase(r.b.u32(8)); }
  void emf_ellipse(const Rec &r) { ellipse(r.b.i32(8), r.b.i32(12), r.b.i32(16), r.b.i32(20)); }
  void emf_rectangle(const Rec &r) { rectangle(r.b.i32(8), r.b.i32(12), r.b.i32(16), r.b.i32(20)); }
  // Starting a path throws away the segments of an earlier one. Ending it keeps them, because the
  // fill and stroke records come afterwards.
  void emf_begin_path(const Rec &) { in_path_ = true, path_.clear(); }
  void emf_end_path(const Rec &) { in_path_ = false; }
  void emf_close_figure(const Rec &) {
    if (in_path_)
      path_.push_back({Seg::Close, {}});
  }
  void emf_abort_path(const Rec &) { in_path_ = false, path_.clear(); }
  void emf_fill_path(const Rec &) { finish_path(true, false); }
  void emf_stroke_fill_path(const Rec &) { finish_path(true, true); }
  void emf_stroke_path(const Rec &) { finish_path(false, true); }
  void emf_font(const Rec &r);
  void emf_text_w(const Rec &r) { emf_text(r, true); }
  void emf_text_a(const Rec &r) { emf_text(r, false); }
  void emf_bitblt(const Rec &r);
  void emf_stretchblt(const Rec &r);
  void emf_stretch_dibits(const Rec &r);
  void emf_dibits_to_device(const Rec &r);

  // WMF handlers (parameters start at offset 6)
  void wmf_window_org(const Rec &r) { st_.woy = r.b.i16(6), st_.wox = r.b.i16(8); }
  // WMF stores parameters last first, so y is at 6 and x at 8; EMF has them the other way round.
  void wmf_window_ext(const Rec &r) { set_ext(st_.wex, st_.wey, r.b.i16(8), r.b.i16(6)); }
  void wmf_offset_window_org(const Rec &r) { st_.woy += r.b.i16(6), st_.wox += r.b.i16(8); }
  void wmf_map_mode(const Rec &r) { st_.map_mode = r.b.u16(6); }
  void wmf_bk_mode(const Rec &r) { st_.bk_mode = r.b.u16(6); }
  void wmf_fill_mode(const Rec &r) { st_.fill_mode = r.b.u16(6); }
  void wmf_stretch_mode(const Rec &r) { st_.stretch_mode = r.b.u16(6); }
  void wmf_text_align(const Rec &r) { st_.text_align = r.b.u16(6); }
  void wmf_text_color(const Rec &r) { st_.text_color = r.b.u32(6); }
  void wmf_bk_color(const Rec &r) { st_.bk_color = r.b.u32(6); }
  void wmf_move_to(const Rec &r) { move_to(r.b.i16(8), r.b.i16(6)); }
  void wmf_line_to(const Rec &r) { line_to(r.b.i16(8), r.b.i16(6)); }
  void wmf_save_dc(const Rec &) { save_dc(); }
  void wmf_restore_dc(const Rec &r) { restore_dc(r.b.i16(6)); }
  void wmf_select(const Rec &r) { select(r.b.u16(6)); }
  void wmf_delete(const Rec &r) { erase(r.b.u16(6)); }
  // The width is stored as a point; its y at offset 10 is skipped, which puts the colour at 12.
  void wmf_create_pen(const Rec &r) {
    add_wmf(Pen{r.b.u16(6), static_cast<double>(r.b.i16(8)), r.b.u32(12)});
  }
  void wmf_create_brush(const Rec &r) { add_wmf(Brush{r.b.u16(6), r.b.u32(8)}); }
  void wmf_create_font(const Rec &r);
  // A WMF create record names no slot: the number used by later selects follows from the order of
  // creation. Leaving one out would shift the objects created after it.
  void wmf_create_other(const Rec &) { add_wmf(std::monostate{}); }
  // Stored as bottom, right, top, left, so the arguments are read from the back.
  void wmf_rectangle(const Rec &r) { rectangle(r.b.i16(12), r.b.i16(10), r.b.i16(8), r.b.i16(6)); }
  void wmf_ellipse(const Rec &r) { ellipse(r.b.i16(12), r.b.i16(10), r.b.i16(8), r.b.i16(6)); }
  // The corner height and width come first, at 6 and 8, which moves the box four bytes on. They
  // are not read: the corners are drawn square.
  void wmf_roundrect(const Rec &r) {
    rectangle(r.b.i16(16), r.b.i16(14), r.b.i16(12), r.b.i16(10));
  }
  void wmf_polygon(const Rec &r) { wmf_poly(r, true); }
  void wmf_polyline(const Rec &r) { wmf_poly(r, false); }
  void wmf_polypolygon(const Rec &r);
  void wmf_text_out(const Rec &r);
  void wmf_ext_text_out(const Rec &r);
  void wmf_patblt(const Rec &r);
  void wmf_stretch_dib(const Rec &r);
  void wmf_dib_stretchblt(const Rec &r);
  void wmf_dib_bitblt(const Rec &r);
  void wmf_eof(const Rec &) { done_ = true; }

  void play_emf();
  void play_wmf();
  // A zero extent becomes 1, so a ratio of extents has no zero divisor.
  void set_ext(double &ex, double &ey, double x, double y) {
    ex = x == 0 ? 1 : x;
    ey = y == 0 ? 1 : y;
  }
  void set_map_mode(std::uint32_t m) { st_.map_mode = m; }
  cairo_matrix_t matrix() const;
  std::array<double, 2> pt(double x, double y) const {
    cairo_matrix_t m = matrix();
    cairo_matrix_transform_point(&m, &x, &y);
    return {std::clamp(x, -COORD_LIMIT, COORD_LIMIT), std::clamp(y, -COORD_LIMIT, COORD_LIMIT)};
  }
  // Square root of the area scale, one figure for lengths when x and y scale differently: factors
  // 2 and 8 give 4.
  double len_scale() const {
    cairo_matrix_t m = matrix();
    return std::sqrt(std::abs(m.xx * m.yy - m.xy * m.yx));
  }
  // Called before drawing, with the shape in device pixels; a caller that gets false draws
  // nothing. Text passes its em size as grow because its shape is just the baseline, while
  // rectangles and bitmaps pass 0.
  bool spend(const std::vector<Seg> &shape, double grow);
  void emit(std::vector<Seg> shape, bool fill, bool stroke);
  void draw(const std::vector<Seg> &shape, bool fill, bool stroke);
  void finish_path(bool fill, bool stroke);
  void move_to(double x, double y);
  void line_to(double x, double y);
  void polyline(const std::vector<std::array<double, 2>> &pts, bool closed, bool from_current);
  void polypoly(const std::vector<std::vector<std::array<double, 2>>> &polys, bool closed);
  void emf_poly_any(const Rec &r, bool wide);
  void emf_polypoly_any(const Rec &r, bool wide);
  void wmf_poly(const Rec &r, bool closed);
  void polybezier(const std::vector<std::array<double, 2>> &pts, bool from_current);
  void rectangle(double l, double t, double r, double b);
  void ellipse(double l, double t, double r, double b);
  // The cap bounds the memory that a run of save records can take; a save beyond 1024 levels is
  // ignored.
  void save_dc() {
    if (saved_.size() < 1024)
      saved_.push_back(st_);
  }
  void restore_dc(std::int32_t rel);
  void select(std::uint32_t index);
  void erase(std::uint32_t index);
  void add_wmf(Object o);
  void emf_text(const Rec &r, bool wide);
  // x, y and dx are logical; an empty dx means the advances are measured from the font.
  // opaque_rect is raw record bytes: four 32-bit values when the last flag is set, otherwise four
  // 16-bit ones.
  void text(double x, double y, const std::u32string &chars, const std::vector<double> &dx,
            std::uint32_t options, Bytes opaque_rect, bool opaque_logical);
  // Red is in the low byte, so 0x0000FF is pure red. DIB pixels have blue there and must not be
  // passed in.
  void set_source(std::uint32_t colorref) {
    cairo_set_source_rgb(cr_.get(), (colorref & 0xff) / 255.0, (colorref >> 8 & 0xff) / 255.0,
                         (colorref >> 16 & 0xff) / 255.0);
  }
  // Offsets count from the start of rec. The destination is in logical units, the source rectangle
  // in bitmap pixels.
  void dib(Bytes rec, std::uint64_t bmi_off, std::uint64_t bmi_size, std::uint64_t bits_off,
           std::uint64_t bits_size, std::uint32_t usage, double xd, double yd, double cxd,
           double cyd, double xs, double ys, double cxs, double cys, std::uint32_t rop);
  void pattern_blt(double x, double y, double cx, double cy, std::uint32_t rop);
  const Object *object(std::uint32_t index) const;
  void fill_device_rect(double x0, double y0, double x1, double y1, std::uint32_t colorref);

  const Picture &pic_;
  std::unique_ptr<cairo_t, CairoFree> cr_;
  RECTL dest_;
  int width_ = 0, height_ = 0;
  DcState st_;
  std::vector<DcState> saved_;
  // The EMF create handlers write only to slots that already exist and do not grow the table.
  std::vector<Object> objects_;
  std::vector<bool> used_; // WMF slots
  bool in_path_ = false;
  std::vector<Seg> path_;
  bool done_ = false;
  double budget_ = 0;
  cairo_matrix_t play_{1, 0, 0, 1, 0, 0}; // reference device to the bitmap (EMF)
  double ref_x_ = 1, ref_y_ = 1;          // reference device pixels per mm (EMF)
};

// The handler of an EMF record type or a WMF function number; null for one not drawn.
Handler emf_handler(std::uint32_t type);
Handler wmf_handler(std::uint32_t function);

} // namespace qbl::gdi::detail::meta
