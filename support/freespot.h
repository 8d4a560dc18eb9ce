#pragma once
// Where a box put on a slide without a place of its own goes: the first spot of a cascade from
// where it would stand that no other box's top-left corner takes, whole on the slide. The spots
// taken are gathered once, and the walk looks each candidate up, so placing the next of n boxes
// costs about n steps, never n for every candidate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qbl::freespot {

// Top-left corners, to the hundredth of a point: what "exactly on another" compares.
class Taken {
public:
  void add(double left, double top) { spots_.insert(key(left, top)); }
  bool holds(double left, double top) const { return spots_.count(key(left, top)) > 0; }
  std::size_t size() const { return spots_.size(); }

private:
  static std::uint64_t key(double left, double top) {
    auto part = [](double v) {
      return static_cast<std::uint32_t>(static_cast<std::int64_t>(std::llround(v * 100.0)));
    };
    return (static_cast<std::uint64_t>(part(left)) << 32) | part(top);
  }
  std::unordered_set<std::uint64_t> spots_;
};

// How far each step of the cascade goes right, in points; down, a step goes by the box's height.
inline constexpr double STEP_RIGHT = 18;

// The spot for a box of w x h points that would stand at (left, top) on a slide of
// slide_w x slide_h: from there one step down and right at a time, to the next column by the
// box's width at the slide's foot; once the columns pass the slide's right edge, the same from
// its top-left corner; then, the slide full of such columns, a spot of a grid of STEP_RIGHT and
// last of one of a point over the whole slide, so boxes overlap but none stands exactly on
// another while a spot is left. The first spot no corner of taken holds; where every spot is
// taken, the start pulled onto the slide. The box never passes the slide's right or bottom
// edge when it fits, nor its left or top one.
inline std::pair<double, double> place(double left, double top, double w, double h, double slide_w,
                                       double slide_h, const Taken &taken) {
  const double max_left = std::max(0.0, slide_w - w), max_top = std::max(0.0, slide_h - h);
  const double x0 = std::clamp(left, 0.0, max_left), y0 = std::clamp(top, 0.0, max_top);
  // The spots of one pass differ from each other, so a free one is met among the first
  // taken.size() + 1 of a pass: the walk ends after a few times as many steps as boxes.
  std::size_t left_to_try = 4 * (taken.size() + 1) + 16;
  auto free_at = [&](double x, double y) {
    --left_to_try;
    return !taken.holds(x, y);
  };
  const double down = std::max(h, 1.0), across = std::max(w, 1.0);
  for (const auto &[cx, cy] : {std::pair{x0, y0}, std::pair{0.0, 0.0}})
    for (double col = cx; col <= max_left && left_to_try > 0; col += across)
      for (double x = col, y = cy; x <= max_left && y <= max_top && left_to_try > 0;
           x += STEP_RIGHT, y += down)
        if (free_at(x, y))
          return {x, y};
  for (const double step : {STEP_RIGHT, 1.0})
    for (double y = 0; y <= max_top && left_to_try > 0; y += step)
      for (double x = 0; x <= max_left && left_to_try > 0; x += step)
        if (free_at(x, y))
          return {x, y};
  return {x0, y0};
}

// ---- keeping off the shapes a slide already shows ---------------------------------------------

// A box on a slide, points from its top-left corner.
struct Box {
  double left = 0, top = 0, width = 0, height = 0;
  double right() const { return left + width; }
  double bottom() const { return top + height; }
};

// A shape covering at least this fraction of the slide is its background: what is put on the
// slide goes over it, since nothing could keep off it.
inline constexpr double FULL_COVER = 0.8;
// The room left free at the slide's sides, a fraction of its width and of its height.
inline constexpr double MARGIN = 0.05;
// The clearance a box keeps from the others.
inline constexpr double GAP = 8.0;

// True when a and b, each widened by gap / 2 on every side, overlap.
inline bool hit(const Box &a, const Box &b, double gap = GAP) {
  return a.left < b.right() + gap && b.left < a.right() + gap && a.top < b.bottom() + gap &&
         b.top < a.bottom() + gap;
}

// The first top-left corner, rows from the top and in each row from the left, for a w x h box
// inside area that keeps gap off every one of boxes; none when no such corner is left. The
// first corner is where the box cannot move up nor left without meeting a box or the area's
// edge, so only the edges gap beyond a box are tried: about n rows of n boxes each.
inline std::optional<std::pair<double, double>>
clear_spot(double w, double h, const Box &area, const std::vector<Box> &boxes, double gap = GAP) {
  constexpr double TOLERANCE = 1e-6;
  const double max_left = area.right() - w, max_top = area.bottom() - h;
  if (max_left < area.left - TOLERANCE || max_top < area.top - TOLERANCE)
    return std::nullopt;
  std::vector<double> rows{area.top};
  for (const Box &b : boxes)
    if (const double y = b.bottom() + gap; y > area.top && y <= max_top + TOLERANCE)
      rows.push_back(y);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::vector<std::pair<double, double>> blocked; // open intervals of left edges
  for (const double y : rows) {
    blocked.clear();
    for (const Box &b : boxes)
      if (y < b.bottom() + gap && b.top < y + h + gap)
        blocked.emplace_back(b.left - gap - w, b.right() + gap);
    std::sort(blocked.begin(), blocked.end());
    double x = area.left;
    for (const auto &[from, to] : blocked) {
      if (from >= x)
        break;
      x = std::max(x, to);
    }
    if (x <= max_left + TOLERANCE)
      return std::pair{std::min(x, std::max(max_left, area.left)), y};
  }
  return std::nullopt;
}

// How much of a box at (x, y) of w x h the boxes cover, each counted by itself, so a box over
// two that lie on each other is covered twice there.
inline double covered(double x, double y, double w, double h, const std::vector<const Box *> &by) {
  double sum = 0;
  for (const Box *b : by) {
    const double across = std::min(x + w, b->right()) - std::max(x, b->left);
    const double down = std::min(y + h, b->bottom()) - std::max(y, b->top);
    if (across > 0 && down > 0)
      sum += across * down;
  }
  return sum;
}

// The top-left corner on a slide of slide_w x slide_h for a w x h box that the boxes cover
// least, the first of such corners from the top and from the left; whole on the slide when it
// fits. The cover only changes its slope where an edge of the box meets one of a box, so the
// corners tried are those, in each row with the boxes that reach into it.
inline std::pair<double, double> least_covered(double w, double h, double slide_w, double slide_h,
                                               const std::vector<Box> &boxes) {
  const double max_left = std::max(0.0, slide_w - w), max_top = std::max(0.0, slide_h - h);
  auto within = [](double v, double hi) { return std::clamp(v, 0.0, hi); };
  std::vector<double> rows{0.0, max_top};
  for (const Box &b : boxes)
    for (const double y : {b.top - h, b.top, b.bottom() - h, b.bottom()})
      rows.push_back(within(y, max_top));
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::pair<double, double> best{0.0, 0.0};
  double least = std::numeric_limits<double>::infinity();
  std::vector<const Box *> reaching;
  std::vector<double> columns;
  for (const double y : rows) {
    reaching.clear();
    columns.assign({0.0, max_left});
    for (const Box &b : boxes)
      if (b.top < y + h && y < b.bottom()) {
        reaching.push_back(&b);
        for (const double x : {b.left - w, b.left, b.right() - w, b.right()})
          columns.push_back(within(x, max_left));
      }
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    for (const double x : columns) {
      const double c = covered(x, y, w, h, reaching);
      if (c < least) {
        least = c;
        best = {x, y};
        if (least <= 0)
          return best;
      }
    }
  }
  return best;
}

// Where a w x h box put on a slide without a place of its own goes among the slide's boxes:
// clear of every box inside the slide's margins, else clear of them anywhere on the slide,
// else where they cover it least.
inline std::pair<double, double> keep_off(double w, double h, double slide_w, double slide_h,
                                          const std::vector<Box> &boxes) {
  const Box inner{slide_w * MARGIN, slide_h * MARGIN, slide_w * (1 - 2 * MARGIN),
                  slide_h * (1 - 2 * MARGIN)};
  if (auto at = clear_spot(w, h, inner, boxes))
    return *at;
  if (auto at = clear_spot(w, h, Box{0, 0, slide_w, slide_h}, boxes, 0.0))
    return *at;
  return least_covered(w, h, slide_w, slide_h, boxes);
}

// Whether a shape of the slide is one to keep off: not the slide's background, and not a
// placeholder that only shows its prompt (it holds no text).
inline bool in_the_way(const Box &b, double slide_w, double slide_h, bool empty_placeholder) {
  return !empty_placeholder && b.width * b.height < FULL_COVER * slide_w * slide_h;
}

} // namespace qbl::freespot
