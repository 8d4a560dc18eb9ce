#include "photo/slotplan.h"

#include "support/errors.h"
#include "support/freespot.h"

#include <gtest/gtest.h>

namespace sp = qbl::slotplan;
using Json = nlohmann::ordered_json;
using sp::NormBox;
using sp::SlideRect;
using sp::Spot;

namespace {
constexpr double W = 960, H = 540;

void expect_spots(const std::vector<Spot> &got, const std::vector<Spot> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].left, want[i].left, 1e-6) << "entry " << i;
    EXPECT_NEAR(got[i].top, want[i].top, 1e-6) << "entry " << i;
  }
}
} // namespace

TEST(Slotplan, HitKeepsTheClearanceStrict) {
  EXPECT_FALSE(sp::_hit({0, 0, 100, 100}, {108, 0, 50, 50}));
  EXPECT_TRUE(sp::_hit({0, 0, 100, 100}, {107.9, 0, 50, 50}));
  EXPECT_FALSE(sp::_hit({0, 0, 10, 10}, {10, 0, 10, 10}, 0));
  EXPECT_TRUE(sp::_hit({0, 0, 10, 10}, {9.9, 0, 10, 10}, 0));
  EXPECT_FALSE(sp::_hit({0, 0, 10, 10}, {0, 18, 10, 10}));
}

TEST(Slotplan, ObstaclesSkipBackgroundsAndEmptyPlaceholders) {
  Json shapes = Json::parse(R"([
    {"l": 0, "t": 0, "w": 960, "h": 450},
    {"l": 0, "t": 0, "w": 960, "h": 400},
    {"l": 10, "t": 10, "w": 100, "h": 50, "placeholder": true, "text": "  \n "},
    {"l": 10, "t": 10, "w": 100, "h": 50, "placeholder": true},
    {"l": 20, "t": "30", "w": 100, "h": 50, "placeholder": true, "text": "标题"},
    {"l": 5, "t": 6, "w": 7, "h": 8, "text": ""},
    {"l": -50, "t": 600, "w": 0, "h": 0}
  ])");
  auto got = sp::obstacles(shapes, W, H);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].height, 400);
  EXPECT_EQ(got[1].top, 30);
  EXPECT_EQ(got[2].left, 5);
  EXPECT_EQ(got[3].left, -50);
}

TEST(Slotplan, ObstaclesRefuseShapesWithoutGeometry) {
  EXPECT_THROW(sp::obstacles(Json::parse(R"([{"l": 1, "t": 2, "w": 3}])"), W, H),
               qbl::errors::KeyMissingError);
  EXPECT_THROW(sp::obstacles(Json::parse(R"([{"l": 1, "t": 2, "w": 3, "h": "x"}])"), W, H),
               qbl::errors::BadValueError);
  EXPECT_THROW(sp::obstacles(Json::parse(R"([{"l": 1, "t": 2, "w": 3, "h": null}])"), W, H),
               qbl::errors::BadValueError);
}

TEST(Slotplan, FreeSpotScansRowsInsideTheMargins) {
  struct Case {
    double w, h;
    std::vector<SlideRect> occupied;
    std::optional<Spot> want;
  } cases[] = {
      {100, 50, {}, Spot{48, 27}},
      {864, 486, {}, Spot{48, 27}}, // exactly the area inside the margins
      {865, 10, {}, std::nullopt},
      {100, 50, {{48, 27, 100, 50}}, Spot{156, 27}},
      {100, 50, {{0, 0, 960, 100}}, Spot{48, 111}},
  };
  for (const Case &c : cases) {
    auto got = sp::free_spot(c.w, c.h, W, H, c.occupied);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.w << "x" << c.h;
    if (got) {
      EXPECT_NEAR(got->left, c.want->left, 1e-9);
      EXPECT_NEAR(got->top, c.want->top, 1e-9);
    }
  }
}

TEST(Slotplan, StackAvoidsEarlierFormulasAndFallsBackWhenCrowded) {
  auto a = sp::stack({{100, 50}, {100, 50}}, W, H, {});
  expect_spots(a.positions, {{48, 27}, {156, 27}});
  EXPECT_FALSE(a.crowded);

  std::vector<SlideRect> banner{{0, 0, 960, 100}};
  auto b = sp::stack({{100, 50}, {100, 50}, {100, 50}}, W, H, banner);
  expect_spots(b.positions, {{48, 111}, {156, 111}, {264, 111}});
  EXPECT_FALSE(b.crowded);
  EXPECT_EQ(banner.size(), 1u); // the caller's list is not changed

  auto c = sp::stack({{900, 500}, {900, 500}}, W, H, {});
  expect_spots(c.positions, {{12, 13}, {0, 0}});
  EXPECT_TRUE(c.crowded);

  auto d = sp::stack({}, W, H, {});
  EXPECT_TRUE(d.positions.empty());
  EXPECT_FALSE(d.crowded);
}

TEST(Slotplan, CrowdedOffsetsRepeatEverySixFormulas) {
  std::vector<sp::Size> sizes(7, {100, 50});
  auto r = sp::stack(sizes, W, H, {{0, 0, 960, 540 - 1}}); // slide is almost full
  ASSERT_EQ(r.positions.size(), 7u);
  EXPECT_TRUE(r.crowded);
  EXPECT_NEAR(r.positions[0].left, 960 - 100 - 48, 1e-9);
  EXPECT_NEAR(r.positions[5].left, 960 - 100 - 48 - 90, 1e-9);
  EXPECT_NEAR(r.positions[6].left, 960 - 100 - 48, 1e-9);
}

// Once the slide is full for one size, larger ones are not looked for again; smaller ones
// still find what room is left. Each spot is the one a scan of the slide as it stands gives.
TEST(Slotplan, AFullSlideIsNotScannedAgainYetSmallerFormulasFindRoom) {
  const std::vector<sp::Size> sizes = {{300, 200}, {300, 200}, {300, 200}, {400, 250},
                                       {30, 20},   {300, 200}, {30, 20}};
  const std::vector<SlideRect> banner{{0, 0, 960, 120}};
  auto r = sp::stack(sizes, W, H, banner);
  ASSERT_EQ(r.positions.size(), sizes.size());
  std::vector<SlideRect> work = banner;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto [w, h] = sizes[i];
    if (auto spot = sp::free_spot(w, h, W, H, work)) {
      EXPECT_NEAR(r.positions[i].left, spot->left, 1e-9) << i;
      EXPECT_NEAR(r.positions[i].top, spot->top, 1e-9) << i;
    }
    work.push_back({r.positions[i].left, r.positions[i].top, w, h});
  }
  EXPECT_TRUE(r.crowded);
}

TEST(Slotplan, PhotoLayoutKeepsTheArrangement) {
  struct Case {
    const char *name;
    std::vector<NormBox> boxes;
    double aspect;
    std::vector<sp::Size> sizes;
    std::vector<Spot> want;
  } cases[] = {
      {"wide region fills the width", {{0.25, 0.25, 0.75, 0.5}}, 1, {{200, 40}}, {{48, 54}}},
      {"whole square photo", {{0, 0, 1, 1}}, 1, {{100, 50}}, {{237, 27}}},
      {"pulled back onto the slide", {{0.9, 0.9, 1, 1}}, 1, {{900, 500}}, {{60, 27}}},
      {"results in box order",
       {{0.5, 0.25, 0.75, 0.5}, {0.25, 0.25, 0.5, 0.5}},
       1,
       {{100, 50}, {100, 50}},
       {{480, 54}, {48, 54}}},
      {"aspect 2",
       {{0, 0, 0.5, 0.25}, {0.5, 0, 1, 0.25}},
       2,
       {{100, 50}, {100, 50}},
       {{48, 216}, {480, 216}}},
      {"clash pushes down",
       {{0.125, 0.25, 0.5, 0.375}, {0.125, 0.28125, 0.5, 0.40625}},
       1,
       {{200, 80}, {200, 80}},
       {{48, 90}, {48, 178}}},
      {"three identical boxes",
       {{0.125, 0.25, 0.5, 0.375}, {0.125, 0.25, 0.5, 0.375}, {0.125, 0.25, 0.5, 0.375}},
       1,
       {{200, 80}, {200, 80}, {200, 80}},
       {{48, 126}, {48, 214}, {48, 302}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    expect_spots(sp::from_photo(c.boxes, c.aspect, c.sizes, W, H), c.want);
  }
  EXPECT_TRUE(sp::from_photo({}, 1, {}, W, H).empty());
  EXPECT_THROW(sp::from_photo({{0, 0, 1, 1}}, 1, {}, W, H), qbl::errors::BadValueError);
}

// Among the slide's own shapes the arrangement is scaled into the clear part that holds it
// largest, and a formula that would still lie on a shape goes where it keeps off all.
TEST(Slotplan, PhotoLayoutGoesIntoTheRoomTheShapesLeave) {
  const std::vector<SlideRect> title{{60, 40, 840, 60}};
  const std::vector<NormBox> boxes{{0.1, 0.1, 0.6, 0.2}, {0.1, 0.5, 0.8, 0.6}};
  const SlideRect area = sp::photo_area(boxes, 1, W, H, title);
  EXPECT_NEAR(area.top, 108, 1e-6); // GAP below the title
  EXPECT_NEAR(area.top + area.height, 513, 1e-6);
  EXPECT_NEAR(area.left, 48, 1e-6);
  // nothing on the slide: the area inside the margins, as without shapes
  const SlideRect inner = sp::photo_area(boxes, 1, W, H, {});
  EXPECT_NEAR(inner.top, 27, 1e-6);
  EXPECT_NEAR(inner.height, 486, 1e-6);
  const std::vector<sp::Size> sizes{{300, 40}, {420, 40}};
  for (const Spot &s : sp::from_photo(boxes, 1, sizes, W, H, area, title))
    EXPECT_GE(s.top, 108) << s.left << ", " << s.top;
  // a formula wider than the room beside a picture is moved off it
  const std::vector<SlideRect> picture{{400, 27, 500, 486}};
  const SlideRect beside = sp::photo_area({{0, 0, 1, 0.1}}, 1, W, H, picture);
  EXPECT_LE(beside.left + beside.width, 392); // on a grid of a few points
  EXPECT_GE(beside.left + beside.width, 386);
  const auto at = sp::from_photo({{0, 0, 1, 0.1}}, 1, {{360, 40}}, W, H, beside, picture);
  EXPECT_FALSE(sp::_hit({at[0].left, at[0].top, 360, 40}, picture[0]));
}

// A box put without a place: clear of every shape inside the margins, else anywhere on the
// slide, else where the shapes cover it least, each shape counted by itself.
TEST(Slotplan, AnUntappedBoxKeepsOffTheShapesThenTakesTheLeastCoveredSpot) {
  namespace fsp = qbl::freespot;
  const struct {
    const char *name;
    std::vector<fsp::Box> boxes;
    std::pair<double, double> want;
  } cases[] = {
      {"empty slide", {}, {48, 27}},
      {"below a box across the top", {{0, 0, 960, 400}}, {48, 408}},
      {"into the margin when the area inside is taken", {{0, 0, 960, 475}}, {0, 475}},
      {"least covered at the foot", {{0, 0, 960, 500}}, {0, 490}},
      {"off a pile onto the single box",
       {{0, 0, 480, 540}, {0, 0, 480, 540}, {480, 0, 480, 540}},
       {480, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fsp::keep_off(100, 50, W, H, c.boxes);
    EXPECT_NEAR(got.first, c.want.first, 1e-6);
    EXPECT_NEAR(got.second, c.want.second, 1e-6);
  }
}

TEST(Slotplan, PhotoFontSizeTakesTheUpperMedianRatio) {
  NormBox a{0.125, 0.25, 0.5, 0.375}, b{0.125, 0.3125, 0.5, 0.4375};
  EXPECT_EQ(sp::photo_font_size({a, b}, 1, {{10, 288}, {10, 576}}, 28, W, H), 28);
  EXPECT_EQ(sp::photo_font_size({a}, 1, {{10, 576}}, 45, W, H), 22); // 22.5 to even
  EXPECT_EQ(sp::photo_font_size({a}, 1, {{10, 576}}, 47, W, H), 24); // 23.5 to even
  EXPECT_EQ(sp::photo_font_size({a}, 1, {{10, 576}}, 20, W, H), 14); // raised to lo
  EXPECT_EQ(sp::photo_font_size({a}, 1, {{10, 20}}, 28, W, H), 54);  // lowered to hi
  EXPECT_EQ(sp::photo_font_size({a}, 1, {{10, 0}}, 70, W, H), 70);   // nothing measured
  EXPECT_EQ(sp::photo_font_size({}, 1, {}, 70, W, H), 70);
  EXPECT_EQ(sp::photo_font_size({a, b}, 1, {{10, 576}}, 45, W, H), 22); // shorter list wins
}
