#pragma once
// Pictures of documents and slides drawn onto a Cairo surface, as the office programs draw
// them: the formats a document holds, each read at the size of its box.
#include <cairo.h>

#include <string_view>

namespace qbl::gdi {

// Draws an encoded picture (PNG, JPEG, GIF, BMP, TIFF, or a WMF or EMF metafile through the
// record player) stretched onto the box; false, with nothing drawn, for any other file, one
// that cannot be read, or one declaring more pixels than a document picture has.
bool draw_picture(cairo_t *cr, std::string_view bytes, double x, double y, double w, double h);

} // namespace qbl::gdi
