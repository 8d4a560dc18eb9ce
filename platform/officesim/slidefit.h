#pragma once
// Where a text box that grows to fit a line it does not wrap stands once its text has changed:
// within its slide. It grows to the right while the slide has room there, then moves left as
// far as it must; a line wider than the whole slide wraps at the slide's width.

namespace qbl::officesim::slidefit {

struct Across {
  double left = 0, width = 0;
  bool wraps = false; // the box now wraps its lines at width
};

// The box at left, as wide as its line (width, insets included), on a slide slide_width wide;
// all in points. A box whose left edge lies off the slide is left where it is.
Across within_slide(double left, double width, double slide_width);

} // namespace qbl::officesim::slidefit
