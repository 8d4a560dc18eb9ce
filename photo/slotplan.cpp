#include "photo/slotplan.h"

#include "support/errors.h"
#include "support/json.h"
#include "support/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <string>

namespace qbl::slotplan {
namespace {

using Json = nlohmann::ordered_json;

constexpr double SCAN_TOLERANCE = 0.000001;
constexpr double CROWDED_OFFSET = 18.0;
constexpr int CROWDED_CYCLE = 6;
constexpr double DEGENERATE_UNION = 0.000001;
// Halvings of the search for the least scale that parts a batch's formulas.
constexpr int APART_STEPS = 60;
// The insets of a formula's text frame across and down, points: what a font size does not scale.
constexpr double TEXT_INSET_W = 14.4;
constexpr double TEXT_INSET_H = 7.2;
// The side of the cells the clear part of a slide is searched in, points.
constexpr double AREA_CELL = 3.0;

// A number, a boolean, or text that spells a number.
double to_float(const Json &value, const char *key) {
  if (value.is_boolean())
    return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number())
    return value.get<double>();
  if (value.is_string()) {
    std::string text = qbl::text::strip(value.get<std::string>());
    if (!text.empty()) {
      errno = 0;
      char *end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size())
        return v;
    }
  }
  throw errors::BadValueError(std::string("shape value '") + key + "' is not a number");
}

double geometry(const Json &shape, const char *key) {
  auto it = shape.find(key);
  if (it == shape.end())
    throw errors::KeyMissingError(std::string("shape has no '") + key + "'");
  return to_float(*it, key);
}

// The regions in units of the photo's height, their union, and the scale onto the slide.
struct PhotoFrame {
  std::vector<NormBox> points;
  double ux0 = 0, uy0 = 0, ux1 = 0, uy1 = 0;
  double s = 0;
};

// The slide's area inside the margins.
SlideRect inner_area(double slide_w, double slide_h) {
  return {slide_w * MARGIN, slide_h * MARGIN, slide_w * (1 - 2 * MARGIN),
          slide_h * (1 - 2 * MARGIN)};
}

PhotoFrame photo_frame(const std::vector<NormBox> &boxes, double photo_aspect,
                       const SlideRect &area) {
  PhotoFrame f;
  for (const NormBox &b : boxes)
    f.points.push_back({b[0] * photo_aspect, b[1], b[2] * photo_aspect, b[3]});
  f.ux0 = f.uy0 = INFINITY;
  f.ux1 = f.uy1 = -INFINITY;
  for (const NormBox &p : f.points) {
    f.ux0 = std::min(f.ux0, p[0]);
    f.uy0 = std::min(f.uy0, p[1]);
    f.ux1 = std::max(f.ux1, p[2]);
    f.uy1 = std::max(f.uy1, p[3]);
  }
  double area_w = area.width;
  double area_h = area.height;
  f.s = std::min(area_w / std::max(f.ux1 - f.ux0, DEGENERATE_UNION),
                 area_h / std::max(f.uy1 - f.uy0, DEGENERATE_UNION));
  return f;
}

// Formulas whose regions begin at the same corner of the photo stand one below the other, in
// the order of the boxes: a scale cannot part them, so they are placed as one block.
struct Block {
  double dx = 0, dy = 0; // the regions' top-left corner from the union's, photo-height units
  double w = 0, h = 0;   // the block on the slide, points
  std::vector<std::size_t> members;
};
struct Layout {
  std::vector<Block> blocks;
  double most_w = 0, most_h = 0;
};

Layout layout_of(const PhotoFrame &f, const std::vector<Size> &sizes) {
  std::vector<std::size_t> order(f.points.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const NormBox &pa = f.points[a], &pb = f.points[b];
    return pa[1] != pb[1] ? pa[1] < pb[1] : pa[0] < pb[0];
  });
  Layout out;
  for (std::size_t i : order) {
    const NormBox &p = f.points[i];
    const auto [w, h] = sizes[i];
    Block *b = out.blocks.empty() ? nullptr : &out.blocks.back();
    if (!b || b->dx != p[0] - f.ux0 || b->dy != p[1] - f.uy0) {
      out.blocks.push_back({p[0] - f.ux0, p[1] - f.uy0, 0, -GAP, {}});
      b = &out.blocks.back();
    }
    b->w = std::max(b->w, w);
    b->h += GAP + h;
    b->members.push_back(i);
  }
  for (const Block &b : out.blocks) {
    out.most_w = std::max(out.most_w, b.w);
    out.most_h = std::max(out.most_h, b.h);
  }
  return out;
}

// The scales of the photo's arrangement across and down, points per photo-height unit.
struct Scales {
  double x = 0, y = 0;
};

// Whether two blocks of the arrangement at these scales come within GAP of each other: a sweep
// across, each block's span down (widened by GAP / 2) checked against its neighbours among
// those it meets, which keep apart from each other until a hit is found.
bool any_hit(const Layout &l, Scales s) {
  struct Edge {
    double x;
    bool opens;
    std::size_t i;
  };
  std::vector<Edge> edges;
  edges.reserve(2 * l.blocks.size());
  for (std::size_t i = 0; i < l.blocks.size(); ++i) {
    const Block &b = l.blocks[i];
    edges.push_back({b.dx * s.x - GAP / 2, true, i});
    edges.push_back({b.dx * s.x + b.w + GAP / 2, false, i});
  }
  // spans that only touch do not hit: a span closes before one that opens where it ends
  std::sort(edges.begin(), edges.end(), [](const Edge &a, const Edge &b) {
    return a.x != b.x ? a.x < b.x : !a.opens && b.opens;
  });
  auto top = [&](std::size_t i) { return l.blocks[i].dy * s.y - GAP / 2; };
  auto bottom = [&](std::size_t i) { return l.blocks[i].dy * s.y + l.blocks[i].h + GAP / 2; };
  std::set<std::pair<double, std::size_t>> open;
  for (const Edge &e : edges) {
    if (!e.opens) {
      open.erase({top(e.i), e.i});
      continue;
    }
    const double t = top(e.i), b = bottom(e.i);
    auto next = open.lower_bound({t, 0});
    if (next != open.end() && next->first < b)
      return true;
    if (next != open.begin() && bottom(std::prev(next)->second) > t)
      return true;
    open.insert({t, e.i});
  }
  return false;
}

// The least scale from lo up to hi at which nothing hits, the other scale held; nullopt when
// something still hits at hi. Nothing hits at a scale once nothing hits at a smaller one.
std::optional<double> least_apart(const Layout &l, double lo, double hi,
                                  const std::function<Scales(double)> &at) {
  if (!any_hit(l, at(lo)))
    return lo;
  if (any_hit(l, at(hi)))
    return std::nullopt;
  for (int i = 0; i < APART_STEPS && hi - lo > hi * 1e-12; ++i) {
    const double mid = lo + (hi - lo) / 2;
    (any_hit(l, at(mid)) ? lo : hi) = mid;
  }
  return hi;
}

// A scale at which every two blocks stand apart along an axis where they differ; each pair
// differs along one at least, since blocks begin at different corners.
double parting_scale(const Layout &l) {
  auto least_step = [&](double Block::*axis) {
    std::vector<double> v;
    for (const Block &b : l.blocks)
      v.push_back(b.*axis);
    std::sort(v.begin(), v.end());
    double least = INFINITY;
    for (std::size_t i = 1; i < v.size(); ++i)
      if (v[i] > v[i - 1])
        least = std::min(least, v[i] - v[i - 1]);
    return least;
  };
  const double across = least_step(&Block::dx), down = least_step(&Block::dy);
  double s = 1;
  if (std::isfinite(across))
    s = std::max(s, (l.most_w + GAP) / across);
  if (std::isfinite(down))
    s = std::max(s, (l.most_h + GAP) / down);
  return s * (1 + 1e-9);
}

// The largest scale along an axis at which every block stays within `room` points, and no
// larger than `enough`; -1 when a block is larger than the room.
double room_scale(const Layout &l, double room, double Block::*axis, double Block::*extent,
                  double enough) {
  double s = enough;
  for (const Block &b : l.blocks) {
    if (b.*extent > room + SCAN_TOLERANCE)
      return -1;
    if (b.*axis > 0)
      s = std::min(s, (room - b.*extent) / (b.*axis));
  }
  return std::max(s, 0.0);
}

// The scales that keep the arrangement within area with its formulas apart: the photo's own
// (the regions' union filling the area in one dimension), or the least larger one that parts
// them, the same across and down; else, as close to that as they can, one larger than the
// other. nullopt when the formulas cannot stand apart within the area.
std::optional<Scales> scales_in(const Layout &l, const PhotoFrame &f, const SlideRect &area) {
  // no scale past the photo's own and the one that parts every two blocks is ever needed
  const double enough = std::max(f.s, parting_scale(l));
  const double cx = room_scale(l, area.width, &Block::dx, &Block::w, enough);
  const double cy = room_scale(l, area.height, &Block::dy, &Block::h, enough);
  if (cx < 0 || cy < 0)
    return std::nullopt;
  const double c = std::min(cx, cy);
  if (auto s = least_apart(l, std::min(f.s, c), c, [](double v) { return Scales{v, v}; }))
    return Scales{*s, *s};
  auto stretch = [](Scales v) { return std::max(v.x, v.y) / std::max(std::min(v.x, v.y), 1e-12); };
  std::optional<Scales> best;
  auto consider = [&](Scales s) {
    if (!best || stretch(s) < stretch(*best))
      best = s;
  };
  if (auto y = least_apart(l, c, cy, [cx](double v) { return Scales{cx, v}; }))
    consider({cx, *y});
  if (auto x = least_apart(l, c, cx, [cy](double v) { return Scales{v, cy}; }))
    consider({*x, cy});
  return best;
}

// Scales that part the formulas however much room it takes, for a batch no area holds.
Scales spread(const Layout &l, const PhotoFrame &f) {
  const double s = *least_apart(l, f.s, std::max(f.s, parting_scale(l)), [](double v) {
    return Scales{v, v};
  });
  return {s, s};
}

// The formulas' top-left corners: the regions' union centred in area as the photo's scale
// centres it, pulled in so the formulas stay within area where they fit; formulas of one
// block one below the other.
std::vector<Spot> positions(const Layout &l, const PhotoFrame &f, Scales s, const SlideRect &area,
                            const std::vector<Size> &sizes) {
  double right = 0, foot = 0;
  for (const Block &b : l.blocks) {
    right = std::max(right, b.dx * s.x + b.w);
    foot = std::max(foot, b.dy * s.y + b.h);
  }
  auto offset = [](double from, double room, double spans, double takes) {
    const double centred = from + (room - spans) / 2;
    return takes <= room ? std::clamp(centred, from, from + room - takes) : from;
  };
  const double off_x = offset(area.left, area.width, (f.ux1 - f.ux0) * s.x, right);
  const double off_y = offset(area.top, area.height, (f.uy1 - f.uy0) * s.y, foot);
  std::vector<Spot> out(f.points.size());
  for (const Block &b : l.blocks) {
    double top = off_y + b.dy * s.y;
    for (std::size_t i : b.members) {
      out[i] = Spot{off_x + b.dx * s.x, top};
      top += sizes[i].second + GAP;
    }
  }
  return out;
}

} // namespace

bool _hit(const SlideRect &a, const SlideRect &b, double gap) {
  return a.left < b.left + b.width + gap && b.left < a.left + a.width + gap &&
         a.top < b.top + b.height + gap && b.top < a.top + a.height + gap;
}

std::vector<SlideRect> obstacles(const Json &shapes, double slide_w, double slide_h) {
  std::vector<SlideRect> out;
  for (const Json &shape : shapes) {
    SlideRect r{geometry(shape, "l"), geometry(shape, "t"), geometry(shape, "w"),
                geometry(shape, "h")};
    if (r.width * r.height >= FULL_COVER * slide_w * slide_h)
      continue;
    auto ph = shape.find("placeholder");
    if (ph != shape.end() && json::truthy(*ph)) {
      auto tx = shape.find("text");
      std::string text;
      if (tx != shape.end() && tx->is_string())
        text = tx->get<std::string>();
      if (qbl::text::strip(text).empty())
        continue;
    }
    out.push_back(r);
  }
  return out;
}

std::optional<Spot> free_spot(double w, double h, double slide_w, double slide_h,
                              const std::vector<SlideRect> &occupied) {
  double mx = slide_w * MARGIN;
  double my = slide_h * MARGIN;
  // Grid coordinates grow by repeated addition, as the reference layout does.
  for (double y = my; y + h <= slide_h - my + SCAN_TOLERANCE; y += STEP) {
    for (double x = mx; x + w <= slide_w - mx + SCAN_TOLERANCE; x += STEP) {
      SlideRect r{x, y, w, h};
      bool clear = std::none_of(occupied.begin(), occupied.end(),
                                [&](const SlideRect &o) { return _hit(r, o); });
      if (clear)
        return Spot{x, y};
    }
  }
  return std::nullopt;
}

StackResult stack(const std::vector<Size> &sizes, double slide_w, double slide_h,
                  const std::vector<SlideRect> &occupied) {
  std::vector<SlideRect> work = occupied;
  StackResult res;
  // Sizes that found no spot: the slide only fills up, so no formula as wide and as tall finds
  // one later, and a full slide is not scanned again for each formula of a long batch.
  std::vector<Size> no_room;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto [w, h] = sizes[i];
    const bool full = std::any_of(no_room.begin(), no_room.end(),
                                  [&](const Size &s) { return s.first <= w && s.second <= h; });
    std::optional<Spot> spot = full ? std::nullopt : free_spot(w, h, slide_w, slide_h, work);
    if (!spot && !full)
      no_room.emplace_back(w, h);
    if (!spot) {
      res.crowded = true;
      double off = CROWDED_OFFSET * static_cast<double>(i % CROWDED_CYCLE);
      spot = Spot{std::max(0.0, slide_w - w - slide_w * MARGIN - off),
                  std::max(0.0, slide_h - h - slide_h * MARGIN - off)};
    }
    res.positions.push_back(*spot);
    work.push_back({spot->left, spot->top, w, h});
  }
  return res;
}

std::vector<Spot> from_photo(const std::vector<NormBox> &boxes, double photo_aspect,
                             const std::vector<Size> &sizes, double slide_w, double slide_h) {
  return arrange(boxes, photo_aspect, sizes, inner_area(slide_w, slide_h), slide_w, slide_h);
}

std::vector<Spot> arrange(const std::vector<NormBox> &boxes, double photo_aspect,
                          const std::vector<Size> &sizes, const SlideRect &area, double slide_w,
                          double slide_h) {
  if (boxes.empty())
    return {};
  if (sizes.size() < boxes.size())
    throw errors::BadValueError("fewer measured sizes than photo boxes");
  const PhotoFrame f = photo_frame(boxes, photo_aspect, area);
  const Layout layout = layout_of(f, sizes);
  const std::optional<Scales> fit = scales_in(layout, f, area);
  const Scales at = fit ? *fit : spread(layout, f);
  return positions(layout, f, at, fit ? area : SlideRect{0, 0, slide_w, slide_h}, sizes);
}

SlideRect photo_area(const std::vector<NormBox> &boxes, double photo_aspect, double slide_w,
                     double slide_h, const std::vector<SlideRect> &occupied) {
  const SlideRect inner = inner_area(slide_w, slide_h);
  std::vector<SlideRect> inside;
  for (const SlideRect &o : occupied)
    if (_hit(o, inner))
      inside.push_back(o);
  if (boxes.empty() || inside.empty())
    return inner;
  const PhotoFrame f = photo_frame(boxes, photo_aspect, inner);
  const double uw = std::max(f.ux1 - f.ux0, DEGENERATE_UNION);
  const double uh = std::max(f.uy1 - f.uy0, DEGENERATE_UNION);
  // The area as cells of AREA_CELL points, those GAP or less from a shape taken: however many
  // shapes the slide holds, the clear parts are searched in one pass over the cells. The
  // largest clear rectangle can grow no further on any side, so it is one of those each row's
  // run of clear cells above it gives (the stack of the heights, row by row).
  const int cols = static_cast<int>(inner.width / AREA_CELL);
  const int rows = static_cast<int>(inner.height / AREA_CELL);
  if (cols <= 0 || rows <= 0)
    return inner;
  std::vector<int> taken(static_cast<std::size_t>(rows + 1) * (cols + 1), 0);
  auto at = [&](int r, int c) -> int & {
    return taken[static_cast<std::size_t>(r) * (cols + 1) + c];
  };
  for (const SlideRect &o : inside) {
    // the cells [k, k + 1) that reach into the open span (from, to)
    auto span = [](double from, double to, double origin, int n) {
      auto cell = [n](double v) { return static_cast<int>(std::clamp(v, 0.0, double(n))); };
      return std::pair{cell(std::floor((from - origin) / AREA_CELL)),
                       cell(std::ceil((to - origin) / AREA_CELL))};
    };
    const auto [c0, c1] = span(o.left - GAP, o.left + o.width + GAP, inner.left, cols);
    const auto [r0, r1] = span(o.top - GAP, o.top + o.height + GAP, inner.top, rows);
    if (c0 >= c1 || r0 >= r1)
      continue;
    ++at(r0, c0);
    --at(r0, c1);
    --at(r1, c0);
    ++at(r1, c1);
  }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      at(r, c) += (r > 0 ? at(r - 1, c) : 0) + (c > 0 ? at(r, c - 1) : 0) -
                  (r > 0 && c > 0 ? at(r - 1, c - 1) : 0);
  std::optional<SlideRect> best;
  double best_scale = 0;
  std::vector<int> height(static_cast<std::size_t>(cols) + 1, 0);
  std::vector<int> stack;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c)
      height[c] = at(r, c) > 0 ? 0 : height[c] + 1;
    height[cols] = 0;
    stack.clear();
    for (int c = 0; c <= cols; ++c) {
      while (!stack.empty() && height[stack.back()] >= height[c]) {
        const int h = height[stack.back()];
        stack.pop_back();
        const int left = stack.empty() ? 0 : stack.back() + 1;
        const double w_pt = (c - left) * AREA_CELL, h_pt = h * AREA_CELL;
        if (h == 0 || w_pt <= 0)
          continue;
        const double scale = std::min(w_pt / uw, h_pt / uh);
        // of those that hold it as large, the one with the most room for the formulas
        const bool larger = scale > best_scale * (1 + 1e-9);
        if (larger || (best && scale >= best_scale * (1 - 1e-9) &&
                       w_pt * h_pt > best->width * best->height)) {
          best_scale = scale;
          best = SlideRect{inner.left + left * AREA_CELL, inner.top + (r - h + 1) * AREA_CELL, w_pt,
                           h_pt};
        }
      }
      stack.push_back(c);
    }
  }
  return best ? *best : inner;
}

double photo_font_size(const std::vector<NormBox> &boxes, double photo_aspect,
                       const std::vector<Size> &sizes, double base_size, double slide_w,
                       double slide_h, double lo, double hi) {
  return photo_font_size(boxes, photo_aspect, sizes, base_size, inner_area(slide_w, slide_h), lo,
                         hi);
}

double photo_font_size(const std::vector<NormBox> &boxes, double photo_aspect,
                       const std::vector<Size> &sizes, double base_size, const SlideRect &area,
                       double lo, double hi) {
  if (boxes.empty())
    return base_size;
  PhotoFrame f = photo_frame(boxes, photo_aspect, area);
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(boxes.size(), sizes.size()); ++i) {
    double h = sizes[i].second;
    if (h > 0)
      ratios.push_back((f.points[i][3] - f.points[i][1]) * f.s / h);
  }
  if (ratios.empty())
    return base_size;
  std::sort(ratios.begin(), ratios.end());
  double rounded = std::nearbyint(base_size * ratios[ratios.size() / 2]);
  return std::max(lo, std::min(hi, rounded));
}

PhotoPlan photo_plan(const std::vector<NormBox> &boxes, double photo_aspect,
                     const std::vector<Size> &sizes, double base_size, double slide_w,
                     double slide_h, const std::vector<SlideRect> &occupied, double lo, double hi) {
  const SlideRect inner = inner_area(slide_w, slide_h);
  if (boxes.empty() || sizes.size() < boxes.size())
    return {inner, base_size};
  // The sizes at another font size: the text scales, the frame's insets do not.
  auto at_size = [&](double size) {
    const double k = base_size > 0 ? size / base_size : 1;
    std::vector<Size> out;
    for (const auto &[w, h] : sizes)
      out.emplace_back(TEXT_INSET_W + std::max(0.0, w - TEXT_INSET_W) * k,
                       TEXT_INSET_H + std::max(0.0, h - TEXT_INSET_H) * k);
    return out;
  };
  auto fits = [&](const SlideRect &area, double size) {
    const PhotoFrame f = photo_frame(boxes, photo_aspect, area);
    return scales_in(layout_of(f, at_size(size)), f, area).has_value();
  };
  const SlideRect clear = photo_area(boxes, photo_aspect, slide_w, slide_h, occupied);
  std::vector<SlideRect> areas{clear};
  if (clear.left != inner.left || clear.top != inner.top || clear.width != inner.width ||
      clear.height != inner.height)
    areas.push_back(inner);
  for (const SlideRect &area : areas) {
    const double most = photo_font_size(boxes, photo_aspect, sizes, base_size, area, lo, hi);
    if (fits(area, most))
      return {area, most};
    // smaller formulas only fit more easily: the largest whole size from lo up that fits
    double low = std::ceil(lo), high = std::floor(most - 1);
    if (high < low || !fits(area, low))
      continue;
    while (low < high) {
      const double mid = std::ceil((low + high) / 2);
      if (fits(area, mid))
        low = mid;
      else
        high = mid - 1;
    }
    return {area, low};
  }
  // no room holds them apart: as small as they may be, over the whole area
  return {inner,
          std::min(lo, photo_font_size(boxes, photo_aspect, sizes, base_size, inner, lo, hi))};
}

} // namespace qbl::slotplan
