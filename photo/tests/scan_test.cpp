/*
 * Checks the photo-to-scan conversion from its inner steps up to the finished picture. The early
 * tests pin shrinking, ellipse morphology, enlarging and the median, by hand-worked numbers or
 * against OpenCV's own functions, and then the arithmetic that divides a grey value by its
 * background and stretches the quotient between black and white. The later ones run scan_bw on
 * whole images, and one of them rebuilds its output pixel by pixel from _background, _normalise
 * and _level, which ties the steps to the result. The last test covers how result memory is reused
 * between calls and threads.
 */
#include "photo/imageprep.h"
#include "photo/imageprep_internal.h"
#include "photo/tests/photo_fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <thread>

namespace ip = qbl::imageprep;
namespace d = qbl::imageprep::detail;

TEST(Scan, ShrinkRowsWeighsPartlyCoveredRows) {
  cv::Mat eye = cv::Mat::eye(10, 10, CV_32F); // row i of the result = weights of source row i
  cv::Mat got = d::_shrink_rows(eye, 3);
  ASSERT_EQ(got.size(), cv::Size(10, 3));
  // Each result row covers 10 / 3 = 3.33 source rows, so a fully covered row weighs 3 / 10 = 0.3.
  // Result row 0 takes rows 0 to 2 and a third of row 3, hence 0.1; the other two thirds of row 3
  // give result row 1 its 0.2. The weights of a result row add up to 1, which keeps the
  // brightness.
  const float want[3][10] = {{0.3f, 0.3f, 0.3f, 0.1f, 0, 0, 0, 0, 0, 0},
                             {0, 0, 0, 0.2f, 0.3f, 0.3f, 0.2f, 0, 0, 0},
                             {0, 0, 0, 0, 0, 0, 0.1f, 0.3f, 0.3f, 0.3f}};
  for (int m = 0; m < 3; ++m)
    for (int i = 0; i < 10; ++i)
      EXPECT_NEAR(got.at<float>(m, i), want[m][i], 1e-6) << m << "," << i;

  cv::Mat rows(7, 5, CV_8U);
  cv::randu(rows, 0, 256);
  cv::Mat same = d::_shrink_rows(rows, 7);
  // The reduction returns floats even when the height stays the same, and cv::norm needs both
  // matrices in one type, so the bytes are converted before the exact comparison.
  cv::Mat rows_f;
  rows.convertTo(rows_f, CV_32F);
  EXPECT_EQ(cv::norm(same, rows_f, cv::NORM_INF), 0);
}

TEST(Scan, ShrinkAreaAveragesCoveredPixels) {
  cv::Mat g(8, 8, CV_8U);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      g.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(10 * x + y);
  cv::Mat got = d::_shrink_area(g, 2, 2);
  // Each output pixel averages a 4 x 4 block: 10 * 1.5 + 1.5 = 16.5 rounds to even 16.
  EXPECT_EQ(got.at<std::uint8_t>(0, 0), 16);
  // Columns and rows 4 to 7 both average 5.5, so the true mean is 60.5 and the half goes to the
  // even 60; rounding halves up would give 61.
  EXPECT_EQ(got.at<std::uint8_t>(1, 1), 10 * 5.5 + 5.5 - 0.5);
  EXPECT_EQ(d::_shrink_area(g, 8, 8).at<std::uint8_t>(3, 5), 53);
}

TEST(Scan, ShrinkAreaIsOpenCvsAreaResize) {
  cv::Mat g(203, 1001, CV_8U);
  cv::randu(g, 0, 256);
  // The first two sizes do not divide the source evenly (1001 / 250 = 4.004), so border pixels are
  // shared between neighbouring cells. The third is the source size itself.
  for (cv::Size to : {cv::Size(250, 50), cv::Size(333, 101), cv::Size(1001, 203)}) {
    cv::Mat ours = d::_shrink_area(g, to.width, to.height), theirs;
    cv::resize(g, theirs, to, 0, 0, cv::INTER_AREA);
    EXPECT_LE(cv::norm(ours, theirs, cv::NORM_INF), 1) << to; // fixed-point rounding apart
  }
}

// Summed one row of sums at a time, the reduction must still add in the order of rows first
// and then the transposed columns, so that every half still rounds the same way. At 6 to 5 the
// weights are sixths, which floats hold inexactly, and many true averages end in a half.
TEST(Scan, ShrinkAreaSumsRowsThenTransposedRows) {
  cv::Mat g(300, 600, CV_8U);
  cv::randu(g, 0, 256);
  for (cv::Size to : {cv::Size(500, 250), cv::Size(137, 61), cv::Size(1, 1), cv::Size(600, 7),
                      cv::Size(3, 300)}) {
    // _shrink_rows reduces only the height, so the width is reduced by transposing, shrinking
    // again and transposing back. Values stay floats until convertTo rounds them once; rounding
    // between the two passes would move some averages across a half and break the exact match.
    cv::Mat across, back, want;
    cv::transpose(d::_shrink_rows(g, to.height), across);
    cv::transpose(d::_shrink_rows(across, to.width), back);
    back.convertTo(want, CV_8U);
    EXPECT_EQ(cv::norm(d::_shrink_area(g, to.width, to.height), want, cv::NORM_INF), 0) << to;
  }
}

TEST(Scan, EllipseMatchesTheStructuringElement) {
  EXPECT_EQ(d::_ellipse_half_widths(1), std::vector<int>{0});
  EXPECT_EQ(d::_ellipse_half_widths(7), (std::vector<int>{0, 2, 3, 3, 3, 2, 0}));
  EXPECT_EQ(d::_ellipse_half_widths(9), (std::vector<int>{0, 3, 3, 4, 4, 4, 3, 3, 0}));
  EXPECT_EQ(d::_ellipse_half_widths(19),
            (std::vector<int>{0, 4, 6, 7, 7, 8, 8, 9, 9, 9, 9, 9, 8, 8, 7, 7, 6, 4, 0}));
  // A half width w stands for a row of 2 * w + 1 pixels around the centre column: at size 7, row 1
  // has half width 2 and so 5 set pixels.
  for (int k = 3; k <= 41; k += 2) {
    cv::Mat el = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k));
    // The local d hides the namespace alias only as a plain name; before :: the compiler looks for
    // namespaces and types, so d:: still works here.
    auto d = d::_ellipse_half_widths(k);
    for (int i = 0; i < k; ++i)
      EXPECT_EQ(cv::countNonZero(el.row(i)), 2 * d[i] + 1) << "k " << k << " row " << i;
  }
}

TEST(Scan, MorphologyLeavesOutsidePixelsOut) {
  cv::Mat corner = cv::Mat::zeros(20, 20, CV_8U);
  corner.at<std::uint8_t>(0, 0) = 255;
  cv::Mat grown = d::_morph_ellipse(corner, 7, d::MorphOp::Max);
  auto hw = d::_ellipse_half_widths(7);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      // A pixel turns white when the element centred on it reaches the corner. With size 7 the
      // centre row is 3: at y = 0 that holds for x up to hw[3] = 3, at y = 3 only for x = 0. The
      // test y <= 3 must come first, as it keeps the index within the seven entries.
      bool inside = y <= 3 && x <= hw[3 + y]; // the lower-right quarter of the ellipse
      EXPECT_EQ(grown.at<std::uint8_t>(y, x), inside ? 255 : 0) << y << "," << x;
    }

  // If pixels outside the image counted as 0, the minimum would eat a dark rim into this all-white
  // picture.
  cv::Mat white(15, 12, CV_8U, cv::Scalar(255));
  EXPECT_EQ(cv::countNonZero(d::_morph_ellipse(white, 9, d::MorphOp::Min) != 255), 0);
  cv::Mat one = cv::Mat(5, 5, CV_8U);
  cv::randu(one, 0, 256);
  EXPECT_EQ(cv::norm(d::_morph_ellipse(one, 1, d::MorphOp::Max), one, cv::NORM_INF), 0);
}

TEST(Scan, MorphologyIsDilationAndErosionByTheEllipse) {
  // The fixed seed gives the same noise on each run, so a mismatch can be reproduced.
  cv::RNG rng(11);
  for (int k : {3, 7, 19, 31}) {
    // Images narrower and shorter than the element too, and sparse ink as well as noise.
    for (cv::Size s : {cv::Size(97, 64), cv::Size(5, 40), cv::Size(40, 3), cv::Size(1, 1)}) {
      cv::Mat a(s, CV_8U);
      rng.fill(a, cv::RNG::UNIFORM, 0, 256);
      // The mask a > 230 is 255 for 25 of the 256 possible values, so about a tenth of its pixels
      // are set.
      for (const cv::Mat &img : {a, cv::Mat(a > 230)}) {
        cv::Mat el = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k)), grown, shrunk;
        // With their default border value, OpenCV's dilate and erode also ignore pixels outside
        // the image, so the comparison can be exact right up to the edges.
        cv::dilate(img, grown, el);
        cv::erode(img, shrunk, el);
        EXPECT_EQ(cv::norm(d::_morph_ellipse(img, k, d::MorphOp::Max), grown, cv::NORM_INF), 0)
            << "k " << k << " " << s;
        EXPECT_EQ(cv::norm(d::_morph_ellipse(img, k, d::MorphOp::Min), shrunk, cv::NORM_INF), 0)
            << "k " << k << " " << s;
      }
    }
  }
}

TEST(Scan, EnlargeBlendsTheNearestCentres) {
  // Column x samples (x + 0.5) * 2 / 8 - 0.5; before the first and past the last centre the
  // edge pixel stands alone.
  cv::Mat ramp = (cv::Mat_<std::uint8_t>(1, 2) << 0, 200);
  cv::Mat rows = d::_enlarge(ramp, cv::Size(8, 3));
  // Column 2 samples 2.5 / 4 - 0.5 = 0.125, an eighth of the way from 0 to 200, which is 25.
  // Column 1 lands at -0.125 and column 6 at 1.125, both beyond the centres, so they take the edge
  // values 0 and 200.
  const cv::Mat want = (cv::Mat_<std::uint8_t>(1, 8) << 0, 0, 25, 75, 125, 175, 200, 200);
  for (int y = 0; y < 3; ++y)
    EXPECT_EQ(cv::norm(rows.row(y), want, cv::NORM_INF), 0) << rows.row(y);

  cv::Mat flat(7, 5, CV_8U, cv::Scalar(255));
  EXPECT_EQ(cv::countNonZero(d::_enlarge(flat, cv::Size(29, 31)) != 255), 0);

  cv::RNG rng(4);
  // The pairs cover a whole factor of 4, uneven factors such as 2001 / 250, a single pixel with no
  // neighbour to blend, and a change in height alone.
  for (auto [from, to] : {std::pair{cv::Size(1000, 750), cv::Size(4000, 3000)},
                          {cv::Size(250, 190), cv::Size(2001, 1499)},
                          {cv::Size(37, 23), cv::Size(150, 95)},
                          {cv::Size(1, 1), cv::Size(3, 2)},
                          {cv::Size(9, 1), cv::Size(9, 4)}}) {
    cv::Mat small(from, CV_8U), theirs;
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat ours = d::_enlarge(small, to);
    cv::resize(small, theirs, to, 0, 0, cv::INTER_LINEAR);
    ASSERT_EQ(ours.size(), to);
    EXPECT_LE(cv::norm(ours, theirs, cv::NORM_INF), 1) << from << " to " << to;
  }
}

TEST(Scan, MedianRemovesSpikesAndKeepsConstants) {
  // One spike among the 25 pixels of a 5 x 5 window can never be the middle value, so no trace of
  // it may remain.
  cv::Mat spike(9, 9, CV_8U, cv::Scalar(40));
  spike.at<std::uint8_t>(4, 4) = 250;
  EXPECT_EQ(cv::countNonZero(d::_median5(spike) != 40), 0);
  // The window is larger than this image and the 3 x 7 one below. If the missing pixels were taken
  // as 0 they would outnumber the real ones and turn the single pixel black.
  cv::Mat tiny(1, 1, CV_8U, cv::Scalar(123));
  cv::Mat t = d::_median5(tiny);
  ASSERT_EQ(t.size(), cv::Size(1, 1));
  EXPECT_EQ(t.at<std::uint8_t>(0, 0), 123);
  cv::Mat flat(3, 7, CV_8U, cv::Scalar(9));
  EXPECT_EQ(cv::countNonZero(d::_median5(flat) != 9), 0);
}

TEST(Scan, KernelLightingAndLevelsFollowTheirFormulas) {
  // The size has a floor of 7 and is odd in each case here, so the element has a centre pixel. The
  // longer side does not set it: 400 x 120 gives 7 while 240 x 300 gives 9.
  EXPECT_EQ(d::_kernel_size(1, 1), 7);
  EXPECT_EQ(d::_kernel_size(400, 120), 7);
  EXPECT_EQ(d::_kernel_size(240, 300), 9);
  EXPECT_EQ(d::_kernel_size(640, 480), 19);
  EXPECT_EQ(d::_kernel_size(1000, 750), 31);

  // The arguments are the grey value and its background, and the result is 255 * grey /
  // background, capped at 255: 200 over 100 would be 510.
  EXPECT_EQ(d::_normalise(1, 2), 128); // 127.5 to even
  EXPECT_EQ(d::_normalise(1, 6), 42);  // 42.5 to even
  EXPECT_EQ(d::_normalise(1, 0), 255); // a zero background counts as 1
  EXPECT_EQ(d::_normalise(0, 0), 0);
  EXPECT_EQ(d::_normalise(200, 100), 255);
  EXPECT_EQ(d::_normalise(100, 200), 128);

  for (int n = 0; n <= 110; ++n)
    EXPECT_EQ(d::_level(n), 0);
  for (int n = 215; n <= 255; ++n)
    EXPECT_EQ(d::_level(n), 255);
  EXPECT_EQ(d::_level(111), 2);
  EXPECT_EQ(d::_level(131), 51);
  EXPECT_EQ(d::_level(152), 102);
  EXPECT_EQ(d::_level(214), 252);
  // Between 110 and 215 the level rises from 0 to 255 over 105 steps, and 255 / 105 is 17 / 7. The
  // division comes last and drops the fraction: 111 gives 17 / 7 = 2, 214 gives 1768 / 7 = 252.
  for (int n = 110; n <= 215; ++n)
    EXPECT_EQ(d::_level(n), 17 * (n - 110) / 7) << n;
}

TEST(Scan, KeepsTheSizeAndGivesOneGreyChannel) {
  for (cv::Size s : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(2, 9), cv::Size(101, 57)}) {
    cv::Mat colour(s, CV_8UC3, cv::Scalar(120, 140, 160));
    // A plain cv::Mat copy would share its pixels with colour and so could not reveal a change;
    // clone gives it pixels of its own.
    cv::Mat before = colour.clone();
    cv::Mat out = ip::scan_bw(colour);
    EXPECT_EQ(out.size(), s);
    EXPECT_EQ(out.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(out != 255), 0) << "a uniform photo becomes white";
    EXPECT_EQ(cv::norm(colour, before, cv::NORM_INF), 0) << "the input is not changed";
  }
  // A uniform photo normally turns white because each pixel equals its background. Black is the
  // exception: the zero background counts as 1, and 0 / 1 stays 0.
  cv::Mat black = cv::Mat::zeros(40, 30, CV_8U);
  EXPECT_EQ(cv::countNonZero(ip::scan_bw(black)), 0);
}

TEST(Scan, PagePhotoBecomesACleanScan) {
  auto page = qbl::photo_fixtures::page_photo(1200, 900,
                                              {{"x = (-b + sqrt(b^2 - 4ac)) / 2a", {0.08, 0.1}},
                                               {"E = mc^2", {0.5, 0.5}},
                                               {"a^2 + b^2 = c^2", {0.1, 0.8}}});
  cv::Mat scan = ip::scan_bw(page.image);
  cv::Mat paper(scan.size(), CV_8U, cv::Scalar(255));
  for (const auto &line : page.lines) {
    // Adding 16 to the size and moving the corner back by 8 leaves a margin of 8 pixels on every
    // side, so soft stroke edges are not counted as paper.
    cv::Rect grown = line.ink + cv::Size(16, 16) - cv::Point(8, 8);
    // The grown box may pass the border of the picture, and OpenCV throws for a region outside the
    // matrix, hence the intersection.
    paper(grown & cv::Rect({}, scan.size())).setTo(0);
    cv::Mat inside = scan(line.ink);
    double dark = cv::countNonZero(inside < 64) / static_cast<double>(inside.total());
    EXPECT_GT(dark, 0.08) << line.text; // the strokes came out black
  }
  // Paper is white everywhere, in the bright corner and in the shadowed one alike.
  cv::Mat paper_px = scan.clone();
  // Everything that is not paper is painted white, so the count below finds only marks on the
  // paper. The bound of 0.002 allows fewer than 2160 of the 1,080,000 pixels.
  paper_px.setTo(255, paper == 0);
  double not_white = cv::countNonZero(paper_px != 255) / static_cast<double>(scan.total());
  EXPECT_LT(not_white, 0.002);
  cv::Mat grey;
  cv::cvtColor(page.image, grey, cv::COLOR_BGR2GRAY);
  EXPECT_GT(cv::mean(grey(cv::Rect(0, 0, 50, 50)))[0] -
                cv::mean(grey(cv::Rect(1150, 850, 50, 50)))[0],
            40); // the photo really had uneven light
}

// Big photos estimate the lighting at a bounded size. Up to that size nothing changes; past it
// the coarser estimate gives the same scan up to a few pixels at stroke edges.
TEST(Scan, LightingIsEstimatedAtABoundedSize) {
  EXPECT_EQ(d::_working_size(4000, 3000, 1000), cv::Size(1000, 750));
  EXPECT_EQ(d::_working_size(8000, 6000, 1000), cv::Size(1000, 750));
  // The sides shrink by one factor: 6000 / 1000 = 6, and 200 / 6 is cut to 33. The next case shows
  // that neither side falls below one pixel.
  EXPECT_EQ(d::_working_size(6000, 200, 1000), cv::Size(1000, 33));
  EXPECT_EQ(d::_working_size(2, 3, 1000), cv::Size(1, 1));

  auto page = qbl::photo_fixtures::page_photo(
      1200, 900, {{"x = (a + b)^2 / 2c", {0.1, 0.2}}, {"E = mc^2", {0.5, 0.6}}});
  cv::Mat grey;
  cv::cvtColor(page.image, grey, cv::COLOR_BGR2GRAY);
  const cv::Mat fine = d::_background(grey, 1000), coarse = d::_background(grey, 150);
  // A quarter of 1200 x 900 is 300 x 225, which fits the limits 1000 and 300 alike, but not 150.
  EXPECT_EQ(cv::norm(fine, d::_background(grey, 300), cv::NORM_INF), 0); // not reduced
  cv::Mat diff;
  cv::absdiff(fine, coarse, diff);
  EXPECT_LT(cv::mean(diff)[0], 2.0);
  auto scan_with = [&](const cv::Mat &bg) {
    cv::Mat out(grey.size(), CV_8U);
    for (int y = 0; y < grey.rows; ++y)
      for (int x = 0; x < grey.cols; ++x)
        out.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(
            d::_level(d::_normalise(grey.at<std::uint8_t>(y, x), bg.at<std::uint8_t>(y, x))));
    return out;
  };
  const cv::Mat a = scan_with(fine), b = scan_with(coarse);
  // This exact match shows that scan_with does what scan_bw does, so the difference between a and
  // b further down comes from the lighting estimate alone.
  EXPECT_EQ(cv::norm(a, ip::scan_bw(page.image), cv::NORM_INF), 0);
  const cv::Mat grey_before = grey.clone();
  EXPECT_EQ(cv::norm(a, ip::scan_bw(grey), cv::NORM_INF), 0) << "a grey photo scans alike";
  EXPECT_EQ(cv::norm(grey, grey_before, cv::NORM_INF), 0) << "and is not changed";
  cv::Mat apart;
  cv::absdiff(a, b, apart);
  EXPECT_LT(cv::countNonZero(apart > 64) / static_cast<double>(a.total()), 0.005);
}

// Full-size results reuse the memory of the last one dropped, never of one still held: scans
// of one size on one thread and on another, some results kept and some not.
TEST(Scan, KeptResultsStayWholeWhileLaterScansReuseDroppedOnes) {
  auto page = qbl::photo_fixtures::page_photo(2400, 1800, {{"E = mc^2", {0.3, 0.4}}});
  cv::Mat other = page.image.clone();
  cv::rectangle(other, cv::Rect(100, 100, 600, 400), cv::Scalar(0, 0, 0), cv::FILLED);
  // The clones keep the expected pixels in memory of their own, and the scans they came from are
  // dropped at once.
  const cv::Mat want_page = ip::scan_bw(page.image).clone();
  const cv::Mat want_other = ip::scan_bw(other).clone();

  cv::Mat kept = ip::scan_bw(page.image);
  // Kept only as an address to compare; the memory behind it is not read once its owner is gone.
  const uchar *dropped = nullptr;
  for (int i = 0; i < 3; ++i) {
    // The two photos alternate, so pixels left over from the previous scan in reused memory would
    // show up in the comparison. next is released at the end of each round, which is what makes
    // its memory available to the following one.
    cv::Mat next = ip::scan_bw(i % 2 ? page.image : other);
    EXPECT_NE(next.data, kept.data) << "a held result is never handed out again";
    EXPECT_EQ(cv::norm(next, i % 2 ? want_page : want_other, cv::NORM_INF), 0);
    if (dropped) {
      EXPECT_EQ(next.data, dropped) << "the dropped result's memory serves the next scan";
    }
    dropped = next.data;
  }
  std::thread([&] {
    cv::Mat there = ip::scan_bw(other);
    EXPECT_NE(there.data, kept.data);
    EXPECT_EQ(cv::norm(there, want_other, cv::NORM_INF), 0);
  }).join();
  EXPECT_EQ(cv::norm(kept, want_page, cv::NORM_INF), 0) << "the kept result is untouched";
}
