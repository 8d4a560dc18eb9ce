#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "docmirror/metafile.h"
#include "docmirror/metafile_detail.h"
#include "docmirror/tests/metafile_build.h"
#include "foundation/logsetup.h"
#include "platform/gdi/control.h"

namespace mf = qbl::metafile;
namespace md = qbl::metafile::detail;
namespace ctl = qbl::gdi::control;
using metafile_build::Emf;
using metafile_build::Wmf;

namespace {

std::string fixture(const std::string &name) {
  std::ifstream in(std::string(QBL_SOURCE_DIR) + "/docmirror/tests/fixtures/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Metafile : public ::testing::Test {
protected:
  void SetUp() override {
    ctl::reset();
    qbl::logsetup::get("qbl.metafile").set_level(qbl::logsetup::Level::DEBUG);
    handler = qbl::logsetup::add_handler([this](const qbl::logsetup::Record &r) {
      if (r.logger != "qbl.metafile" || r.level != qbl::logsetup::Level::DEBUG)
        return;
      logs.push_back(r.message);
      failures.push_back(r.failure);
    });
  }
  void TearDown() override {
    qbl::logsetup::remove_handler(handler);
    EXPECT_EQ(ctl::live_objects(), 0u) << "GDI objects left behind";
    ctl::reset();
  }
  std::optional<mf::Image> render(const std::string &data, double scale = 3.0, int max_px = 2000,
                                  int tries = 4) {
    return md::render_on(clock, data, scale, max_px, tries);
  }
  int count(std::string_view call) const {
    int n = 0;
    for (const auto &c : ctl::calls())
      n += c == call;
    return n;
  }
  std::vector<std::string> logs, failures;
  int handler = 0;
  qbl::clock::FakeClock clock;
};

// A picture whose window is filled black from edge to edge, so the crop keeps its whole size.
std::string black_wmf(std::int16_t l, std::int16_t t, std::int16_t r, std::int16_t b,
                      std::uint16_t inch) {
  return Wmf()
      .window(100, 100)
      .brush(0)
      .select(0)
      .rect(-10, -10, 110, 110)
      .placeable(l, t, r, b, inch);
}
std::string black_emf(std::int32_t w, std::int32_t h) {
  return Emf(w, h).brush(1, 0).select(1).rect(-100000, -100000, 100000, 100000).bytes();
}

TEST(MetafileSniff, ByNameOrContent) {
  const std::string key("\xD7\xCD\xC6\x9A", 4);
  std::string emf44(44, '\0'), emf45(45, '\0');
  emf44.replace(40, 4, " EMF"), emf45.replace(40, 4, " EMF");
  const std::string wmf16("\x01\x00\x09\x00\x00\x03", 6);
  struct Case {
    std::string name, data;
    bool want;
  };
  const std::vector<Case> cases = {
      {"word/media/image1.WMF", "", true},
      {"a.emf", "png", true},
      {"a.wmf.png", "", false},
      {"", key, true},
      {"", key.substr(0, 3), false},
      {"", emf44, false},
      {"x.png", emf45, true},
      {"image.bin", wmf16, false},
      {"image.wmf", wmf16, true},
      {"", "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(mf::looks_like_metafile(c.name, c.data), c.want) << c.name << " / " << c.data.size();
}

TEST(MetafileSize, PlaceableExtentInHundredthsOfAMillimetre) {
  struct Case {
    std::int16_t l, t, r, b;
    std::uint16_t inch;
    md::Size want;
  };
  const std::vector<Case> cases = {
      {0, 0, 1440, 720, 1440, {2540, 1270}},  {0, 0, 1440, 720, 0, {2540, 1270}},
      {100, 0, -200, 720, 1440, {529, 1270}}, {0, 0, 1, 3, 5080, {0, 2}},
      {720, 1440, 0, 0, 1440, {1270, 2540}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(md::_placeable_extent(Wmf().placeable(c.l, c.t, c.r, c.b, c.inch)), c.want);
  EXPECT_EQ(md::_placeable_extent(std::string("\xD7\xCD\xC6\x9A", 4) + std::string(11, '\1')),
            (md::Size{0, 0}));
}

TEST_F(Metafile, HandleFromBytesKeepsThePlaceableSizeAndRetriesWithZeroExtents) {
  const std::string wmf = black_wmf(0, 0, 1440, 720, 1440);
  auto [h, size] = md::_emf_handle_from_bytes(wmf);
  ASSERT_TRUE(h);
  EXPECT_EQ(size, (md::Size{2540, 1270}));
  qbl::gdi::ENHMETAHEADER header;
  ASSERT_EQ(qbl::gdi::GetEnhMetaFileHeader(h, 88, &header), 88u);
  EXPECT_EQ(header.rclFrame.right, 2540); // the extents went to GDI
  qbl::gdi::DeleteEnhMetaFile(h);

  ctl::reset();
  ctl::inject({.call = "SetWinMetaFileBits", .times = 1});
  auto [h2, size2] = md::_emf_handle_from_bytes(wmf);
  ASSERT_TRUE(h2);
  EXPECT_EQ(size2, (md::Size{2540, 1270}));
  EXPECT_EQ(count("SetWinMetaFileBits"), 2);
  qbl::gdi::DeleteEnhMetaFile(h2);

  // 22 bytes with the key are all records; both tries fail and the size stays unknown.
  ctl::reset();
  auto [h3, size3] = md::_emf_handle_from_bytes(wmf.substr(0, 22));
  EXPECT_FALSE(h3);
  EXPECT_EQ(size3, (md::Size{0, 0}));
  EXPECT_EQ(count("SetWinMetaFileBits"), 2);

  // EMF data never carry a size from here.
  auto [h4, size4] = md::_emf_handle_from_bytes(black_emf(2540, 1270));
  ASSERT_TRUE(h4);
  EXPECT_EQ(size4, (md::Size{0, 0}));
  qbl::gdi::DeleteEnhMetaFile(h4);
}

TEST_F(Metafile, BitmapSizeFollowsThePictureSize) {
  struct Case {
    std::string name, data;
    double scale;
    int w, h;
  };
  const std::vector<Case> cases = {
      {"placeable", black_wmf(0, 0, 1440, 720, 1440), 3.0, 288, 144},
      {"emf frame", black_emf(2540, 1270), 3.0, 288, 144},
      {"no size", Wmf().brush(0).select(0).rect(-10, -10, 30000, 30000).records(), 3.0, 1800, 600},
      {"no size, scale 1", Wmf().brush(0).select(0).rect(-10, -10, 30000, 30000).records(), 1.0,
       600, 200},
      {"tiny placeable", black_wmf(0, 0, 8, 8, 2540), 3.0, 1800, 600},
      {"capped", black_emf(74800, 30500), 3.0, 2000, 815},
      {"long and thin", black_emf(100000, 100), 3.0, 1999, 1},
  };
  for (const auto &c : cases) {
    auto img = render(c.data, c.scale);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->width, c.w) << c.name;
    EXPECT_EQ(img->height, c.h) << c.name;
  }
}

TEST_F(Metafile, PlaceableSizeSkipsTheEmfHeaderUnlessItIsTooSmall) {
  ASSERT_TRUE(render(black_wmf(0, 0, 1440, 720, 1440)));
  EXPECT_EQ(count("GetEnhMetaFileHeader"), 0);
  ASSERT_TRUE(render(black_wmf(0, 0, 8, 8, 2540)));
  EXPECT_EQ(count("GetEnhMetaFileHeader"), 1);
}

TEST_F(Metafile, InkIsCroppedWithAMargin) {
  // A 10 x 10 unit black square at (40, 40) of a 100 x 100 window on 288 x 288 pixels.
  const std::string wmf = Wmf()
                              .window(100, 100)
                              .brush(0)
                              .select(0)
                              .rect(40, 40, 50, 50)
                              .placeable(0, 0, 1440, 1440, 1440);
  auto img = render(wmf);
  ASSERT_TRUE(img);
  EXPECT_NEAR(img->width, 28.8 + 12, 3); // the square, its pen and the margin
  EXPECT_NEAR(img->height, 28.8 + 12, 3);
  EXPECT_EQ(img->rgb[0], 255); // the margin is white
  const size_t mid = (static_cast<size_t>(img->height / 2) * img->width + img->width / 2) * 3;
  EXPECT_EQ(img->rgb[mid], 0);
}

TEST_F(Metafile, BlankResultsAreRetriedWithGrowingPausesThenGiveNothing) {
  const std::string white = Wmf().window(10, 10).record(0x0000, {}).placeable(0, 0, 100, 100, 1440);
  EXPECT_FALSE(render(white));
  EXPECT_EQ(count("PlayEnhMetaFile"), 4);
  EXPECT_NEAR(clock.slept(), 0.12, 1e-9);
  EXPECT_TRUE(logs.empty());

  // Grey 242 is content for the crop but no ink.
  const std::string light = Wmf()
                                .window(100, 100)
                                .brush(0xF2F2F2)
                                .select(0)
                                .pen(5)
                                .select(1)
                                .rect(40, 40, 50, 50)
                                .placeable(0, 0, 1440, 1440, 1440);
  EXPECT_FALSE(render(light, 3.0, 2000, 0)); // tries below 1 count as one, without a pause
  EXPECT_EQ(count("PlayEnhMetaFile"), 5);
  EXPECT_NEAR(clock.slept(), 0.12, 1e-9);
}

TEST_F(Metafile, PlaysThatDrawNothingAreRetried) {
  ctl::blank_plays(2);
  auto img = render(black_emf(2540, 1270));
  ASSERT_TRUE(img);
  EXPECT_EQ(count("PlayEnhMetaFile"), 3);
  EXPECT_NEAR(clock.slept(), 0.06, 1e-9);
}

TEST_F(Metafile, BytesGdiRefusesEndEveryTryQuietly) {
  EXPECT_FALSE(render("this is no metafile at all, whatever the name says"));
  EXPECT_EQ(count("SetWinMetaFileBits"), 8);
  EXPECT_EQ(count("GetDC"), 0);
  EXPECT_NEAR(clock.slept(), 0.12, 1e-9);
  EXPECT_TRUE(logs.empty());
}

TEST_F(Metafile, EveryFailedStepIsLoggedAndCleanedUp) {
  for (const char *step : {"GetDC", "CreateCompatibleDC", "CreateCompatibleBitmap", "SelectObject",
                           "FillSolidRect", "GetObject", "GetBitmapBits"}) {
    ctl::reset();
    logs.clear(), failures.clear();
    ctl::inject({.call = step, .times = -1});
    EXPECT_FALSE(render(black_emf(2540, 1270))) << step;
    EXPECT_EQ(logs, std::vector<std::string>(4, "图元文件渲染这一次失败")) << step;
    EXPECT_NE(failures.at(0).find("Error"), std::string::npos) << step; // the error goes along
    EXPECT_EQ(ctl::live_objects(), 0u) << step;
  }
  // A failure on the first try only: the second try gives the picture.
  ctl::reset();
  logs.clear();
  ctl::inject({.call = "FillSolidRect", .times = 1});
  EXPECT_TRUE(render(black_emf(2540, 1270)));
  EXPECT_EQ(logs.size(), 1u);
}

TEST_F(Metafile, CleanUpRunsInReverseOrderOfCreation) {
  ASSERT_TRUE(render(black_emf(2540, 1270)));
  EXPECT_EQ(ctl::calls(),
            (std::vector<std::string>{
                "SetEnhMetaFileBits", "GetEnhMetaFileHeader", "GetDC", "CreateCompatibleDC",
                "CreateCompatibleBitmap", "SelectObject", "FillSolidRect", "PlayEnhMetaFile",
                "GdiFlush", "SelectObject", "GetObject", "GetBitmapBits", "DeleteObject",
                "DeleteDC", "ReleaseDC", "DeleteEnhMetaFile"}));
  // A failure after the bitmap was selected restores the selection first.
  ctl::reset();
  ctl::inject({.call = "FillSolidRect", .times = -1});
  EXPECT_FALSE(render(black_emf(2540, 1270), 3.0, 2000, 1));
  auto calls = ctl::calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 6, calls.end()),
            (std::vector<std::string>{"FillSolidRect", "SelectObject", "DeleteObject", "DeleteDC",
                                      "ReleaseDC", "DeleteEnhMetaFile"}));
}

TEST_F(Metafile, FailedCleanUpStepsAreLoggedAndTheRestStillRuns) {
  // Restoring the selection fails, so the bitmap can only go once its DC is gone.
  ctl::inject({.call = "SelectObject", .skip = 1, .times = -1});
  ctl::inject({.call = "ReleaseDC",
               .times = 1,
               .raise = std::make_exception_ptr(qbl::errors::OsError(5, "io"))});
  ctl::inject({.call = "DeleteEnhMetaFile", .times = 1});
  EXPECT_FALSE(render(black_emf(2540, 1270), 3.0, 2000, 1));
  EXPECT_EQ(logs, (std::vector<std::string>{"图元文件渲染这一次失败", "还原位图选择失败",
                                            "ReleaseDC 失败", "DeleteEnhMetaFile 失败"}));
  // The handle the failed delete left behind is given back here, so teardown sees none.
  ctl::reset();
}

TEST_F(Metafile, OtherErrorsReachTheCallerAfterCleanUp) {
  ctl::inject(
      {.call = "PlayEnhMetaFile", .raise = std::make_exception_ptr(std::overflow_error("boom"))});
  EXPECT_THROW(render(black_emf(2540, 1270)), std::overflow_error);
  EXPECT_EQ(ctl::live_objects(), 0u);
}

TEST_F(Metafile, DisplayWithoutFourBytesAPixelFailsEveryTry) {
  ctl::set_display_bits(24);
  EXPECT_FALSE(render(black_emf(2540, 1270)));
  EXPECT_EQ(logs, std::vector<std::string>(4, "图元文件渲染这一次失败"));
}

// --- what the player draws ---

struct Ink {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  int n = 0;
};
template <class Pred> Ink ink_where(const mf::Image &img, Pred pred) {
  Ink b;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      const uint8_t *p = &img.rgb[(static_cast<size_t>(y) * img.width + x) * 3];
      if (!pred(p[0], p[1], p[2]))
        continue;
      b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x), b.y0 = std::min(b.y0, y),
      b.y1 = std::max(b.y1, y);
      ++b.n;
    }
  return b;
}
bool dark(int r, int g, int b) { return r < 100 && g < 100 && b < 100; }
bool red(int r, int g, int b) { return r > 200 && g < 80 && b < 80; }
bool blue(int r, int g, int b) { return b > 200 && r < 80 && g < 80; }

// The LibreOffice drawing: 800 x 300 units, a line across at 150, a blue frame at (40, 30)
// to (240, 120), a red ellipse around (640, 230) and the text x+1 from (300, 110) up.
void check_drawing(const mf::Image &img) {
  const Ink all = ink_where(img, [](int r, int g, int b) { return r < 240 || g < 240 || b < 240; });
  const double ux = (all.x1 - all.x0) / (780.0 - 17.0); // pixels per drawing unit
  auto X = [&](double u) { return all.x0 + (u - 17.0) * ux; };
  auto Y = [&](double u) { return all.y0 + (u - 27.0) * ux; };
  EXPECT_NEAR(all.y1 - all.y0, (275 - 27) * ux, 6 * ux + 3);
  const Ink r = ink_where(img, red), b = ink_where(img, blue);
  ASSERT_GT(r.n, 100);
  ASSERT_GT(b.n, 100);
  EXPECT_NEAR((r.x0 + r.x1) / 2.0, X(640), 4 * ux + 2);
  EXPECT_NEAR((r.y0 + r.y1) / 2.0, Y(230), 4 * ux + 2);
  EXPECT_NEAR(b.x0, X(37), 4 * ux + 2);
  EXPECT_NEAR(b.y1, Y(123), 4 * ux + 2);
  // The long line and the text are black.
  int long_rows = 0;
  for (int y = 0; y < img.height; ++y) {
    int run = 0;
    for (int x = 0; x < img.width; ++x)
      run += dark(img.rgb[(y * img.width + x) * 3], img.rgb[(y * img.width + x) * 3 + 1],
                  img.rgb[(y * img.width + x) * 3 + 2]);
    if (run > 0.9 * (all.x1 - all.x0)) {
      EXPECT_NEAR(y, Y(150), 4 * ux + 2);
      ++long_rows;
    }
  }
  EXPECT_GT(long_rows, 0);
  int text_ink = 0;
  for (int y = static_cast<int>(Y(55)); y < Y(110); ++y)
    for (int x = static_cast<int>(X(300)); x < X(450); ++x)
      text_ink += dark(img.rgb[(y * img.width + x) * 3], img.rgb[(y * img.width + x) * 3 + 1],
                       img.rgb[(y * img.width + x) * 3 + 2]);
  EXPECT_GT(text_ink, 50);
}

TEST_F(Metafile, LibreOfficeDrawingRendersItsLayoutFromWmfAndEmf) {
  for (const char *name : {"drawing.wmf", "drawing.emf"}) {
    const std::string data = fixture(name);
    ASSERT_FALSE(data.empty()) << name;
    EXPECT_TRUE(mf::looks_like_metafile("", data)) << name;
    auto img = render(data);
    ASSERT_TRUE(img) << name;
    SCOPED_TRACE(name);
    check_drawing(*img);
  }
}

TEST_F(Metafile, FormulaPictureRendersFractionTextAndChinese) {
  // 400 x 200 units: a+b over a fraction bar at 100, a root sign and x below, =α² to the right
  // and 公式 under it.
  for (const char *name : {"formula.wmf", "formula.emf"}) {
    SCOPED_TRACE(name);
    auto img = render(fixture(name));
    ASSERT_TRUE(img);
    const Ink all = ink_where(*img, [](int r, int g, int b) { return dark(r, g, b); });
    ASSERT_GT(all.n, 500);
    const double u = img->width / 400.0; // the crop keeps most of the width
    // The fraction bar: one long dark row in the upper half.
    bool bar = false;
    for (int y = all.y0; y < (all.y0 + all.y1) / 2 + 10 * u; ++y) {
      int run = 0;
      for (int x = 0; x < img->width; ++x)
        run += dark(img->rgb[(y * img->width + x) * 3], img->rgb[(y * img->width + x) * 3 + 1],
                    img->rgb[(y * img->width + x) * 3 + 2]);
      bar = bar || run > 150 * u;
    }
    EXPECT_TRUE(bar);
    // Ink above the bar on the left (a+b), right of the bar (=α²) and low on the right (公式).
    auto region = [&](double fx0, double fy0, double fx1, double fy1) {
      int n = 0;
      for (int y = static_cast<int>(fy0 * img->height); y < fy1 * img->height; ++y)
        for (int x = static_cast<int>(fx0 * img->width); x < fx1 * img->width; ++x)
          n += dark(img->rgb[(y * img->width + x) * 3], img->rgb[(y * img->width + x) * 3 + 1],
                    img->rgb[(y * img->width + x) * 3 + 2]);
      return n;
    };
    EXPECT_GT(region(0.0, 0.0, 0.5, 0.4), 100);
    EXPECT_GT(region(0.55, 0.3, 1.0, 0.7), 100);
    EXPECT_GT(region(0.55, 0.75, 1.0, 1.0), 100);
    EXPECT_EQ(region(0.55, 0.0, 1.0, 0.15), 0);
  }
}

TEST_F(Metafile, LibreOfficeBitmapPictureKeepsItsPixelsInPlace) {
  // An 8 x 4 picture, red on the left half and blue on the right, stretched over the frame
  // LibreOffice wrote (37.79 x 17.79 mm), pixel by pixel as GDI's default stretch mode does.
  for (const char *name : {"bitmap.wmf", "bitmap.emf"}) {
    SCOPED_TRACE(name);
    auto img = render(fixture(name));
    ASSERT_TRUE(img);
    EXPECT_NEAR(img->width, 3779.0 / 1779.0 * img->height, 4);
    const Ink r = ink_where(*img, red), b = ink_where(*img, blue);
    ASSERT_GT(r.n, 1000);
    ASSERT_GT(b.n, 1000);
    EXPECT_NEAR(r.x1 - r.x0, b.x1 - b.x0, 3);
    EXPECT_EQ(r.x1 + 1, b.x0); // a sharp edge between the halves
    EXPECT_NEAR(r.n + b.n, img->width * img->height, img->width * 2 + img->height * 2);
  }
}

TEST_F(Metafile, EmfTransformsPathsTextAndBitmaps) {
  // Frame 100 x 50 mm = 1000 x 500 reference pixels, drawn at scale 1 onto 378 x 189.
  std::string dib;
  metafile_build::put32(dib, 40), metafile_build::put32(dib, 2), metafile_build::put32(dib, 2);
  metafile_build::put16(dib, 1), metafile_build::put16(dib, 32);
  for (int i = 0; i < 6; ++i)
    metafile_build::put32(dib, 0);
  const std::string header = dib;
  for (int i = 0; i < 4; ++i)
    metafile_build::put32(dib, 0x0000FF00); // green, blue first
  Emf e(10000, 5000);
  // Bitmap into the right quarter: StretchDIBits with the BITMAPINFO and bits after 80 bytes.
  e.record(81, {0, 0, 0, 0, 750, 0, 0, 0, 2, 2, 80, 40, 120, 16, 0, 0x00CC0020, 250, 250}, dib);
  // Map mode LOMETRIC: y grows upwards, 0.1 mm a unit; window origin at the top-left.
  e.record(17, {2}).record(10, {0, static_cast<std::uint32_t>(-0)});
  e.brush(1, 0x0000FF).select(1); // red
  e.record(59, {})
      .record(27, {100, static_cast<std::uint32_t>(-100)})
      .record(5, {0, 0, 0, 0, 3, 200, static_cast<std::uint32_t>(-100), 200,
                  static_cast<std::uint32_t>(-300), 100, static_cast<std::uint32_t>(-300)})
      .record(61, {})
      .record(60, {})
      .record(62, {0, 0, 0, 0});
  // World transform: shift 400 units right, then a black 16-bit polygon.
  e.record(35, {0x3f800000, 0, 0, 0x3f800000, 0x43c80000, 0});
  e.brush(2, 0).select(2);
  std::string pts;
  for (int v : {0, -100, 100, -100, 100, -200, 0, -200})
    metafile_build::put16(pts, static_cast<std::uint16_t>(v));
  e.record(86, {0, 0, 0, 0, 4}, pts);
  auto img = render(e.bytes(), 1.0, 2000, 1);
  ASSERT_TRUE(img);
  const Ink r = ink_where(*img, red),
            g = ink_where(*img, [](int r, int g, int b) { return g > 200 && r < 80 && b < 80; });
  const Ink k = ink_where(*img, [](int r, int g, int b) { return dark(r, g, b); });
  ASSERT_GT(r.n, 50);
  ASSERT_GT(g.n, 50);
  ASSERT_GT(k.n, 50);
  // Red curve region lies left of the black square, the green bitmap right of both.
  EXPECT_LT(r.x1, k.x0 + 2);
  EXPECT_LT(k.x1, g.x0);
  EXPECT_NEAR(g.x1 - g.x0, (g.y1 - g.y0), 3); // 250 x 250 reference pixels
}

TEST_F(Metafile, ABitmapWithoutAreaLosesNothingThatFollows) {
  // A green 2 x 2 DIB stretched onto no width, and onto a far place whose two corners both
  // land on the coordinate limit; the black square drawn after them must still be there.
  std::string dib;
  metafile_build::put32(dib, 40), metafile_build::put32(dib, 2), metafile_build::put32(dib, 2);
  metafile_build::put16(dib, 1), metafile_build::put16(dib, 32);
  for (int i = 0; i < 6; ++i)
    metafile_build::put32(dib, 0);
  for (int i = 0; i < 4; ++i)
    metafile_build::put32(dib, 0x0000FF00);
  const auto far = static_cast<std::uint32_t>(-1828716654);
  Emf e(10000, 5000);
  e.record(81, {0, 0, 0, 0, 100, 0, 0, 0, 2, 2, 80, 40, 120, 16, 0, 0x00CC0020, 0, 250}, dib);
  e.record(81, {0, 0, 0, 0, far, 0, 0, 0, 2, 2, 80, 40, 120, 16, 0, 0x00CC0020, 3999, 250}, dib);
  e.brush(1, 0).select(1);
  std::string pts;
  for (int v : {100, 100, 300, 100, 300, 300, 100, 300})
    metafile_build::put16(pts, static_cast<std::uint16_t>(v));
  e.record(86, {0, 0, 0, 0, 4}, pts);
  auto img = render(e.bytes(), 1.0, 2000, 1);
  ASSERT_TRUE(img);
  EXPECT_GT(ink_where(*img, [](int r, int g, int b) { return dark(r, g, b); }).n, 50);
}

TEST_F(Metafile, BitmapRecordsAndPatternBlits) {
  // A 1 x 1 blue DIB stretched over the left half, a red pattern blit over the right half.
  std::string dib;
  metafile_build::put32(dib, 40), metafile_build::put32(dib, 1), metafile_build::put32(dib, 1);
  metafile_build::put16(dib, 1), metafile_build::put16(dib, 24);
  for (int i = 0; i < 6; ++i)
    metafile_build::put32(dib, 0);
  dib += std::string("\xff\x00\x00\x00", 4); // blue, green, red and the row's padding
  Wmf w;
  w.window(100, 50).record(0x0F43, {0x0020, 0x00CC, 0, 1, 1, 0, 0, 50, 50, 0, 0}, dib);
  w.brush(0x0000FF).select(0).record(0x061D, {0x0021, 0x00F0, 50, 50, 0, 50});
  auto img = render(w.placeable(0, 0, 1440, 720, 1440), 1.0, 2000, 1);
  ASSERT_TRUE(img);
  const Ink b = ink_where(*img, blue), r = ink_where(*img, red);
  ASSERT_GT(b.n, 100);
  ASSERT_GT(r.n, 100);
  EXPECT_LT(b.x1, r.x0 + 1);
  EXPECT_NEAR(b.x1 - b.x0, r.x1 - r.x0, 3);

  // The EMF BitBlt without a bitmap fills with the brush; with one it copies the bitmap
  // (the frame is 254 x 127 reference pixels).
  Emf e(2540, 1270);
  e.brush(1, 0x00FF00).select(1);
  e.record(76, {0, 0, 0,          0, 0, 0, 120, 127, 0x00F00021, 0, 0, 0x3f800000,
                0, 0, 0x3f800000, 0, 0, 0, 0,   0,   0,          0, 0});
  e.record(76, {0, 0, 0,          0, 127, 0, 120, 127, 0x00CC0020, 0,   0, 0x3f800000,
                0, 0, 0x3f800000, 0, 0,   0, 0,   100, 40,         140, 4},
           dib);
  auto img2 = render(e.bytes(), 1.0, 2000, 1);
  ASSERT_TRUE(img2);
  const Ink g2 = ink_where(*img2, [](int r, int g, int b) { return g > 200 && r < 80 && b < 80; });
  const Ink b2 = ink_where(*img2, blue);
  ASSERT_GT(g2.n, 100);
  ASSERT_GT(b2.n, 100);
  EXPECT_LT(g2.x1, b2.x0 + 1);
}

TEST_F(Metafile, WmfShapeRecordsFollowTheirParameterOrder) {
  // Window 100 x 50 on 960 x 480 pixels: 9.6 pixels a unit. Each record fills one box.
  struct Case {
    std::string name;
    std::uint16_t fn;
    std::vector<std::uint16_t> params;
  };
  const std::vector<Case> cases = {
      // height, width of the corners, then bottom, right, top, left
      {"RoundRect", 0x061C, {5, 5, 40, 60, 20, 30}},
      // rop, height, width, y, x
      {"PatBlt", 0x061D, {0x0021, 0x00F0, 20, 30, 20, 30}},
      // rop, source height, width, y, x, reserved, then height, width, y, x
      {"DIBStretchBlt", 0x0B41, {0x0021, 0x00F0, 1, 1, 0, 0, 0, 20, 30, 20, 30}},
      // rop, source y, x, reserved, then height, width, y, x
      {"DIBBitBlt", 0x0940, {0x0021, 0x00F0, 0, 0, 0, 20, 30, 20, 30}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Wmf w;
    w.window(100, 50).brush(0).select(0).pen(5).select(1);
    std::string params;
    for (auto p : c.params)
      metafile_build::put16(params, p);
    w.record(c.fn, {}, params);
    auto img = render(w.placeable(0, 0, 1440, 720, 1440), 10.0, 2000, 1);
    ASSERT_TRUE(img);
    // Cropped to the box with the 6 pixel margin: 30 x 20 units.
    EXPECT_NEAR(img->width, 30 * 9.6 + 12, 3);
    EXPECT_NEAR(img->height, 20 * 9.6 + 12, 3);
  }
}

TEST_F(Metafile, SymbolFontTextIsReadAsGreek) {
  // "p" at the baseline: Latin p reaches below it, Symbol's p is π and does not.
  auto ink_bottom = [&](const std::string &face, std::uint8_t charset) {
    std::string font;
    for (int v : {-60, 0, 0, 0, 400})
      metafile_build::put16(font, static_cast<std::uint16_t>(v));
    font += '\0', font += '\0', font += '\0', font += static_cast<char>(charset);
    font += std::string(4, '\0') + face;
    font.resize(18 + 32, '\0');
    Wmf w;
    w.window(100, 100).record(0x02FB, {}, font).select(0).record(0x012E, {24});
    w.record(0x0521, {1, 'p', 70, 20}); // count, the text padded to a word, y, x
    auto img = render(w.placeable(0, 0, 1440, 1440, 1440), 3.0, 2000, 1);
    EXPECT_TRUE(img);
    if (!img)
      return -1.0;
    const Ink k = ink_where(*img, [](int r, int g, int b) { return dark(r, g, b); });
    return static_cast<double>(k.y1 - k.y0) / (k.x1 - k.x0); // height over width of the glyph
  };
  const double latin = ink_bottom("Arial", 0), greek = ink_bottom("Symbol", 2);
  EXPECT_GT(latin, 1.2);  // p: x-height plus descender, narrow
  EXPECT_LT(greek, 1.15); // π: about as wide as it is high
}

TEST_F(Metafile, RendersOnSeveralThreadsAtOnce) {
  const std::string data = fixture("formula.wmf");
  auto want = render(data);
  ASSERT_TRUE(want);
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        qbl::clock::FakeClock c;
        auto got = md::render_on(c, data, 3.0, 2000, 4);
        same += got && got->rgb == want->rgb;
      }
    });
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(same, 20);
}

TEST_F(Metafile, LyingPicturesRenderBlankOrFailCleanly) {
  Emf base(2540, 1270);
  std::vector<std::string> pictures;
  // Point count far beyond the record, object index beyond the table, record size past the end.
  pictures.push_back(Emf(2540, 1270).record(3, {0, 0, 0, 0, 0x7fffffff, 1, 2}).bytes());
  pictures.push_back(Emf(2540, 1270)
                         .brush(60000, 0)
                         .select(60000)
                         .select(0x80000004)
                         .record(43, {0, 0, 10, 10})
                         .bytes());
  std::string cut = black_emf(2540, 1270);
  cut[88 + 4] = '\x7f', cut[88 + 7] = '\x7f';
  pictures.push_back(cut);
  // A DIB whose header claims more pixels than the record holds.
  std::string dib;
  metafile_build::put32(dib, 40), metafile_build::put32(dib, 30000),
      metafile_build::put32(dib, 30000);
  metafile_build::put16(dib, 1), metafile_build::put16(dib, 24);
  for (int i = 0; i < 6; ++i)
    metafile_build::put32(dib, 0);
  pictures.push_back(Emf(2540, 1270)
                         .record(81,
                                 {0, 0, 0, 0, 0, 0, 0, 0, 30000, 30000, 80, 40, 120, 0xffffff, 0,
                                  0x00CC0020, 100, 100},
                                 dib)
                         .bytes());
  // WMF with a poly-polygon whose counts run past the record.
  pictures.push_back(
      Wmf().window(10, 10).record(0x0538, {2, 1000, 1000, 0, 0}).placeable(0, 0, 100, 100, 1440));
  for (const auto &p : pictures)
    EXPECT_NO_THROW(render(p, 3.0, 2000, 1));
  // The header itself lying about its size is refused by GDI.
  std::string bad = black_emf(2540, 1270);
  bad[4] = '\xff', bad[5] = '\xff';
  EXPECT_FALSE(render(bad, 3.0, 2000, 1));
}

} // namespace
