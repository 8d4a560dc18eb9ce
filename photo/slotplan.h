#pragma once
// Where newly pasted formula shapes go on a slide: free places among what the slide already
// shows, or the arrangement the formulas had in a photographed page. Pure geometry in points,
// origin at the slide's top-left corner, y downwards.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace qbl::slotplan {

// Fraction of the slide kept free on each side.
inline constexpr double MARGIN = 0.05;
// Clearance kept between two rectangles, points.
inline constexpr double GAP = 8.0;
// Grid step of the free-spot scan, points.
inline constexpr double STEP = 6.0;
// A shape covering at least this fraction of the slide is a background, not an obstacle.
inline constexpr double FULL_COVER = 0.8;

// A rectangle on the slide.
struct SlideRect {
  double left = 0, top = 0, width = 0, height = 0;
};
// A position (left, top) of a shape's top-left corner.
struct Spot {
  double left = 0, top = 0;
  bool operator==(const Spot &) const = default;
};
// Width and height of a pasted formula shape.
using Size = std::pair<double, double>;
// A photo region [x0, y0, x1, y1] as fractions of the oriented photo.
using NormBox = std::array<double, 4>;

// True when the two rectangles, each widened by gap / 2 on every side, overlap.
bool _hit(const SlideRect &a, const SlideRect &b, double gap = GAP);

// The occupied areas of a slide from its shape maps ("l", "t", "w", "h", "placeholder",
// "text"); backgrounds and empty placeholders are left out. Throws on a missing or non-numeric
// geometry value.
std::vector<SlideRect> obstacles(const nlohmann::ordered_json &shapes, double slide_w,
                                 double slide_h);

// The first free top-left corner for a w x h box inside the margins, rows first; none when
// nothing fits.
std::optional<Spot> free_spot(double w, double h, double slide_w, double slide_h,
                              const std::vector<SlideRect> &occupied);

// One position per size, each avoiding the obstacles and the formulas placed before it.
struct StackResult {
  std::vector<Spot> positions;
  bool crowded = false; // at least one formula found no free place
};
StackResult stack(const std::vector<Size> &sizes, double slide_w, double slide_h,
                  const std::vector<SlideRect> &occupied);

// Positions that keep the photo's arrangement, scaled into the area inside the margins, no two
// formulas within GAP of each other; entry i for box i. Throws when sizes has fewer entries
// than boxes.
std::vector<Spot> from_photo(const std::vector<NormBox> &boxes, double photo_aspect,
                             const std::vector<Size> &sizes, double slide_w, double slide_h);

// Font size that makes the formulas about as tall as their mapped regions: a whole number in
// lo ... hi, or base_size unchanged when nothing can be measured.
double photo_font_size(const std::vector<NormBox> &boxes, double photo_aspect,
                       const std::vector<Size> &sizes, double base_size, double slide_w,
                       double slide_h, double lo = 14.0, double hi = 54.0);

// The part of the slide a photo's arrangement is scaled into among the shapes the slide shows:
// the area inside the margins when nothing stands in it, else the clear part of that area
// (GAP off every shape) that holds the formulas' union at the largest scale; the area inside
// the margins when no part of it is clear.
SlideRect photo_area(const std::vector<NormBox> &boxes, double photo_aspect, double slide_w,
                     double slide_h, const std::vector<SlideRect> &occupied);

// Where a photo's formulas go among the slide's shapes and the font size they take there, from
// sizes measured at base_size: the clear part of the slide (photo_area), else the area inside
// the margins, whichever first holds the arrangement with its formulas apart at a size from
// lo up; at the size that photo_font_size gives there, or the largest smaller one that fits.
struct PhotoPlan {
  SlideRect area;
  double size = 0;
};
PhotoPlan photo_plan(const std::vector<NormBox> &boxes, double photo_aspect,
                     const std::vector<Size> &sizes, double base_size, double slide_w,
                     double slide_h, const std::vector<SlideRect> &occupied, double lo = 14.0,
                     double hi = 54.0);

// The arrangement in area (one of photo_plan): scaled as the regions' union fills it, or
// further apart, by as little as parts the formulas, the same across and down, or else as near
// that as the area allows; centred there and within it. Formulas whose regions begin at the
// same point stand one below the other. A batch no area holds apart is parted however much
// room it takes, from the slide's top-left corner.
std::vector<Spot> arrange(const std::vector<NormBox> &boxes, double photo_aspect,
                          const std::vector<Size> &sizes, const SlideRect &area, double slide_w,
                          double slide_h);
double photo_font_size(const std::vector<NormBox> &boxes, double photo_aspect,
                       const std::vector<Size> &sizes, double base_size, const SlideRect &area,
                       double lo = 14.0, double hi = 54.0);

} // namespace qbl::slotplan
