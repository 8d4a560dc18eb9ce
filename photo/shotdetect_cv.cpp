/*
 * Turns a grey page into boxes around its blocks of writing, measured in pixels of a working copy.
 * The page is evened out against its own background and thresholded to strokes, and a widened copy
 * of those strokes decides which of them form one block. Each block is then measured on the
 * unwidened strokes, so its box hugs the ink. Boxes leave through the caller's callback, and
 * exceptions stop at the C entry point as -1 with a message.
 */
#include "photo/shotdetect_cv.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>

namespace {

constexpr int MIN_BACKGROUND_KERNEL = 15;
constexpr double TOO_SMALL = 0.0015;
constexpr double PAGE_W = 0.97, PAGE_H = 0.9;
constexpr int BORDER_MARGIN = 2;
constexpr double SLIVER = 0.04;
constexpr int MIN_INK = 20;

void find_ink(const cv::Mat &gray, int max_edge, int &w, int &h, QblInkSink sink, void *ctx) {
  // Capped at 1, so a small page is never enlarged; 4000 x 3000 with max_edge 1600 gives 0.4, a
  // 1600 x 1200 copy.
  double scale = std::min(1.0, static_cast<double>(max_edge) / std::max(gray.rows, gray.cols));
  cv::Mat work = gray;
  if (scale < 1) {
    const cv::Size size(cvRound(gray.cols * scale), cvRound(gray.rows * scale));
    if (size.width >= 1 && size.height >= 1)
      cv::resize(gray, work, cv::Size(), scale, scale, cv::INTER_AREA);
    else // a strip keeps one pixel across
      cv::resize(gray, work, cv::Size(std::max(size.width, 1), std::max(size.height, 1)), 0, 0,
                 cv::INTER_AREA);
  }
  h = work.rows;
  w = work.cols;

  // Closing with a disc wider than the strokes leaves the paper's brightness and shading.
  int k = std::max(MIN_BACKGROUND_KERNEL, (std::min(w, h) / 25) | 1);
  cv::Mat bg, flat, binary, strokes, joined;
  // k is odd so the disc has a centre pixel: 1200 / 25 = 48, and | 1 makes it 49.
  cv::morphologyEx(work, bg, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k)));
  cv::divide(work, bg, flat, 255);
  // Inverted, so ink is non-zero, as the opening, dilation and labelling below need.
  cv::adaptiveThreshold(flat, binary, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY_INV,
                        31, 15);
  cv::morphologyEx(binary, strokes, cv::MORPH_OPEN, cv::Mat::ones(2, 2, CV_8U));
  // Wider than high, so the symbols of one line run together while lines stay apart.
  int kx = std::max(9, static_cast<int>(0.03 * w));
  int ky = std::max(5, static_cast<int>(0.015 * h));
  cv::dilate(strokes, joined, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kx, ky)));

  cv::Mat labels, stats, centroids;
  int n = cv::connectedComponentsWithStats(joined, labels, stats, centroids, 8, CV_32S);
  // Label 0 is the background.
  for (int i = 1; i < n; ++i) {
    int x = stats.at<int>(i, cv::CC_STAT_LEFT), y = stats.at<int>(i, cv::CC_STAT_TOP);
    int bw = stats.at<int>(i, cv::CC_STAT_WIDTH), bh = stats.at<int>(i, cv::CC_STAT_HEIGHT);
    if (static_cast<double>(bw) * bh < TOO_SMALL * w * h)
      continue;
    if (bw > PAGE_W * w && bh > PAGE_H * h)
      continue;
    bool at_border = x <= BORDER_MARGIN || y <= BORDER_MARGIN || x + bw >= w - BORDER_MARGIN ||
                     y + bh >= h - BORDER_MARGIN;
    // Drops thin strips along an edge: at a width of 1600, those under 64 pixels wide.
    if (at_border && std::min(static_cast<double>(bw) / w, static_cast<double>(bh) / h) < SLIVER)
      continue;
    int count = 0, cx0 = bw, cx1 = -1, cy0 = bh, cy1 = -1;
    for (int r = 0; r < bh; ++r) {
      const int *lab = labels.ptr<int>(y + r) + x;
      const unsigned char *ink = strokes.ptr<unsigned char>(y + r) + x;
      for (int c = 0; c < bw; ++c) {
        // Another block's ink can lie inside this block's rectangle, so the label is checked too.
        if (lab[c] != i || !ink[c])
          continue;
        ++count;
        cx0 = std::min(cx0, c);
        cx1 = std::max(cx1, c);
        cy0 = std::min(cy0, r);
        cy1 = std::max(cy1, r);
      }
    }
    if (count < MIN_INK)
      continue;
    sink(ctx, QblInkBox{x + cx0, y + cy0, x + cx1 + 1, y + cy1 + 1});
  }
}

} // namespace

extern "C" {

int qbl_shotdetect_cv_abi(void) { return QBL_SHOTDETECT_CV_ABI; }

int qbl_shotdetect_find_ink(const unsigned char *gray, int rows, int cols, size_t step,
                            int max_edge, int *work_w, int *work_h, QblInkSink sink, void *ctx,
                            char *err, size_t err_len) {
  try {
    // Wraps the caller's buffer without copying; find_ink only reads it.
    cv::Mat page(rows, cols, CV_8U, const_cast<unsigned char *>(gray), step);
    // A failure here can come after some boxes have already reached sink.
    find_ink(page, max_edge, *work_w, *work_h, sink, ctx);
    return 0;
  } catch (const std::exception &e) {
    std::snprintf(err, err_len, "%s", e.what());
  } catch (...) {
    std::snprintf(err, err_len, "unknown failure");
  }
  return -1;
}
}
