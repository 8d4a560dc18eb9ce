#include "photo/slotplan.h"

#include "support/errors.h"
#include "support/freespot.h"
#include "support/json.h"
#include "support/text.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>

namespace qbl::slotplan {
namespace {

using Json = nlohmann::ordered_json;

constexpr double SCAN_TOLERANCE = 0.000001;
constexpr double CROWDED_OFFSET = 18.0;
constexpr int CROWDED_CYCLE = 6;
constexpr int MAX_PUSHES = 200;
constexpr double DEGENERATE_UNION = 0.000001;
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
  double s = 0, off_x = 0, off_y = 0;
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
  f.off_x = area.left + (area_w - (f.ux1 - f.ux0) * f.s) / 2;
  f.off_y = area.top + (area_h - (f.uy1 - f.uy0) * f.s) / 2;
  return f;
}

freespot::Box box_of(const SlideRect &r) { return {r.left, r.top, r.width, r.height}; }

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
  return from_photo(boxes, photo_aspect, sizes, slide_w, slide_h, inner_area(slide_w, slide_h), {});
}

std::vector<Spot> from_photo(const std::vector<NormBox> &boxes, double photo_aspect,
                             const std::vector<Size> &sizes, double slide_w, double slide_h,
                             const SlideRect &area, const std::vector<SlideRect> &occupied) {
  if (boxes.empty())
    return {};
  if (sizes.size() < boxes.size())
    throw errors::BadValueError("fewer measured sizes than photo boxes");
  PhotoFrame f = photo_frame(boxes, photo_aspect, area);

  std::vector<size_t> order(boxes.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const NormBox &pa = f.points[a], &pb = f.points[b];
    return pa[1] != pb[1] ? pa[1] < pb[1] : pa[0] < pb[0];
  });

  std::vector<Spot> result(boxes.size());
  std::vector<SlideRect> placed;
  std::vector<freespot::Box> taken;
  for (const SlideRect &o : occupied)
    taken.push_back(box_of(o));
  for (size_t i : order) {
    auto [w, h] = sizes[i];
    const NormBox &p = f.points[i];
    double left = f.off_x + (p[0] - f.ux0) * f.s;
    double top = f.off_y + (p[1] - f.uy0) * f.s;
    left = std::min(std::max(0.0, left), std::max(0.0, slide_w - w));
    top = std::min(std::max(0.0, top), std::max(0.0, slide_h - h));
    SlideRect rect{left, top, w, h};
    for (int push = 0; push < MAX_PUSHES; ++push) {
      bool any = false;
      double lowest = -INFINITY;
      for (const SlideRect &o : placed) {
        if (_hit(rect, o)) {
          any = true;
          lowest = std::max(lowest, o.top + o.height);
        }
      }
      if (!any)
        break;
      rect.top = lowest + GAP;
    }
    // the slide's own shapes are kept off too, once they are given: pushed onto one of them or
    // past the slide's foot, the formula goes where it keeps off all
    if (!occupied.empty()) {
      const bool on_shape = std::any_of(occupied.begin(), occupied.end(),
                                        [&](const SlideRect &o) { return _hit(rect, o); });
      if (on_shape || rect.top + h > slide_h) {
        std::tie(rect.left, rect.top) = freespot::keep_off(w, h, slide_w, slide_h, taken);
      }
    }
    result[i] = Spot{rect.left, rect.top};
    placed.push_back(rect);
    taken.push_back(box_of(rect));
  }
  return result;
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
        if (scale > best_scale) {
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

} // namespace qbl::slotplan
