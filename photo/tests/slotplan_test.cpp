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
      // the pair scaled apart until the second stands GAP below the first, centred again
      {"a clash spreads the batch",
       {{0.125, 0.25, 0.5, 0.375}, {0.125, 0.28125, 0.5, 0.40625}},
       1,
       {{200, 80}, {200, 80}},
       {{48, 50}, {48, 138}}},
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

// Among the slide's own shapes the arrangement goes into the clear part that holds it largest,
// at the font size that keeps its formulas apart there; only a batch that part cannot hold at
// the smallest size goes over the whole area inside the margins.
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
  for (const Spot &s : sp::arrange(boxes, 1, sizes, area, W, H))
    EXPECT_GE(s.top, 108) << s.left << ", " << s.top;

  // a formula wider than the room beside a picture is made smaller to go there
  const std::vector<SlideRect> picture{{400, 27, 500, 486}};
  const SlideRect beside = sp::photo_area({{0, 0, 1, 0.1}}, 1, W, H, picture);
  EXPECT_LE(beside.left + beside.width, 392); // on a grid of a few points
  EXPECT_GE(beside.left + beside.width, 386);
  const sp::PhotoPlan small = sp::photo_plan({{0, 0, 1, 0.1}}, 1, {{360, 40}}, 28, W, H, picture);
  EXPECT_NEAR(small.area.width, beside.width, 1e-9);
  EXPECT_LT(small.size, 28);
  EXPECT_GE(small.size, 14);
  // one too wide for it at any size goes over the area inside the margins, as large as fits
  const sp::PhotoPlan over = sp::photo_plan({{0, 0, 1, 0.1}}, 1, {{900, 40}}, 28, W, H, picture);
  EXPECT_NEAR(over.area.width, 864, 1e-9);
  EXPECT_LT(over.size, 28);
  // room enough: the size the photo gives
  const std::vector<sp::Size> small_sizes{{100, 20}, {140, 20}};
  const sp::PhotoPlan room = sp::photo_plan(boxes, 1, small_sizes, 28, W, H, title);
  EXPECT_NEAR(room.area.top, 108, 1e-6);
  EXPECT_EQ(room.size, sp::photo_font_size(boxes, 1, small_sizes, 28, room.area));
}

// A page of 20 formulas in 4 columns and 5 rows, each formula wider than its region once
// mapped: the arrangement is spread until no two stand within GAP of each other, rows and
// columns kept, within the room it was given; on a slide with its shapes and without.
TEST(Slotplan, AGridOfFormulasWiderThanTheirRegionsKeepsItsRowsAndColumnsApart) {
  std::vector<NormBox> boxes;
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 4; ++c)
      boxes.push_back({0.05 + c * 0.235, 0.05 + r * 0.19, 0.25 + c * 0.235, 0.13 + r * 0.19});
  const std::vector<sp::Size> sizes(boxes.size(), {150, 34});
  const struct {
    const char *name;
    std::vector<SlideRect> shapes;
  } slides[] = {{"an empty slide", {}},
                {"a title of two lines", {{60, 30, 840, 110}}},
                {"a title and a picture", {{60, 30, 840, 60}, {700, 120, 220, 380}}}};
  for (const auto &slide : slides) {
    SCOPED_TRACE(slide.name);
    const SlideRect area = sp::photo_area(boxes, 0.75, W, H, slide.shapes);
    const auto at = sp::arrange(boxes, 0.75, sizes, area, W, H);
    ASSERT_EQ(at.size(), boxes.size());
    for (std::size_t i = 0; i < at.size(); ++i) {
      const SlideRect f{at[i].left, at[i].top, sizes[i].first, sizes[i].second};
      EXPECT_GE(f.left, area.left - 1e-6) << i;
      EXPECT_GE(f.top, area.top - 1e-6) << i;
      EXPECT_LE(f.left + f.width, area.left + area.width + 1e-6) << i;
      EXPECT_LE(f.top + f.height, area.top + area.height + 1e-6) << i;
      for (const SlideRect &s : slide.shapes)
        EXPECT_FALSE(sp::_hit(f, s, 0)) << i;
      for (std::size_t j = 0; j < i; ++j)
        EXPECT_FALSE(sp::_hit(f, {at[j].left, at[j].top, sizes[j].first, sizes[j].second}))
            << i << " and " << j;
      if (i % 4) { // the row to its left
        EXPECT_NEAR(at[i].top, at[i - 1].top, 1e-6) << i;
        EXPECT_GT(at[i].left, at[i - 1].left) << i;
      }
      if (i >= 4) { // the column above
        EXPECT_NEAR(at[i].left, at[i - 4].left, 1e-6) << i;
        EXPECT_GT(at[i].top, at[i - 4].top) << i;
      }
    }
  }
}

// Thirty formulas in one row of the photo, each wider than the slide holds thirty of: no room
// holds them apart, so they are parted along their row however far it runs.
TEST(Slotplan, ABatchNoRoomHoldsApartIsStillPartedAlongItsRow) {
  std::vector<NormBox> boxes;
  for (int i = 0; i < 30; ++i)
    boxes.push_back({i / 30.0, 0.4, (i + 0.8) / 30.0, 0.45});
  const std::vector<sp::Size> sizes(boxes.size(), {60, 30});
  const auto at = sp::from_photo(boxes, 1, sizes, W, H);
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_NEAR(at[i].top, at[0].top, 1e-6) << i;
    EXPECT_GE(at[i].left, at[i - 1].left + 60 + sp::GAP - 1e-6) << i;
  }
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
