#pragma once
// Pictures reduced to the size they are drawn at, kept between paints: a window painted again
// and again (every frame of a capture) decodes each picture once, and parts with the same bytes
// share one decoding. Bounded in the bytes it keeps. Internal to the GDI stand-in.
#include <cairo.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qbl::gdi::detail {

using SharedSurface = std::shared_ptr<cairo_surface_t>;

// Takes ownership of a surface (null stays null).
SharedSurface share(cairo_surface_t *s);

// The picture of these bytes at w x h from the cache, else made by `make` (null when it cannot
// be drawn, which is kept as well) and kept. Callers asking for one that is being made wait for
// it. `digest` names the bytes when the caller has it already; empty, it is computed.
SharedSurface reduced_picture(std::string_view bytes, const std::string &digest, int w, int h,
                              const std::function<SharedSurface()> &make);

// The digest of a part's bytes, remembered while the part lives, so a part drawn in every frame
// is not read through again.
std::string part_digest(const std::shared_ptr<const std::string> &part);

// What the cache keeps now, in bytes of pixels, and its bound.
std::size_t reduced_bytes();
inline constexpr std::size_t REDUCED_BUDGET = 64u << 20;
// Empties the cache (the GDI stand-in's reset).
void forget_reduced();

} // namespace qbl::gdi::detail
