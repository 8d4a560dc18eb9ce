#pragma once
// The dark pixels of a PNG picture, for tests that check what a slide picture shows: where the
// ink is, its connected pieces, and how much two crops of it differ.
#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qbl::inktest {

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0; // x1, y1 past the end
  int pixels = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool empty() const { return pixels == 0; }
};

class Ink {
public:
  // Pixels darker than mid grey are ink; an unreadable file has none.
  static Ink read_png(const std::string &path) {
    Ink ink;
    cairo_surface_t *s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(s);
      ink.w = cairo_image_surface_get_width(s);
      ink.h = cairo_image_surface_get_height(s);
      const int stride = cairo_image_surface_get_stride(s);
      const unsigned char *data = cairo_image_surface_get_data(s);
      ink.dark.resize(static_cast<std::size_t>(ink.w) * ink.h);
      for (int y = 0; y < ink.h; ++y)
        for (int x = 0; x < ink.w; ++x) {
          const auto px = *reinterpret_cast<const std::uint32_t *>(data + y * stride + x * 4);
          const int grey = (((px >> 16) & 255) + ((px >> 8) & 255) + (px & 255)) / 3;
          ink.dark[static_cast<std::size_t>(y) * ink.w + x] = grey < 128;
        }
    }
    cairo_surface_destroy(s);
    return ink;
  }

  int w = 0, h = 0;
  std::vector<std::uint8_t> dark;

  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < w && y < h && dark[static_cast<std::size_t>(y) * w + x];
  }
  Box all() const { return {0, 0, w, h, 0}; }

  // The ink's bounding box inside region.
  Box bounds(const Box &region) const {
    Box b{std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), 0, 0, 0};
    for (int y = region.y0; y < region.y1; ++y)
      for (int x = region.x0; x < region.x1; ++x)
        if (at(x, y)) {
          b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
          b.x1 = std::max(b.x1, x + 1), b.y1 = std::max(b.y1, y + 1);
          ++b.pixels;
        }
    return b.pixels ? b : Box{};
  }

  // Bands of rows holding ink inside region, split where at least gap rows hold none: the
  // lines of a text.
  std::vector<Box> lines(const Box &region, int gap = 2) const {
    std::vector<Box> out;
    int start = -1, blank = 0;
    for (int y = region.y0; y <= region.y1; ++y) {
      bool any = false;
      for (int x = region.x0; y < region.y1 && x < region.x1 && !any; ++x)
        any = at(x, y);
      if (any) {
        if (start < 0)
          start = y;
        blank = 0;
      } else if (start >= 0 && (++blank >= gap || y == region.y1)) {
        Box b = bounds({region.x0, start, region.x1, y, 0});
        if (!b.empty())
          out.push_back(b);
        start = -1;
      }
    }
    return out;
  }

  // The 8-connected pieces of ink inside region, left to right.
  std::vector<Box> pieces(const Box &region) const {
    std::vector<Box> out;
    std::vector<std::uint8_t> seen(dark.size(), 0);
    for (int y = region.y0; y < region.y1; ++y)
      for (int x = region.x0; x < region.x1; ++x) {
        if (!at(x, y) || seen[static_cast<std::size_t>(y) * w + x])
          continue;
        Box b{x, y, x + 1, y + 1, 0};
        std::vector<std::pair<int, int>> stack{{x, y}};
        seen[static_cast<std::size_t>(y) * w + x] = 1;
        while (!stack.empty()) {
          auto [cx, cy] = stack.back();
          stack.pop_back();
          ++b.pixels;
          b.x0 = std::min(b.x0, cx), b.y0 = std::min(b.y0, cy);
          b.x1 = std::max(b.x1, cx + 1), b.y1 = std::max(b.y1, cy + 1);
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int nx = cx + dx, ny = cy + dy;
              if (nx < region.x0 || ny < region.y0 || nx >= region.x1 || ny >= region.y1 ||
                  !at(nx, ny) || seen[static_cast<std::size_t>(ny) * w + nx])
                continue;
              seen[static_cast<std::size_t>(ny) * w + nx] = 1;
              stack.push_back({nx, ny});
            }
        }
        out.push_back(b);
      }
    std::sort(out.begin(), out.end(), [](const Box &a, const Box &b) { return a.x0 < b.x0; });
    return out;
  }

  // How unlike two same-sized crops are: the share of their ink that only one of them has,
  // at the best of a few pixels' shift.
  double unlike(const Box &a, const Box &b, int shift = 3) const {
    double best = 1;
    for (int dy = -shift; dy <= shift; ++dy)
      for (int dx = -shift; dx <= shift; ++dx) {
        int both = 0, either = 0;
        for (int y = 0; y < a.height(); ++y)
          for (int x = 0; x < a.width(); ++x) {
            const bool p = at(a.x0 + x, a.y0 + y), q = at(b.x0 + x + dx, b.y0 + y + dy);
            both += p && q;
            either += p || q;
          }
        if (either)
          best = std::min(best, 1.0 - double(both) / either);
      }
    return best;
  }
};

} // namespace qbl::inktest
