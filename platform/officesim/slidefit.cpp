/*
 * Tries three placements in turn: keep the box, shift it left, or wrap at the slide's width.
 */
#include "platform/officesim/slidefit.h"

#include <algorithm>

namespace qbl::officesim::slidefit {

Across within_slide(double left, double width, double slide_width) {
  if (slide_width <= 0 || left < 0 || left > slide_width || left + width <= slide_width)
    return {left, width, false};
  // At 650, 100 wide on 720, it moves to 620.
  if (width <= slide_width)
    return {slide_width - width, width, false};
  return {0, slide_width, true};
}

} // namespace qbl::officesim::slidefit
