// A bounded player for the EMF and WMF records that equation pictures and office exports use.
// Every size, count, offset and index comes from the picture and is checked before use;
// arithmetic on them is done in 64 bits. A record that does not hold together ends playback.
#include "platform/gdi/metaplay_player.h"

#include "support/fontface.h"

namespace qbl::gdi::detail::meta {

// --- transform -------------------------------------------------------------------------------

namespace {
// One row for each mapping mode with a fixed physical unit; mode 6, for example, is a twip, 1/1440
// inch.
struct MapRow {
  std::uint32_t mode;
  double mm_per_unit; // y grows upwards in all of these
};
constexpr MapRow MAP_MODES[] = {
    {2, 0.1}, {3, 0.01}, {4, 0.254}, {5, 0.0254}, {6, 25.4 / 1440},
};
} // namespace

// Builds the way from picture units to surface pixels: world transform, then window to viewport,
// then play_, which places the frame on the target. cairo_matrix_multiply applies its first
// operand first, so the order of arguments matters.
cairo_matrix_t Player::matrix() const {
  double sx = 1, sy = 1, ox = st_.vox, oy = st_.voy;
  // WMF pictures scale by their extents whatever mode they set. In an EMF only modes 7 and 8 do,
  // and a mode outside the table keeps one unit to the pixel.
  if (pic_.wmf || st_.map_mode == 7 || st_.map_mode == 8) {
    sx = st_.vex / st_.wex, sy = st_.vey / st_.wey;
    if (st_.map_mode == 7) {
      // Mode 7 uses the smaller scale on both axes and keeps each sign: 2 and -0.5 become 0.5 and
      // -0.5.
      const double s = std::min(std::abs(sx), std::abs(sy));
      sx = std::copysign(s, sx), sy = std::copysign(s, sy);
    }
  } else {
    // In mode 3 at 96 pixels an inch, 2540 units are 25.4 mm and so 96 pixels, upwards because of
    // the minus sign.
    for (const auto &row : MAP_MODES)
      if (row.mode == st_.map_mode)
        sx = row.mm_per_unit * ref_x_, sy = -row.mm_per_unit * ref_y_;
  }
  // With viewport origin 10, window origin 100 and scale 0.2 the offset is -10, so x = 600 lands
  // on 600 * 0.2 - 10 = 110.
  cairo_matrix_t page{sx, 0, 0, sy, ox - st_.wox * sx, oy - st_.woy * sy};
  cairo_matrix_t m;
  cairo_matrix_multiply(&m, &st_.world, &page);
  cairo_matrix_t out;
  cairo_matrix_multiply(&out, &m, &play_);
  return out;
}

// --- drawing ---------------------------------------------------------------------------------

bool Player::spend(const std::vector<Seg> &shape, double grow) {
  // The inverted start values leave a shape without points with an empty box, which adds no area
  // to the cost.
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (const auto &s : shape) {
    // The number of points a segment holds. Control points count too: a Bezier curve stays within
    // their hull, so the box covers it.
    const int n = s.kind == Seg::Curve ? 3 : s.kind == Seg::Close ? 0 : 1;
    for (int i = 0; i < n; ++i) {
      x0 = std::min(x0, s.p[2 * i]), x1 = std::max(x1, s.p[2 * i]);
      y0 = std::min(y0, s.p[2 * i + 1]), y1 = std::max(y1, s.p[2 * i + 1]);
    }
  }
  x0 = std::max(x0 - grow, 0.0), y0 = std::max(y0 - grow, 0.0);
  x1 = std::min(x1 + grow, static_cast<double>(width_));
  y1 = std::min(y1 + grow, static_cast<double>(height_));
  // A 100 x 50 rectangle well inside the surface, with five segments and a one-pixel pen, costs
  // 1000 + 5 + 102 * 52 = 6309. The fixed part bounds the number of tiny shapes as well.
  budget_ -= 1000.0 + static_cast<double>(shape.size()) +
             (x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : 0.0);
  // Going over drops this shape and ends the record loops of play_emf and play_wmf.
  if (budget_ < 0)
    done_ = true;
  return !done_;
}

void Player::emit(std::vector<Seg> shape, bool fill, bool stroke) {
  if (shape.empty())
    return;
  // While a path is open, shapes are only collected and their fill and stroke wishes are dropped;
  // finish_path decides both for the whole path.
  if (in_path_) {
    path_.insert(path_.end(), shape.begin(), shape.end());
    return;
  }
  draw(shape, fill, stroke);
}

// Takes points already in surface pixels, so line widths are not bent by the picture's transform.
// It ignores in_path_, which lets finish_path use it directly.
void Player::draw(const std::vector<Seg> &shape, bool fill, bool stroke) {
  cairo_t *cr = cr_.get();
  // Brush style 1 and pen style 5 draw nothing. Leaving early when neither applies also keeps such
  // shapes from costing budget.
  const bool has_fill = fill && st_.brush.style != 1;
  const bool has_pen = stroke && (st_.pen.style & 0xF) != 5;
  if (!has_fill && !has_pen)
    return;
  // A pen of width 0 is one pixel wide at any scale, and scaled pens are kept between one pixel
  // and MAX_PEN_PX.
  double w = st_.pen.width > 0 ? st_.pen.width * len_scale() : 1.0;
  w = std::clamp(w, 1.0, MAX_PEN_PX);
  if (!spend(shape, w))
    return;
  cairo_new_path(cr);
  for (const auto &s : shape) {
    switch (s.kind) {
    case Seg::Move:
      cairo_move_to(cr, s.p[0], s.p[1]);
      break;
    case Seg::Line:
      cairo_line_to(cr, s.p[0], s.p[1]);
      break;
    case Seg::Curve:
      cairo_curve_to(cr, s.p[0], s.p[1], s.p[2], s.p[3], s.p[4], s.p[5]);
      break;
    case Seg::Close:
      cairo_close_path(cr);
      break;
    }
  }
  if (has_fill) {
    set_source(st_.brush.color);
    cairo_set_fill_rule(cr,
                        st_.fill_mode == 2 ? CAIRO_FILL_RULE_WINDING : CAIRO_FILL_RULE_EVEN_ODD);
    // The path is preserved so that the stroke can use it again; stroking second puts the outline
    // over the fill.
    cairo_fill_preserve(cr);
  }
  if (has_pen) {
    set_source(st_.pen.color);
    cairo_set_line_width(cr, w);
    const std::uint32_t cap = st_.pen.style & 0xF00, join = st_.pen.style & 0xF000;
    cairo_set_line_cap(cr, cap == 0x100   ? CAIRO_LINE_CAP_SQUARE
                           : cap == 0x200 ? CAIRO_LINE_CAP_BUTT
                                          : CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, join == 0x1000   ? CAIRO_LINE_JOIN_BEVEL
                            : join == 0x2000 ? CAIRO_LINE_JOIN_MITER
                                             : CAIRO_LINE_JOIN_ROUND);
    static const std::vector<double> DASHES[] = {
        {}, {18, 6}, {3, 3}, {9, 6, 3, 6}, {9, 3, 3, 3, 3, 3}};
    const std::uint32_t kind = st_.pen.style & 0xF;
    std::vector<double> dash = kind < 5 ? DASHES[kind] : std::vector<double>{};
    // Dash lengths grow with pens wider than 3 pixels: at 6 pixels {18, 6} becomes {36, 12}.
    for (auto &d : dash)
      d *= std::max(1.0, w / 3);
    cairo_set_dash(cr, dash.data(), static_cast<int>(dash.size()), 0);
    cairo_stroke_preserve(cr);
    // The dash belongs to the Cairo context, which is shared by later drawing, so it is switched
    // off again.
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  // The preserving calls leave the path in the context; without this it would still be there for
  // later drawing.
  cairo_new_path(cr);
}

void Player::finish_path(bool fill, bool stroke) {
  in_path_ = false;
  draw(path_, fill, stroke);
  // Cleared even when draw() refused the path, so the next one starts empty.
  path_.clear();
}

void Player::move_to(double x, double y) {
  // The current point is kept in picture units and goes through pt() only when used, so it follows
  // later changes of the mapping.
  st_.cpx = x, st_.cpy = y;
  if (in_path_) {
    auto p = pt(x, y);
    path_.push_back({Seg::Move, {p[0], p[1]}});
  }
}

void Player::line_to(double x, double y) {
  auto a = pt(st_.cpx, st_.cpy), b = pt(x, y);
  st_.cpx = x, st_.cpy = y;
  if (in_path_) {
    // A path that begins with a line needs a starting point, taken from the position before this
    // call.
    if (path_.empty())
      path_.push_back({Seg::Move, {a[0], a[1]}});
    path_.push_back({Seg::Line, {b[0], b[1]}});
    return;
  }
  // Outside a path each line is a stroke of its own, with its own caps and a fresh dash pattern;
  // consecutive lines are not joined.
  draw({{Seg::Move, {a[0], a[1]}}, {Seg::Line, {b[0], b[1]}}}, false, true);
}

// With from_current the line starts at the current point and moves it to the last one; otherwise
// it starts at pts[0] and leaves the current point alone. Only a closed line is filled.
void Player::polyline(const std::vector<std::array<double, 2>> &pts, bool closed,
                      bool from_current) {
  if (pts.empty())
    return;
  std::vector<Seg> shape;
  size_t i = 0;
  if (from_current) {
    auto c = pt(st_.cpx, st_.cpy);
    // A path that already has segments is simply continued; another Move would split the figure in
    // two.
    if (!in_path_ || path_.empty())
      shape.push_back({Seg::Move, {c[0], c[1]}});
  } else {
    auto p = pt(pts[0][0], pts[0][1]);
    shape.push_back({Seg::Move, {p[0], p[1]}});
    i = 1;
  }
  for (; i < pts.size(); ++i) {
    auto p = pt(pts[i][0], pts[i][1]);
    shape.push_back({Seg::Line, {p[0], p[1]}});
  }
  if (closed)
    shape.push_back({Seg::Close, {}});
  if (from_current)
    st_.cpx = pts.back()[0], st_.cpy = pts.back()[1];
  emit(std::move(shape), closed, true);
}

void Player::polybezier(const std::vector<std::array<double, 2>> &pts, bool from_current) {
  std::vector<Seg> shape;
  size_t i = 0;
  if (from_current) {
    auto c = pt(st_.cpx, st_.cpy);
    if (!in_path_ || path_.empty())
      shape.push_back({Seg::Move, {c[0], c[1]}});
  } else {
    if (pts.empty())
      return;
    auto p = pt(pts[0][0], pts[0][1]);
    shape.push_back({Seg::Move, {p[0], p[1]}});
    i = 1;
  }
  // Only whole groups of three points make a curve. Without from_current, 6 points give a start
  // and one curve, and the last two are ignored.
  for (; i + 3 <= pts.size(); i += 3) {
    auto a = pt(pts[i][0], pts[i][1]), b = pt(pts[i + 1][0], pts[i + 1][1]),
         c = pt(pts[i + 2][0], pts[i + 2][1]);
    shape.push_back({Seg::Curve, {a[0], a[1], b[0], b[1], c[0], c[1]}});
    if (from_current)
      st_.cpx = pts[i + 2][0], st_.cpy = pts[i + 2][1];
  }
  emit(std::move(shape), false, true);
}

// The four corners are transformed one by one, so a rotated or sheared world transform gives a
// correct parallelogram.
void Player::rectangle(double l, double t, double r, double b) {
  polyline({{l, t}, {r, t}, {r, b}, {l, b}}, true, false);
}

// Four cubic curves, one a quarter. For the box (0, 0)-(200, 100) the first runs from (200, 50) by
// (200, 77.6) and (155.2, 100) to (100, 100). Transforming the control points transforms the
// curve, so rotation works here too.
void Player::ellipse(double l, double t, double r, double b) {
  const double cx = (l + r) / 2, cy = (t + b) / 2, rx = (r - l) / 2, ry = (b - t) / 2;
  constexpr double K = 0.5522847498307936; // control distance of a quarter circle
  const double pts[13][2] = {{cx + rx, cy}, {cx + rx, cy + K * ry}, {cx + K * rx, cy + ry},
                             {cx, cy + ry}, {cx - K * rx, cy + ry}, {cx - rx, cy + K * ry},
                             {cx - rx, cy}, {cx - rx, cy - K * ry}, {cx - K * rx, cy - ry},
                             {cx, cy - ry}, {cx + K * rx, cy - ry}, {cx + rx, cy - K * ry},
                             {cx + rx, cy}};
  std::vector<Seg> shape;
  auto p0 = pt(pts[0][0], pts[0][1]);
  shape.push_back({Seg::Move, {p0[0], p0[1]}});
  for (int i = 1; i < 13; i += 3) {
    auto a = pt(pts[i][0], pts[i][1]), bb = pt(pts[i + 1][0], pts[i + 1][1]),
         c = pt(pts[i + 2][0], pts[i + 2][1]);
    shape.push_back({Seg::Curve, {a[0], a[1], bb[0], bb[1], c[0], c[1]}});
  }
  shape.push_back({Seg::Close, {}});
  emit(std::move(shape), true, true);
}

// With three states saved, -1 takes the third and 1 the first. 0 or a number out of range changes
// nothing. An open path and the object table are not part of the saved state.
void Player::restore_dc(std::int32_t rel) {
  // Negative: that many states back; positive: the n-th saved state.
  std::int64_t index = rel < 0 ? static_cast<std::int64_t>(saved_.size()) + rel : rel - 1;
  if (index < 0 || index >= static_cast<std::int64_t>(saved_.size()))
    return;
  st_ = saved_[index];
  // The restored state and those saved after it are dropped, so it can't be restored twice.
  saved_.resize(index);
}

// --- objects ---------------------------------------------------------------------------------

namespace {
struct StockRow {
  std::uint32_t index;
  Object object;
};
// Rows 5 and 8 are the brush and pen that draw() skips. Pens have width 0, so they come out one
// pixel wide.
const StockRow STOCK_OBJECTS[] = {
    {0, Brush{0, 0xFFFFFF}},  {1, Brush{0, 0xC0C0C0}},  {2, Brush{0, 0x808080}},
    {3, Brush{0, 0x404040}},  {4, Brush{0, 0x000000}},  {5, Brush{1, 0}},
    {6, Pen{0, 0, 0xFFFFFF}}, {7, Pen{0, 0, 0x000000}}, {8, Pen{5, 0, 0}},
    {18, Brush{0, 0xFFFFFF}}, {19, Pen{0, 0, 0}},
};
} // namespace

// In an EMF the STOCK bit sends the index to the fixed table; WMF indexes are plain slots. The
// pointer into objects_ is good only until the slot or the table changes.
const Object *Player::object(std::uint32_t index) const {
  if (!pic_.wmf && (index & STOCK)) {
    for (const auto &row : STOCK_OBJECTS)
      if (row.index == (index & ~STOCK))
        return &row.object;
    return nullptr;
  }
  if (index >= objects_.size())
    return nullptr;
  return &objects_[index];
}

// Copies the object into the state, so deleting or replacing its slot later doesn't affect
// drawing. An empty slot matches no type and leaves the selection as it was.
void Player::select(std::uint32_t index) {
  const Object *o = object(index);
  if (!o)
    return;
  if (auto *p = std::get_if<Pen>(o))
    st_.pen = *p;
  else if (auto *b = std::get_if<Brush>(o))
    st_.brush = *b;
  else if (auto *f = std::get_if<Font>(o))
    st_.font = *f;
}

void Player::erase(std::uint32_t index) {
  if ((!pic_.wmf && (index & STOCK)) || index >= objects_.size())
    return;
  objects_[index] = std::monostate{};
  // Only WMF slots are handed out by search, so only they need to be marked free.
  if (pic_.wmf)
    used_[index] = false;
}

// WMF records don't name the slot of a new object: it takes the lowest free one. With 0 to 2 in
// use and 1 erased, the next object becomes 1. When the table is full the object is dropped.
void Player::add_wmf(Object o) {
  for (size_t i = 0; i < used_.size(); ++i)
    if (!used_[i]) {
      used_[i] = true;
      objects_[i] = std::move(o);
      return;
    }
}

void Player::play_emf() {
  Bytes all{pic_.bytes};
  const ENHMETAHEADER &h = pic_.header;
  // Reference device pixels per millimetre (the micrometre size of the second header
  // extension is the precise one), and the frame in those pixels.
  double mm_x = h.szlMillimeters[0], mm_y = h.szlMillimeters[1];
  if (h.nSize >= 108 && all.i32(100) > 0 && all.i32(104) > 0)
    mm_x = all.i32(100) / 1000.0, mm_y = all.i32(104) / 1000.0;
  ref_x_ = mm_x > 0 && h.szlDevice[0] > 0 ? h.szlDevice[0] / mm_x : 96 / 25.4;
  ref_y_ = mm_y > 0 && h.szlDevice[1] > 0 ? h.szlDevice[1] / mm_y : 96 / 25.4;
  // The frame is in hundredths of a millimetre: 2540 at 96 pixels an inch is 96 pixels.
  double fl = h.rclFrame.left * ref_x_ / 100.0, ft = h.rclFrame.top * ref_y_ / 100.0;
  double fr = h.rclFrame.right * ref_x_ / 100.0, fb = h.rclFrame.bottom * ref_y_ / 100.0;
  // An empty or inverted frame is replaced by the bounds, which are in device pixels already. If
  // those are empty too, the picture is only moved to the target's corner, unscaled.
  if (!(fr > fl && fb > ft)) {
    fl = h.rclBounds.left, ft = h.rclBounds.top, fr = h.rclBounds.right, fb = h.rclBounds.bottom;
  }
  if (fr > fl && fb > ft) {
    const double sx = (double(dest_.right) - dest_.left) / (fr - fl);
    const double sy = (double(dest_.bottom) - dest_.top) / (fb - ft);
    // A frame 0 to 96 on a target 10 to 202 gives scale 2 and offset 10, so 48 lands on 106.
    play_ = {sx, 0, 0, sy, dest_.left - fl * sx, dest_.top - ft * sy};
  } else {
    play_ = {1, 0, 0, 1, double(dest_.left), double(dest_.top)};
  }
  objects_.assign(std::max<std::uint32_t>(h.nHandles, 1), std::monostate{});
  std::uint64_t pos = 0;
  while (!done_ && all.has(pos, 8)) {
    const std::uint32_t type = all.u32(pos);
    const std::uint64_t size = all.u32(pos + 4);
    // At least 8 bytes a record guarantees that the loop moves on, and the whole record must lie
    // within the data before its handler sees it.
    if (size < 8 || size % 4 || !all.has(pos, size))
      break;
    // A record type without a handler is skipped by its size.
    if (Handler handler = emf_handler(type))
      (this->*handler)(Rec{all.sub(pos, size), type});
    pos += size;
  }
}

void Player::play_wmf() {
  Bytes all{pic_.bytes};
  const std::uint64_t header_words = all.u16(2);
  const std::uint32_t slots = all.u16(10);
  objects_.assign(slots, std::monostate{});
  used_.assign(slots, false);
  // The window maps onto the whole rectangle until the picture sets its own.
  st_.vox = dest_.left, st_.voy = dest_.top;
  st_.vex = double(dest_.right) - dest_.left, st_.vey = double(dest_.bottom) - dest_.top;
  // Equal window and viewport make one unit one pixel. The 1 for an empty target avoids 0 / 0 in
  // matrix().
  st_.wex = st_.vex == 0 ? 1 : st_.vex, st_.wey = st_.vey == 0 ? 1 : st_.vey;
  std::uint64_t pos = header_words * 2;
  while (!done_ && all.has(pos, 6)) {
    // Sizes count 16-bit words. Doubled in 32 bits, 0x80000003 would wrap to 6 and pass as a
    // smallest record.
    const std::uint64_t size = static_cast<std::uint64_t>(all.u32(pos)) * 2;
    const std::uint32_t fn = all.u16(pos + 4);
    if (size < 6 || !all.has(pos, size))
      break;
    if (Handler handler = wmf_handler(fn))
      (this->*handler)(Rec{all.sub(pos, size), fn});
    pos += size;
  }
}

void Player::run() {
  // A context in error would ignore drawing, so the records are not even walked.
  if (cairo_status(cr_.get()) != CAIRO_STATUS_SUCCESS)
    return;
  cairo_set_antialias(cr_.get(), CAIRO_ANTIALIAS_DEFAULT);
  if (pic_.wmf)
    play_wmf();
  else
    play_emf();
  // Makes the pixels ready for callers that read the surface memory directly.
  cairo_surface_flush(cairo_get_target(cr_.get()));
}

namespace {
// First SetWindowExt of WMF records, for a frame guess.
std::optional<std::pair<double, double>> wmf_window_ext(Bytes all) {
  std::uint64_t pos = static_cast<std::uint64_t>(all.u16(2)) * 2;
  // Looks at no more than 64 records, so a long picture without a window extent costs little.
  for (int n = 0; n < 64 && all.has(pos, 6); ++n) {
    const std::uint64_t size = static_cast<std::uint64_t>(all.u32(pos)) * 2;
    if (size < 6 || !all.has(pos, size))
      break;
    // The height is stored before the width, hence bytes 8 and then 6. The sign only gives the
    // axis direction and is dropped.
    if (all.u16(pos + 4) == 0x020C && size >= 10)
      return std::pair{double(std::abs(all.i16(pos + 8))), double(std::abs(all.i16(pos + 6)))};
    pos += size;
  }
  return std::nullopt;
}
} // namespace
} // namespace qbl::gdi::detail::meta

namespace qbl::gdi::detail {

using namespace meta;

std::optional<Picture> load_emf(std::string_view data) {
  Bytes b{data};
  // Checks the first record's type and signature before the other fields are used; the next test
  // makes sure the header's stated size is really there, which play_emf relies on for bytes 100 to
  // 107.
  if (!b.has(0, 88) || b.u32(0) != 1 || b.u32(40) != 0x464D4520)
    return std::nullopt;
  const std::uint64_t nsize = b.u32(4);
  if (nsize < 88 || !b.has(0, nsize))
    return std::nullopt;
  Picture p;
  // Keeps the whole input, header included, since playback reads records from offset 0.
  p.bytes = std::string(data);
  ENHMETAHEADER &h = p.header;
  h.iType = 1;
  h.nSize = static_cast<std::uint32_t>(nsize);
  h.rclBounds = {b.i32(8), b.i32(12), b.i32(16), b.i32(20)};
  h.rclFrame = {b.i32(24), b.i32(28), b.i32(32), b.i32(36)};
  h.dSignature = b.u32(40);
  h.nVersion = b.u32(44);
  h.nBytes = b.u32(48);
  h.nRecords = b.u32(52);
  h.nHandles = b.u16(56);
  h.nDescription = b.u32(60);
  h.offDescription = b.u32(64);
  h.nPalEntries = b.u32(68);
  h.szlDevice[0] = b.i32(72), h.szlDevice[1] = b.i32(76);
  h.szlMillimeters[0] = b.i32(80), h.szlMillimeters[1] = b.i32(84);
  return p;
}

std::optional<Picture> load_wmf(std::string_view records, const METAFILEPICT *pict) {
  Bytes b{records};
  // Only a bare WMF header passes; a placeable prefix in front of it would fail the type test, so
  // the caller has to strip it.
  const std::uint32_t type = b.u16(0), words = b.u16(2), version = b.u16(4);
  if (!b.has(0, 18) || (type != 1 && type != 2) || words != 9 ||
      (version != 0x100 && version != 0x300))
    return std::nullopt;
  Picture p;
  p.wmf = true;
  p.bytes = std::string(records);
  ENHMETAHEADER &h = p.header;
  h.iType = 1;
  h.nSize = 88;
  h.dSignature = 0x464D4520;
  h.nVersion = 0x10000;
  h.nBytes =
      records.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(records.size());
  // One more than the WMF's slots, as EMF handle 0 is reserved; capped to fit 16 bits.
  h.nHandles = static_cast<std::uint16_t>(std::min<std::uint32_t>(b.u16(10) + 1u, 0xFFFF));
  // A made-up reference display: 1920 pixels over 508 mm is 96 an inch, matching the bounds below.
  h.szlDevice[0] = 1920, h.szlDevice[1] = 1080;
  h.szlMillimeters[0] = 508, h.szlMillimeters[1] = 286;
  double fw = 0, fh = 0;
  // Extents count as hundredths of a millimetre and must both be positive. Otherwise a window of
  // 1440 units is taken as an inch: frame 2540, bounds 96. Without either source the frame stays
  // empty.
  if (pict && pict->xExt > 0 && pict->yExt > 0) {
    fw = pict->xExt, fh = pict->yExt;
  } else if (auto ext = wmf_window_ext(b)) {
    // Without extents the frame is a guess: window units taken as twips.
    fw = ext->first / 1440.0 * 2540.0, fh = ext->second / 1440.0 * 2540.0;
  }
  h.rclFrame = {0, 0, static_cast<std::int32_t>(std::min(fw, 2e9)),
                static_cast<std::int32_t>(std::min(fh, 2e9))};
  h.rclBounds = {0, 0, static_cast<std::int32_t>(std::min(fw / 2540.0 * 96.0, 2e9)),
                 static_cast<std::int32_t>(std::min(fh / 2540.0 * 96.0, 2e9))};
  return p;
}

// A new Player each time, so objects, saved states and budget don't carry over from one playback
// to the next.
void play(const Picture &picture, cairo_surface_t *surface, const RECTL &dest) {
  Player player(picture, surface, dest);
  player.run();
}

// Null when the font can't be loaded. No reference is added for the caller, who must not destroy
// the face.
cairo_font_face_t *cjk_face() {
  const fontface::Face *face = fontface::load(CJK_FONT);
  return face ? face->cairo : nullptr;
}

} // namespace qbl::gdi::detail
