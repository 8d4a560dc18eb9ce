#pragma once
// Shape drawings of a writer document (DrawingML and VML groups) as a small draw list in
// points, and that draw list rendered as a PNG at 2 pixels per point.
#include <libxml/tree.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace qbl::drawrender {

// The draw list of a w:drawing, w:pict or w:object: {"w", "h", "items"}; nullopt when the node
// holds no shapes, nothing in it would show, or reading failed. Never throws.
std::optional<json::Json> parse(const xmlNode *node);

// An RGBA image, 8 bits a channel, straight alpha, rows top to bottom without padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The draw list drawn at dpi_scale canvas pixels per point, returned at 2 pixels per point.
Image render(const json::Json &spec, double dpi_scale = 4.0);
// PNG bytes of a draw list given as UTF-8 JSON text. Throws on any failure.
std::string render_png(std::string_view spec_json);

} // namespace qbl::drawrender
