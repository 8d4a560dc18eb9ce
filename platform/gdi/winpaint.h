#pragma once
// Drawing of what a window paints for PrintWindow. Internal to the gdi module.
#include <cairo.h>

#include "platform/gdi/control.h"

namespace qbl::gdi::detail {

// Draws the paint onto the surface, clipped to it.
void paint_window(cairo_surface_t *surface, const control::WindowPaint &paint);

} // namespace qbl::gdi::detail
