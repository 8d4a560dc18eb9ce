/*
 * Checks that the detector finds handwritten formulas in a photo and returns them as boxes in
 * fractions of the page, sorted for reading. Most tests draw a page with known ink, run sd::detect
 * on it and compare each box with the ink rectangle through fractions and frames. The fixture
 * points the detector at the separately built OpenCV module first, since detection needs that
 * module at run time; one test takes it away to check the error the user gets. The rule that drops
 * the outline of a paper sheet is also tested alone, on plain boxes.
 */
#include "photo/shotdetect.h"

#include "foundation/logsetup.h"
#include "foundation/userfaults.h"
#include "photo/tests/photo_fixtures.h"
#include "support/errors.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <thread>

namespace sd = qbl::shotdetect;
namespace ip = qbl::imageprep;
namespace fx = qbl::photo_fixtures;
using sd::NormBox;

namespace {

const std::string CV_MODULE = QBL_BINARY_DIR "/lib/libqbl_shotdetect_cv.so";

// The module path is state shared by the whole process, so it is set before each test instead of
// relying on what an earlier one left.
class Detect : public ::testing::Test {
protected:
  void SetUp() override { sd::set_cv_module_path(CV_MODULE); }
};

// Orientation 1 is the EXIF value for an image stored upright.
ip::Photo photo_of(const cv::Mat &img, int orientation = 1) { return ip::Photo{img, orientation}; }

// The drawn ink of a line as fractions of the page.
NormBox fractions(const cv::Rect &r, cv::Size page) {
  // A NormBox holds left, top, right and bottom. Ink from x = 160 with width 400 on a page 1600
  // wide gives 0.1 and 0.35; without the casts the integer division would give 0.
  return {static_cast<double>(r.x) / page.width, static_cast<double>(r.y) / page.height,
          static_cast<double>(r.x + r.width) / page.width,
          static_cast<double>(r.y + r.height) / page.height};
}

// The box holds the ink and reaches at most `slack` beyond it on any side.
::testing::AssertionResult frames(const NormBox &box, const NormBox &ink, double slack = 0.03) {
  // Index i is the near side and i + 2 the far side of one axis, 0 for x and 1 for y. The 0.002
  // forgives about 3 pixels on a page 1600 wide, while the default slack allows 48 pixels across
  // and 36 down on 1600 x 1200.
  for (int i = 0; i < 2; ++i) {
    if (box[i] > ink[i] + 0.002 || box[i + 2] < ink[i + 2] - 0.002)
      return ::testing::AssertionFailure() << "box does not hold the ink on axis " << i;
    if (ink[i] - box[i] > slack || box[i + 2] - ink[i + 2] > slack)
      return ::testing::AssertionFailure() << "box is too loose on axis " << i;
  }
  return ::testing::AssertionSuccess();
}

// The top right formula is listed before its left neighbour, so boxes returned in drawing order
// would fail the reading order test.
const std::vector<std::pair<std::string, cv::Point2d>> PAGE_LINES = {
    {"E = mc^2", {0.55, 0.12}},
    {"f(x) = 3x^2 + 2x", {0.08, 0.1}},
    {"a^2 + b^2 = c^2", {0.1, 0.42}},
    {"x = (-b + sqrt(D)) / 2a", {0.2, 0.75}},
};

} // namespace

TEST_F(Detect, FindsTheFormulasOfAPagePhotoInReadingOrder) {
  auto page = fx::page_photo(1600, 1200, PAGE_LINES);
  auto boxes = sd::detect(photo_of(page.image));
  ASSERT_EQ(boxes.size(), 4u);
  // Reading order: the two formulas of the top band left to right, then downwards.
  EXPECT_TRUE(frames(boxes[0], fractions(page.lines[1].ink, page.image.size())));
  EXPECT_TRUE(frames(boxes[1], fractions(page.lines[0].ink, page.image.size())));
  EXPECT_TRUE(frames(boxes[2], fractions(page.lines[2].ink, page.image.size())));
  EXPECT_TRUE(frames(boxes[3], fractions(page.lines[3].ink, page.image.size())));
  for (const NormBox &b : boxes) {
    EXPECT_LT(b[0], b[2]);
    EXPECT_LT(b[1], b[3]);
    for (double v : b) {
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
      EXPECT_DOUBLE_EQ(v, std::round(v * 10000) / 10000); // four decimals
    }
  }
}

TEST_F(Detect, LargePhotosAreWorkedAtTheCappedSize) {
  auto small = fx::page_photo(1600, 1200, PAGE_LINES);
  auto large = fx::page_photo(3200, 2400, PAGE_LINES);
  auto a = sd::detect(photo_of(small.image));
  auto b = sd::detect(photo_of(large.image));
  // Sizes are asserted first because the loop indexes b by the length of a.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i)
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(a[i][k], b[i][k], 0.01);
}

TEST_F(Detect, WorksOnTheUprightPhoto) {
  auto page = fx::page_photo(1600, 1200, PAGE_LINES);
  cv::Mat stored;
  // Orientation 6 asks for a quarter turn clockwise, which undoes this counterclockwise one. JPEG
  // compression alters pixels slightly, so the boxes may differ by 0.005, or 8 pixels in 1600.
  cv::rotate(page.image, stored, cv::ROTATE_90_COUNTERCLOCKWISE); // camera held sideways
  auto upright = sd::detect(photo_of(page.image));
  auto turned = sd::detect(ip::decode(fx::jpeg_with_orientation(stored, 6)));
  ASSERT_EQ(turned.size(), upright.size());
  for (size_t i = 0; i < turned.size(); ++i)
    for (int k = 0; k < 4; ++k)
      EXPECT_NEAR(turned[i][k], upright[i][k], 0.005);
}

TEST_F(Detect, BlankPagesFramesAndEdgeSliversGiveNothing) {
  EXPECT_TRUE(sd::detect(photo_of(cv::Mat(900, 1200, CV_8U, cv::Scalar(128)))).empty());
  auto blank = fx::page_photo(1600, 1200, {});
  EXPECT_TRUE(sd::detect(photo_of(blank.image)).empty());

  cv::Mat framed = blank.image.clone();
  // The outline spans nearly the whole photo and the strip below is 12 pixels wide along the full
  // left edge; neither may be taken for writing.
  cv::rectangle(framed, cv::Rect(20, 20, 1560, 1160), cv::Scalar(40, 40, 40), 6);
  cv::rectangle(framed, cv::Rect(0, 0, 12, 1200), cv::Scalar(30, 30, 30), cv::FILLED);
  EXPECT_TRUE(sd::detect(photo_of(framed)).empty());
}

TEST_F(Detect, ABoxAtTheEdgeIsPaddedOnlyInsideThePhoto) {
  auto page = fx::page_photo(1600, 1200, {{"y = 2x", {0.004, 0.006}}});
  auto boxes = sd::detect(photo_of(page.image));
  ASSERT_EQ(boxes.size(), 1u); // it touches the border but is no thin sliver
  // The formula is placed about 6 pixels from the left and 7 from the top, so the padding would
  // pass the border; it must stop at exactly 0.
  EXPECT_EQ(boxes[0][0], 0.0);
  EXPECT_EQ(boxes[0][1], 0.0);
  EXPECT_TRUE(frames(boxes[0], fractions(page.lines[0].ink, page.image.size())));
}

TEST_F(Detect, PiecesOfOneFormulaLineComeBackAsOneBox) {
  // "y =" and the expression after it are further apart than the dilation joins, closer than
  // the row gap.
  auto page = fx::page_photo(1600, 1200, {{"y =", {0.1, 0.3}}, {"ab + cd", {0.1 + 0.108, 0.3}}});
  cv::Rect left = page.lines[0].ink, right = page.lines[1].ink;
  int gap = right.x - (left.x + left.width);
  // These two checks guard the fixture: the gap has to be between 48 and 80 pixels, or the test
  // would no longer exercise the joining of separate pieces.
  ASSERT_GT(gap, 0.03 * 1600);
  ASSERT_LT(gap, 0.05 * 1600);
  auto boxes = sd::detect(photo_of(page.image));
  ASSERT_EQ(boxes.size(), 1u);
  // The union of two cv::Rect values is the smallest rectangle that holds both.
  EXPECT_TRUE(frames(boxes[0], fractions(left | right, page.image.size())));
}

TEST_F(Detect, KeepsTheFortyLargestBoxes) {
  // Every third of the 49 cells, 0, 3 and so on to 48, holds the wider "a+b", which makes 17 wide
  // and 32 narrow formulas. Keeping 40 must therefore drop nine narrow ones.
  std::vector<std::pair<std::string, cv::Point2d>> grid;
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 7; ++c)
      grid.push_back({(r * 7 + c) % 3 == 0 ? "a+b" : "ab", {0.02 + c * 0.14, 0.04 + r * 0.135}});
  auto page = fx::page_photo(1600, 1200, grid);
  std::vector<std::string> lines;
  qbl::logsetup::get("qbl.shotdetect").set_level(qbl::logsetup::Level::INFO);
  // The handler writes to the local list by reference, so it has to be removed before the list
  // goes out of scope; this happens right after the detection.
  int id = qbl::logsetup::add_handler([&](const qbl::logsetup::Record &r) {
    if (r.logger == "qbl.shotdetect")
      lines.push_back(std::string(qbl::logsetup::level_name(r.level)) + " " + r.message);
  });
  auto boxes = sd::detect(photo_of(page.image));
  qbl::logsetup::remove_handler(id);
  EXPECT_EQ(lines, std::vector<std::string>{"INFO 照片里找到 49 块笔迹，只给最大的 40 块"});
  ASSERT_EQ(boxes.size(), 40u);
  // Every one of the 17 wider formulas made it.
  double split = (page.lines[0].ink.width + page.lines[1].ink.width) / 2.0 / 1600 +
                 2 * sd::CROP_PAD * 1200 / 1600;
  // The split lies halfway between the two ink widths, plus the padding on both sides. That
  // padding is a share of the page height, so it is converted to a fraction of the width before
  // the comparison.
  int wide = 0;
  for (const NormBox &b : boxes)
    wide += (b[2] - b[0]) > split;
  EXPECT_EQ(wide, 17);
  for (size_t i = 1; i < boxes.size(); ++i) {
    // Tops are grouped into bands of a twentieth of the height, so slightly uneven formulas still
    // count as one line: 0.10 and 0.12 both give band 2. Within a band the left edge decides.
    double band_prev = std::nearbyint(boxes[i - 1][1] * 20),
           band = std::nearbyint(boxes[i][1] * 20);
    EXPECT_TRUE(band_prev < band || (band_prev == band && boxes[i - 1][0] < boxes[i][0]));
  }
}

TEST(DetectWithoutModule, AsksForBoxesDrawnByHand) {
  // GoogleTest runs the whole Detect suite before this one, so the module may already be loaded;
  // setting a new path has to make the next detection load again.
  sd::set_cv_module_path("/nonexistent/libqbl_shotdetect_cv.so");
  try {
    sd::detect(ip::Photo{}); // the photo is not even looked at
    FAIL() << "detection ran without its module";
  } catch (const qbl::userfaults::NotReady &e) {
    EXPECT_EQ(e.message(), "这台电脑上没有自动找框组件，请手动框选");
    EXPECT_EQ(e.hint(), "在照片上用手指拖出框，框住要识别的公式");
    EXPECT_EQ(e.code(), "not_ready");
    EXPECT_EQ(e.status(), 409);
    // rethrow_if_nested throws only when a cause is attached, so this also checks that the load
    // error travels inside the one shown to the user.
    EXPECT_THROW(std::rethrow_if_nested(e), qbl::errors::OsError); // the load failure
  }
  // Once the module is where it belongs, detection works in the same process.
  sd::set_cv_module_path(CV_MODULE);
  EXPECT_TRUE(sd::detect(ip::Photo{cv::Mat(50, 50, CV_8U, cv::Scalar(200))}).empty());
}

TEST_F(Detect, TwoPhotosAtOnceLoadTheModuleOnce) {
  auto page = fx::page_photo(800, 600, PAGE_LINES);
  std::vector<NormBox> a, b;
  {
    // Each thread writes a vector of its own, and the jthreads join at the end of the block, so
    // both results are complete when they are compared.
    std::jthread t1([&] { a = sd::detect(photo_of(page.image)); });
    std::jthread t2([&] { b = sd::detect(photo_of(page.image)); });
  }
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.empty());
}

TEST(DropPaper, ABoxHoldingAnotherAndSpanningMostOfThePhotoIsTheSheetWithItsEdge) {
  // The sheet is 0.8 wide and 0.84 high and holds the formula, which together make it paper. Size
  // alone is not enough, and neither is holding another box.
  const NormBox sheet{0.1, 0.08, 0.9, 0.92}, formula{0.2, 0.2, 0.6, 0.3};
  struct Case {
    const char *what;
    std::vector<NormBox> in, out;
  };
  // Loose edge pieces go when they cross the sheet's edge at 0.08 or lie just 0.005 above it.
  // Boxes 0.03 away from an edge stay, whether inside the sheet or out on the desk.
  const std::vector<Case> cases = {
      {"the sheet around its formulas",
       {sheet, formula, {0.2, 0.5, 0.7, 0.6}},
       {formula, {0.2, 0.5, 0.7, 0.6}}},
      {"a large block of writing that holds nothing", {sheet}, {sheet}},
      {"a small box around a piece of its formula",
       {{0.2, 0.2, 0.6, 0.4}, {0.3, 0.25, 0.4, 0.3}},
       {{0.2, 0.2, 0.6, 0.4}, {0.3, 0.25, 0.4, 0.3}}},
      {"wide but not half as high",
       {{0.05, 0.3, 0.95, 0.7}, formula},
       {{0.05, 0.3, 0.95, 0.7}, formula}},
      {"pieces of the sheet's edge that came loose, across it and beside it",
       {sheet, formula, {0.3, 0.07, 0.4, 0.09}, {0.5, 0.065, 0.6, 0.075}},
       {formula}},
      {"writing on the desk clear of the sheet",
       {sheet, formula, {0.93, 0.4, 0.99, 0.5}},
       {formula, {0.93, 0.4, 0.99, 0.5}}},
      {"a formula close to the sheet's edge, inside it",
       {sheet, {0.13, 0.11, 0.4, 0.2}},
       {{0.13, 0.11, 0.4, 0.2}}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(sd::_drop_paper(c.in), c.out) << c.what;
}

TEST_F(Detect, ASheetLyingOnADeskGivesItsFormulasNotItsOutline) {
  auto page = fx::desk_photo(
      1600, 1200,
      {{"E = mc^2", {0.1, 0.12}}, {"a^2 + b^2 = c^2", {0.3, 0.45}}, {"x^2 - 1 = 0", {0.15, 0.75}}});
  // The formulas were listed from top to bottom, so box i can be compared directly with line i.
  auto boxes = sd::detect(photo_of(page.image));
  ASSERT_EQ(boxes.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(frames(boxes[i], fractions(page.lines[i].ink, page.image.size()))) << i;
}
