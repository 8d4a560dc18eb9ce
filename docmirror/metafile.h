#pragma once
// WMF and EMF pictures of a document: recognised by name or content, and drawn through GDI
// into a white bitmap cropped to its ink.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qbl::metafile {

// An RGB image, 8 bits a channel, rows top to bottom without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// True for a part name ending in .wmf or .emf, a placeable WMF or an EMF by content.
bool looks_like_metafile(std::string_view name, std::string_view data);
// The picture at its physical size (96 px per inch times scale, at most max_px a side),
// cropped to its ink; nothing when every try came out blank or failed.
std::optional<Image> render(std::string_view data, double scale = 3.0, int max_px = 2000,
                            int tries = 4);

} // namespace qbl::metafile
