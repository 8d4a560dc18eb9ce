/*
 * Tests that build small JSON drawing lists, rasterise them and check single pixels, runs of ink
 * or whole buffers. Drawing enters three ways: render_canvas takes the list, a scale in pixels per
 * point and font paths and gives the large canvas; render gives the finished picture at two pixels
 * per point; render_png takes JSON text and gives PNG bytes. Most geometry tests use render_canvas
 * at scale 4 or 10, so an expected pixel position is the point coordinate times the scale. The
 * helpers at the top build lists and measure ink through the alpha channel.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "docmirror/drawrender.h"
#include "docmirror/drawrender_detail.h"
#include "support/errors.h"

namespace dr = qbl::drawrender;
namespace dd = qbl::drawrender::detail;
using qbl::json::Json;

namespace {

const uint8_t *at(const dr::Image &img, int x, int y) {
  // Rows are packed without padding, four bytes per pixel in RGBA order. The cast makes the whole
  // product size_t. Nothing checks the range, so x and y must lie inside the picture.
  return &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
}
// A pixel counts as ink from about half coverage, so faint edge pixels do not widen a stroke.
// ink_box is stricter and takes in any alpha above zero.
bool ink(const dr::Image &img, int x, int y) { return at(img, x, y)[3] > 127; }

struct Box {
  // The start values are inverted so that the first inked pixel replaces all four through min and
  // max. A box that met no ink keeps x1 at -1, which is what empty() tests.
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1; // inclusive
  bool empty() const { return x1 < 0; }
};
// Scans rows ya up to but not including yb, and a negative yb means down to the bottom. The result
// is inclusive, so a height is y1 - y0 + 1.
Box ink_box(const dr::Image &img, int ya = 0, int yb = -1) {
  Box b;
  if (yb < 0)
    yb = img.height;
  for (int y = ya; y < yb; ++y)
    for (int x = 0; x < img.width; ++x)
      if (at(img, x, y)[3] > 0) {
        b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x);
        b.y0 = std::min(b.y0, y), b.y1 = std::max(b.y1, y);
      }
  return b;
}

Json spec(double w, double h, Json items = Json::array()) {
  return Json{{"w", w}, {"h", h}, {"items", items}};
}
Json line(double x1, double y1, double x2, double y2, Json extra = Json::object()) {
  Json l{{"t", "line"}, {"x1", x1}, {"y1", y1}, {"x2", x2}, {"y2", y2}};
  // Extra keys are written last, so they can add to the basic line or replace one of its
  // coordinates.
  for (auto &[k, v] : extra.items())
    l[k] = v;
  return l;
}

// Lengths of the inked runs along one row.
std::vector<int> runs(const dr::Image &img, int y) {
  std::vector<int> out;
  int run = 0;
  for (int x = 0; x < img.width; ++x) {
    if (ink(img, x, y))
      ++run;
    else if (run)
      out.push_back(run), run = 0;
  }
  // A run that touches the right edge has no blank pixel after it to close it, so it is stored
  // here. A solid row of 400 pixels is recorded only by this step.
  if (run)
    out.push_back(run);
  return out;
}

struct PngInfo {
  int width, height;
  bool all_transparent;
};
// Reads the PNG back through cairo, an independent decoder, which pulls the bytes from memory
// through the callback while Reader keeps the position.
PngInfo decode(const std::string &png) {
  struct Reader {
    const std::string *s;
    size_t pos = 0;
  } r{&png};
  cairo_surface_t *s = cairo_image_surface_create_from_png_stream(
      [](void *closure, unsigned char *data, unsigned int len) {
        auto *rd = static_cast<Reader *>(closure);
        // Cairo expects exactly len bytes or an error, so a truncated PNG ends as a bad surface
        // status and not as a read past the string.
        if (rd->pos + len > rd->s->size())
          return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, rd->s->data() + rd->pos, len);
        rd->pos += len;
        return CAIRO_STATUS_SUCCESS;
      },
      &r);
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  PngInfo info{cairo_image_surface_get_width(s), cairo_image_surface_get_height(s), true};
  const unsigned char *d = cairo_image_surface_get_data(s);
  // Cairo's ARGB32 pixel is a native-endian 32-bit word with alpha in the top byte, which is byte
  // 3 on a little-endian machine. Rows are stepped by the stride because cairo may pad them.
  for (int y = 0; y < info.height; ++y)
    for (int x = 0; x < info.width; ++x)
      if (d[y * cairo_image_surface_get_stride(s) + 4 * x + 3])
        info.all_transparent = false;
  cairo_surface_destroy(s);
  return info;
}

TEST(Raster, EmptyListGivesTransparentPictureAtTwoPixelsPerPoint) {
  struct Case {
    std::string json;
    int w, h;
  };
  // Sizes are doubled and rounded half to even, then raised to at least 1: a height of 0.1 gives
  // 0.2, rounds to 0 and becomes 1, and so does a width of -4. Two of the cases also show that
  // "items" may be left out.
  for (const Case &c :
       {Case{R"({"w": 10.25, "h": 3.75})", 20, 8}, // 20.5 -> 20, 7.5 -> 8
        Case{R"({"w": 0, "h": 5, "items": []})", 1, 10}, Case{R"({"w": -4, "h": 0.1})", 1, 1}}) {
    const std::string png = dr::render_png(c.json);
    // Byte 0 of the PNG signature is not a letter; the name follows it in bytes 1 to 3.
    ASSERT_EQ(png.substr(1, 3), "PNG");
    auto info = decode(png);
    EXPECT_EQ(info.width, c.w) << c.json;
    EXPECT_EQ(info.height, c.h) << c.json;
    EXPECT_TRUE(info.all_transparent) << c.json;
  }
  auto img = dr::render(spec(2, 2));
  EXPECT_EQ(at(img, 0, 0)[0], 255); // transparent white
  EXPECT_EQ(at(img, 0, 0)[3], 0);
}

TEST(Raster, WideDrawingsLowerTheCanvasScaleAndTheOutputIsCapped) {
  struct Case {
    double w;
    int canvas_w, canvas_h, out_w, out_h;
  };
  // The canvas stops at 6000 pixels wide, and the scale drops to fit. 2000 pt would need 8000
  // pixels at scale 4, so the scale becomes 3 and 100 pt of height gives 300. The output keeps two
  // pixels per point until that would exceed the canvas: 4000 pt would ask for 8000 by 200 but
  // gets the canvas size, 6000 by 150.
  for (const Case &c : {Case{1500, 6000, 400, 3000, 200}, Case{2000, 6000, 300, 4000, 200},
                        Case{4000, 6000, 150, 6000, 150}}) {
    const Json s = spec(c.w, 100);
    auto canvas = dd::render_canvas(s, 4.0, {});
    EXPECT_EQ(canvas.width, c.canvas_w) << c.w;
    EXPECT_EQ(canvas.height, c.canvas_h) << c.w;
    auto out = dr::render(s);
    EXPECT_EQ(out.width, c.out_w) << c.w;
    EXPECT_EQ(out.height, c.out_h) << c.w;
  }
  auto huge =
      dr::render(spec(1e300, 1e300, Json::array({line(0, 0, 1e300, 1e300, {{"dash", "dash"}})})));
  // Both sides are capped even for sizes near the end of the double range, and the test finishes
  // only if the work for the dashed diagonal stays bounded.
  EXPECT_EQ(huge.width, 6000);
  EXPECT_EQ(huge.height, 6000);
}

TEST(Raster, StrokeWidthsRoundHalfEvenWithAOnePixelFloor) {
  for (const auto &[w, rows] :
       std::vector<std::pair<double, int>>{{0.75, 3}, {0.625, 2}, {0.1, 1}, {1.0, 4}}) {
    // At scale 4 the widths become 3, 2.5, 0.4 and 4 pixels. The tie 2.5 goes to the even 2, and
    // 0.4 is lifted to 1 so that a thin line does not vanish.
    auto img =
        dd::render_canvas(spec(20, 10, Json::array({line(0, 5, 20, 5, {{"w", w}})})), 4.0, {});
    int n = 0;
    // Counts inked rows down one column in the middle of the line, away from its ends, which gives
    // the stroke width.
    for (int y = 0; y < img.height; ++y)
      n += ink(img, 40, y);
    EXPECT_EQ(n, rows) << w;
  }
  // The default width is 0.75 pt.
  auto img = dd::render_canvas(spec(20, 10, Json::array({line(0, 5, 20, 5)})), 4.0, {});
  EXPECT_EQ(ink_box(img).y1 - ink_box(img).y0 + 1, 3);
}

TEST(Raster, DashesAreSixPointsOrThreeForSmallNames) {
  struct Case {
    std::string dash;
    int dash_px;
    double gap_px;
  };
  // At scale 4 a normal dash is 6 * 4 = 24 pixels and a small one 3 * 4 = 12, with a gap of 0.6
  // times the dash. The last two names show that "sm" counts as small in either case and anywhere
  // in the name.
  for (const Case &c : {Case{"lgDash", 24, 14.4}, Case{"sysDash", 24, 14.4},
                        Case{"SMALLdot", 12, 7.2}, Case{"xSmx", 12, 7.2}}) {
    auto img = dd::render_canvas(
        spec(100, 10, Json::array({line(0, 5, 100, 5, {{"dash", c.dash}})})), 4.0, {});
    auto r = runs(img, 20);
    ASSERT_GE(r.size(), 5u) << c.dash;
    EXPECT_EQ(r[0], c.dash_px) << c.dash;
    // The gap is fractional, so later dashes start between pixels (the second at 24 + 14.4 = 38.4)
    // and may come out one pixel longer or shorter.
    EXPECT_NEAR(r[1], c.dash_px, 1) << c.dash;
    // Period of dash and gap, measured over several dashes.
    int first = -1, fifth = -1, seen = 0;
    // Finds the left edges of the first and fifth dashes. Dividing their distance by the four
    // periods between them spreads the rounding of single edges, so the 0.4 in the gap still
    // counts.
    for (int x = 0; x < img.width && fifth < 0; ++x)
      if (ink(img, x, 20) && (x == 0 || !ink(img, x - 1, 20))) {
        if (seen == 0)
          first = x;
        if (seen == 4)
          fifth = x;
        ++seen;
      }
    EXPECT_NEAR((fifth - first) / 4.0, c.dash_px + c.gap_px, 1.0) << c.dash;
    EXPECT_EQ(first, 0) << c.dash; // the first dash starts at the line's start
  }
  // A solid line is one run; a dashed line of no length draws nothing.
  auto solid =
      dd::render_canvas(spec(100, 10, Json::array({line(0, 5, 100, 5, {{"dash", ""}})})), 4.0, {});
  EXPECT_EQ(runs(solid, 20), std::vector<int>{400});
  auto dot =
      dd::render_canvas(spec(10, 10, Json::array({line(5, 5, 5, 5, {{"dash", "dash"}})})), 4.0, {});
  EXPECT_TRUE(ink_box(dot).empty());
}

TEST(Raster, DashPatternKeepsItsPhaseWhenTheLineStartsOffCanvas) {
  // A dash period is 9.6 pt: starting 104 periods earlier must give the same pixels.
  auto far = dd::render_canvas(
      spec(100, 10, Json::array({line(-1000.8, 5, 100, 5, {{"dash", "dash"}})})), 4.0, {});
  auto near = dd::render_canvas(
      spec(100, 10, Json::array({line(-2.4, 5, 100, 5, {{"dash", "dash"}})})), 4.0, {});
  int differ = 0;
  for (int x = 0; x < far.width; ++x)
    differ += ink(far, x, 20) != ink(near, x, 20);
  // The two starts are computed from different floating-point values, so a dash edge may land one
  // pixel over; a shifted phase would change far more pixels.
  EXPECT_LE(differ, 2);
  // Two blank rows would also agree, so this makes sure dashes were drawn. 400 pixels hold about
  // ten periods of 38.4.
  EXPECT_GT(runs(far, 20).size(), 8u);
}

TEST(Raster, ColoursFallBackPerKind) {
  const Json bad = "#12345";
  // An unusable colour is treated by role: a line turns black, while a rectangle loses its outline
  // and keeps a valid fill. With a null fill as well, nothing of the rectangle remains.
  auto img = dd::render_canvas(spec(30, 10,
                                    Json::array({line(0, 2, 30, 2, {{"c", bad}}),
                                                 {{"t", "rect"},
                                                  {"x", 0},
                                                  {"y", 5},
                                                  {"w", 10},
                                                  {"h", 4},
                                                  {"c", bad},
                                                  {"fill", "#00ff00"}},
                                                 {{"t", "rect"},
                                                  {"x", 20},
                                                  {"y", 5},
                                                  {"w", 10},
                                                  {"h", 4},
                                                  {"c", "blue?"},
                                                  {"fill", nullptr}}})),
                               4.0, {});
  EXPECT_EQ(std::vector<int>(at(img, 60, 8), at(img, 60, 8) + 4), (std::vector<int>{0, 0, 0, 255}));
  // This pixel lies one in from the left and top edges of the rectangle, which starts at row 5 * 4
  // = 20, so an outline would show here.
  EXPECT_EQ(std::vector<int>(at(img, 1, 21), at(img, 1, 21) + 4),
            (std::vector<int>{0, 255, 0, 255})); // no outline
  // Rows 16 to 39 leave out the black line around row 8, which spans the full width and would hide
  // the result. The second rectangle would start at column 20 * 4 = 80.
  EXPECT_TRUE(ink_box(img, 16, 40).x1 < 80);     // the unusable rectangle left nothing
  // A colour that is not text at all is an error, not a fall-back.
  EXPECT_THROW(dr::render(spec(5, 5, Json::array({line(0, 0, 1, 1, {{"c", 5}})}))),
               qbl::errors::WrongTypeError);
}

TEST(Raster, RectanglesAndEllipses) {
  auto img = dd::render_canvas(
      spec(40, 20,
           Json::array(
               {{{"t", "rect"},
                 {"x", 0},
                 {"y", 0},
                 {"w", 20},
                 {"h", 20},
                 {"c", "#ff0000"},
                 {"lw", 1}},
                {{"t", "ellipse"}, {"x", 20}, {"y", 0}, {"w", 20}, {"h", 20}, {"fill", "#0000FF"}},
                {{"t", "rect"}, {"x", 10}, {"y", 10}, {"w", 0}, {"h", -3}, {"fill", "#000"}}})),
      10.0, {});
  // The outline grows inwards from the box edge: column 5 is inside its 10 pixels, and column 12
  // is past it and stays clear because the rectangle has no fill.
  EXPECT_EQ(at(img, 5, 100)[0], 255); // outline, inside the box
  EXPECT_EQ(at(img, 5, 100)[3], 255);
  EXPECT_EQ(at(img, 12, 100)[3], 0);    // 1 pt at scale 10 is 10 px
  EXPECT_EQ(at(img, 300, 100)[2], 255); // ellipse centre filled
  EXPECT_EQ(at(img, 202, 2)[3], 0);     // its bounding-box corner is not
  // A zero or negative extent is drawn 0.2 pt (2 px at scale 10) wide and high.
  Box b = ink_box(img, 95, 105);
  int n = 0;
  // The tiny rectangle starts at pixel (100, 100). Row 101 is its second row, so ink there shows
  // the height was raised too, though it was given as -3.
  for (int x = 95; x < 105; ++x)
    n += ink(img, x, 101);
  EXPECT_EQ(n, 2);
  (void)b;
}

TEST(Raster, TextLinesAreCentredInTheirBox) {
  auto img = dd::render_canvas(spec(100, 60,
                                    Json::array({{{"t", "text"},
                                                  {"x", 0},
                                                  {"y", 0},
                                                  {"w", 100},
                                                  {"h", 60},
                                                  {"s", "Wide words\nx"},
                                                  {"sz", 12}}})),
                               4.0, dd::default_font_candidates());
  Box all = ink_box(img);
  // This must stop the test, because an empty box holds the inverted start values and the row
  // scans below would use them.
  ASSERT_FALSE(all.empty());
  // The block sits in the middle vertically, each line in the middle horizontally.
  // Lines are stacked by their ink heights from the top of the ascent, so the ink block
  // sits a little below the middle, by less than the space above the capitals.
  EXPECT_NEAR((all.y0 + all.y1) / 2.0, 120, 20);
  // Walks down to the first blank row, which separates the two text lines, so each can be measured
  // alone.
  int mid = all.y0;
  while (mid <= all.y1 && !ink_box(img, mid, mid + 1).empty())
    ++mid;
  Box top = ink_box(img, all.y0, mid), bottom = ink_box(img, mid, all.y1 + 1);
  EXPECT_NEAR((top.x0 + top.x1) / 2.0, 200, 6);
  EXPECT_NEAR((bottom.x0 + bottom.x1) / 2.0, 200, 6);
  EXPECT_GT(top.x1 - top.x0, 4 * (bottom.x1 - bottom.x0));
  // Text is black.
  for (int y = all.y0; y <= all.y1; ++y)
    for (int x = all.x0; x <= all.x1; ++x)
      if (at(img, x, y)[3] == 255) {
        // Only fully opaque pixels are compared, which leaves out the blended edges of the glyphs.
        ASSERT_EQ(at(img, x, y)[0], 0);
      }
}

TEST(Raster, FontSizeFloorAndBuiltInFallback) {
  auto text = [](double sz) {
    return spec(
        20, 10,
        Json::array(
            {{{"t", "text"}, {"x", 0}, {"y", 0}, {"w", 20}, {"h", 10}, {"s", "Hg"}, {"sz", sz}}}));
  };
  const auto fonts = dd::default_font_candidates();
  // 1 pt at scale 4 asks for 4 px and gets the 6 px floor, like 1.5 pt does.
  EXPECT_EQ(dd::render_canvas(text(1), 4.0, fonts).rgba,
            dd::render_canvas(text(1.5), 4.0, fonts).rgba);
  // Shows that size matters above the floor: 3 pt asks for 12 pixels. Without this, the equality
  // above would also hold if the size were ignored.
  EXPECT_NE(dd::render_canvas(text(1), 4.0, fonts).rgba,
            dd::render_canvas(text(3), 4.0, fonts).rgba);
  // With no usable font file the built-in face still draws, at its own size.
  const std::vector<std::string> none = {"/nonexistent/a.ttf", "/etc/hostname"};
  auto small = dd::render_canvas(text(1), 4.0, none);
  EXPECT_FALSE(ink_box(small).empty());
  // The built-in face ignores the requested size, so 1 pt and 8 pt give identical pixels.
  EXPECT_EQ(small.rgba, dd::render_canvas(text(8), 4.0, none).rgba);
}

TEST(Raster, UnknownKindsAreSkippedAndNeighboursDrawn) {
  // The kind is matched with its case, and an item of unknown kind is passed over before its other
  // fields are read, so the text in "x1" raises nothing. A numeric or absent "t" is skipped in the
  // same way.
  auto img = dd::render_canvas(spec(10, 10,
                                    Json::array({line(0, 1, 10, 1),
                                                 {{"t", "Line"}, {"x1", "oops"}},
                                                 {{"t", 3}},
                                                 {{"x", 1}},
                                                 line(0, 8, 10, 8)})),
                               4.0, {});
  EXPECT_TRUE(ink(img, 20, 4));
  EXPECT_TRUE(ink(img, 20, 32));
}

TEST(Raster, MalformedListsRaise) {
  // Unlike an unknown kind, a known kind with a missing or wrongly typed field is an error. The
  // entry with \xff is an ordinary literal because a raw string would keep the backslash; that
  // byte is never valid UTF-8. 1e999 is beyond the range of a double.
  const std::vector<std::string> bad = {
      R"({"w": 10, "h": 10, "items": [{"t": "line", "x1": 0, "y1": 0, "y2": 1}]})",
      R"({"w": 10})",
      R"({"w": 10, "h": 10, "items": [5]})",
      R"({"w": 10, "h": 10, "items": [{"t": "rect", "x": "1", "y": 0, "w": 1, "h": 1}]})",
      R"({"w": 10, "h": 10, "items": [{"t": "line", "x1": 0, "y1": 0, "x2": 1, "y2": 1, "dash": 2}]})",
      R"({"w": 10, "h": 10, "items": {"t": "line"}})",
      R"({"w": 10, "h": 10)",
      "{\"w\": 10, \"h\": 10, \"items\": [{\"t\": \"text\", \"s\": \"\xff\"}]}",
      R"([1, 2])",
      R"({"w": 1e999, "h": 1})",
  };
  for (const auto &json : bad)
    EXPECT_THROW(dr::render_png(json), std::exception) << json;
  // The loop accepts any standard exception; this pins the type for a missing coordinate, here
  // "x2".
  EXPECT_THROW(
      dr::render_png(R"({"w": 10, "h": 10, "items": [{"t": "line", "x1": 0, "y1": 0, "y2": 1}]})"),
      qbl::errors::KeyMissingError);
}

TEST(Raster, OutputIsShrunkSmoothly) {
  auto out = dr::render(
      spec(50, 20,
           Json::array(
               {line(0, 0, 50, 20, {{"w", 1}}),
                {{"t", "ellipse"}, {"x", 5}, {"y", 5}, {"w", 10}, {"h", 10}, {"c", "#000000"}}})));
  EXPECT_EQ(out.width, 100);
  EXPECT_EQ(out.height, 40);
  // The slanted line has partly covered pixels along its edges.
  int partial = 0;
  // Steps through the alpha bytes and counts those clearly between empty and full. Picking single
  // pixels when shrinking from the canvas would leave hardly any.
  for (size_t i = 3; i < out.rgba.size(); i += 4)
    partial += out.rgba[i] > 20 && out.rgba[i] < 235;
  EXPECT_GT(partial, 50);
  // The bottom-left corner is far from both shapes, so smoothing must not spread alpha there.
  EXPECT_EQ(at(out, 2, 38)[3], 0);
}

TEST(Raster, RendersOnSeveralThreadsAtOnce) {
  const std::string json = qbl::json::canonical(spec(
      60, 30,
      Json::array(
          {{{"t", "text"}, {"x", 0}, {"y", 0}, {"w", 60}, {"h", 30}, {"s", "公式 x+1"}, {"sz", 11}},
           line(0, 29, 60, 29, {{"dash", "dash"}})})));
  // Rendered before any thread starts, this is the reference that the threads must match byte for
  // byte.
  const std::string want = dr::render_png(json);
  std::atomic<int> same{0};
  std::vector<std::thread> threads;
  // The lambda borrows json, want and same by reference, which holds because the threads are
  // joined before those go out of scope.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        same += dr::render_png(json) == want;
    });
  for (auto &t : threads)
    t.join();
  // Four threads with five renders each give 20 matches. The count is read after the joins, and
  // the check runs on the main thread.
  EXPECT_EQ(same, 20);
}

} // namespace
