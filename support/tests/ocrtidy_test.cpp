/*
 * Feeds OCR results and page images through the ocrtidy helpers and compares what comes back: CJK
 * text wrapped for LaTeX, white space collapsed, pages cropped to their dark pixels.
 */
#include "support/ocrtidy.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using namespace qbl;

TEST(Ocrtidy, ChineseOutsideTextGroupsIsWrapped) {
  // The \texta row guards against matching \text as a mere prefix: it is another command, so 乙
  // after it still gets its own group.
  struct {
    std::string in, out;
  } cases[] = {
      {"F_{合}=ma", "F_{\\text{合}}=ma"},
      {"v_{\\text{平均}}", "v_{\\text{平均}}"},
      {"\\text{速度 v} + 初速", "\\text{速度 v} + \\text{初速}"},
      {"\\mathrm {甲}", "\\mathrm {甲}"},
      {"x^2", "x^2"},
      {"\\texta 乙", "\\texta \\text{乙}"},
      {"{\\text{a}}丙", "{\\text{a}}\\text{丙}"},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(ocrtidy::fix_cjk(c.in), c.out) << c.in;
}

TEST(Ocrtidy, WhiteSpaceRunsBecomeOneSpace) {
  EXPECT_EQ(ocrtidy::tidy_spaces("  a \n\t b\u3000\u00a0c  "), "a b c");
  EXPECT_EQ(ocrtidy::tidy_spaces(" \n "), "");
}

// The margin is 8 pixels a side: 20 + 2 * 8 = 36 wide, 10 + 2 * 8 = 26 high.
TEST(Ocrtidy, CropKeepsTheInkWithAMargin) {
  cv::Mat page(200, 300, CV_8UC3, cv::Scalar(255, 255, 255));
  cv::rectangle(page, cv::Rect(100, 50, 20, 10), cv::Scalar(0, 0, 0), cv::FILLED);
  cv::Mat cut = ocrtidy::crop_to_ink(page);
  EXPECT_EQ(cut.cols, 36);
  EXPECT_EQ(cut.rows, 26);
  cv::Mat blank(10, 10, CV_8UC1, cv::Scalar(255));
  EXPECT_EQ(ocrtidy::crop_to_ink(blank).size(), blank.size());
  cv::Mat corner(5, 5, CV_8UC4, cv::Scalar(255, 255, 255, 255));
  corner.at<cv::Vec4b>(0, 0) = {0, 0, 0, 255};
  cv::Mat c = ocrtidy::crop_to_ink(corner);
  EXPECT_EQ(c.size(), cv::Size(5, 5));
}
