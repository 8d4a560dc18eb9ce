#pragma once
// Where a box put on a slide without a place of its own goes: the first spot of a cascade from
// where it would stand that no other box's top-left corner takes, whole on the slide. The spots
// taken are gathered once, and the walk looks each candidate up, so placing the next of n boxes
// costs about n steps, never n for every candidate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <utility>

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

} // namespace qbl::freespot
