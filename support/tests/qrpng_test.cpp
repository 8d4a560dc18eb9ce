// The PNG holds exactly the symbol's modules, with the quiet zone around them.
#include "support/qrpng.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

using namespace qbl;

namespace {

// A decoded image with one byte a pixel, stored row by row: pixel (x, y) is px[y * w + x].
struct Grey {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
};

Grey read_png(const std::string &bytes) {
  // libpng's simplified reader needs a zeroed struct with its version set before the begin call.
  // The format is chosen between begin and finish, and both the buffer size and the conversion to
  // grey follow from it.
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()));
  img.format = PNG_FORMAT_GRAY;
  Grey g{int(img.width), int(img.height), std::vector<unsigned char>(PNG_IMAGE_SIZE(img))};
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, g.px.data(), 0, nullptr));
  return g;
}

TEST(QrPng, ImageMatchesTheModulesOfEachPayload) {
  for (std::string text : {"http://192.168.1.20:52700/tablet?token=" + std::string(64, 'a'),
                           std::string("quorbel://usb?port=52700&v=2"), std::string("x")}) {
    auto m = qrpng::modules(text);
    auto g = read_png(qrpng::encode(text));
    int n = int(m.size());
    // An ASSERT, because the pixel index below relies on this size to stay inside px.
    ASSERT_EQ(g.w, (n + 2 * qrpng::QUIET_ZONE) * qrpng::MODULE_PIXELS);
    ASSERT_EQ(g.h, g.w);
    int errors = 0;
    for (int my = -qrpng::QUIET_ZONE; my < n + qrpng::QUIET_ZONE; ++my)
      for (int mx = -qrpng::QUIET_ZONE; mx < n + qrpng::QUIET_ZONE; ++mx) {
        // Samples the middle pixel of a module. Adding QUIET_ZONE turns the first coordinate,
        // -QUIET_ZONE, into image module 0.
        int py = (my + qrpng::QUIET_ZONE) * qrpng::MODULE_PIXELS + qrpng::MODULE_PIXELS / 2;
        int px = (mx + qrpng::QUIET_ZONE) * qrpng::MODULE_PIXELS + qrpng::MODULE_PIXELS / 2;
        // The range tests come before m[my][mx], so the quiet zone never indexes the symbol and is
        // expected to be light.
        bool dark = my >= 0 && mx >= 0 && my < n && mx < n && m[my][mx];
        errors += (g.px[py * g.w + px] < 128) != dark;
      }
    EXPECT_EQ(errors, 0) << text;
    // The finder pattern's corner is dark: the symbol starts right after the quiet zone.
    EXPECT_TRUE(m[0][0] && m[0][n - 1] && m[n - 1][0]);
  }
}

} // namespace
