#pragma once
// Pieces of metafile that its tests and benchmark reach; not for other modules.
#include <string_view>
#include <utility>

#include "docmirror/metafile.h"
#include "platform/gdi/gdi.h"
#include "support/clock.h"

namespace qbl::metafile::detail {

using Size = std::pair<std::int64_t, std::int64_t>; // 0.01 mm; (0, 0) is unknown

Size _placeable_extent(std::string_view data);
std::pair<gdi::HENHMETAFILE, Size> _emf_handle_from_bytes(std::string_view data);
std::optional<Image> _render_once(std::string_view data, double scale = 3.0, int max_px = 2000);
std::int64_t _ink_count(const Image &img);
std::optional<Image> _autocrop(const Image &img, int margin = 6);
// render with the pauses between tries taken on the given clock.
std::optional<Image> render_on(clock::Clock &clock, std::string_view data, double scale, int max_px,
                               int tries);

} // namespace qbl::metafile::detail
