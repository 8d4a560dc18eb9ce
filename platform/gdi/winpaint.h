#pragma once
// Drawing of what a window paints for PrintWindow. Internal to the gdi module.
#include <cairo.h>

#include "platform/gdi/control.h"

#include <string>
#include <string_view>

namespace qbl::gdi::detail {

// Draws the paint onto the surface, clipped to it.
void paint_window(cairo_surface_t *surface, const control::WindowPaint &paint);
// draw_picture through the kept reduced pictures; digest names the bytes (empty: computed).
bool draw_part(cairo_t *cr, std::string_view bytes, const std::string &digest, double x, double y,
               double w, double h);

} // namespace qbl::gdi::detail
