#pragma once
// Pieces of drawrender that its tests and benchmark reach; not for other modules.
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "docmirror/drawrender.h"

namespace qbl::drawrender::detail {

inline constexpr double EMU = 12700.0;

double _pt(const std::optional<std::string> &v, double default_ = 0.0);
bool _visible(const json::Json &spec);
std::optional<json::Json> _parse_drawingml(const xmlNode *node);
std::optional<json::Json> _parse_vml(const xmlNode *node);
std::optional<std::string> _color(const xmlNode *node);
std::tuple<std::string, double, bool> _text_of(const xmlNode *wsp);
std::map<std::string, std::string> _style_dict(const std::optional<std::string> &style);
std::optional<std::string> _vml_color(const std::optional<std::string> &val,
                                      const std::optional<std::string> &default_ = "#000000");

// Font files tried in order for text; the default list when not set.
std::vector<std::string> default_font_candidates();
// The canvas before the final resize, drawn with the given font candidates.
Image render_canvas(const json::Json &spec, double dpi_scale,
                    const std::vector<std::string> &fonts);
// The finishing step of render: canvas size to the output size (2 px per point, capped).
Image render_with_fonts(const json::Json &spec, double dpi_scale,
                        const std::vector<std::string> &fonts);
// PNG bytes of an RGBA image at the highest compression.
std::string encode_png(const Image &img);

} // namespace qbl::drawrender::detail
