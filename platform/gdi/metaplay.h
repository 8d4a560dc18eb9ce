#pragma once
// The record player behind PlayEnhMetaFile: EMF records, or 16-bit WMF records converted as
// SetWinMetaFileBits does, drawn with Cairo onto an image surface. Internal to the gdi module.
#include <cairo.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/gdi/gdi.h"

namespace qbl::gdi::detail {

// What an enhanced-metafile handle holds.
struct Picture {
  bool wmf = false;
  std::string bytes; // the EMF, or the WMF records (from the WMF header on)
  ENHMETAHEADER header;
};

// An EMF whose header record holds together, or nothing.
std::optional<Picture> load_emf(std::string_view data);
// WMF records with a sound WMF header, framed by the extents (0.01 mm) or a guess, or nothing.
std::optional<Picture> load_wmf(std::string_view records, const METAFILEPICT *pict);
// Plays the picture stretched onto the rectangle of the surface. Stops at the first record
// that does not hold together, and after a fixed amount of drawing work.
void play(const Picture &picture, cairo_surface_t *surface, const RECTL &dest);
// The CJK face the player also draws Chinese text with; null when the font is missing.
cairo_font_face_t *cjk_face();

} // namespace qbl::gdi::detail
