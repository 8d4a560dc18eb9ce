#pragma once
// Pictures of documents and slides drawn onto a Cairo surface, as the office programs draw
// them: the formats a document holds, each drawn at the pixels it covers of the output.
#include <cairo.h>

#include <string_view>

namespace qbl::gdi {

// Draws an encoded picture (PNG, JPEG, GIF, BMP, TIFF, or a WMF or EMF metafile through the
// record player) stretched onto the box; false, with nothing drawn, for any other file, one
// that cannot be read, or one declaring more pixels than a document picture has. What it
// allocates is sized by the output, never by the box or the file: a metafile is played onto the
// part of the box inside the clip alone, a raster read at no more pixels than the clip holds.
bool draw_picture(cairo_t *cr, std::string_view bytes, double x, double y, double w, double h);

} // namespace qbl::gdi
