#pragma once
// Generated photos for the photo tests and benchmarks: pages with typeset formulas that look
// photographed, and JPEGs carrying an EXIF orientation.
#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace qbl::photo_fixtures {

// One formula line drawn on a page: its text and where its ink lies, in pixels.
struct DrawnLine {
  std::string text;
  cv::Rect ink;
};

struct Page {
  cv::Mat image; // BGR
  std::vector<DrawnLine> lines;
};

// A page photo: paper with noise, a lighting gradient and a little blur, and formula lines
// whose top-left corners are given as fractions of the page.
Page page_photo(int width, int height,
                const std::vector<std::pair<std::string, cv::Point2d>> &lines, unsigned seed = 7);

// The same page with the formula lines set in a serif TrueType font by Cairo; a '^' raises the
// character after it as an exponent.
Page typeset_page_photo(int width, int height,
                        const std::vector<std::pair<std::string, cv::Point2d>> &lines,
                        unsigned seed = 7);

// The same typeset page as a sheet lying on a dark wooden desk: the desk shows on every side,
// the sheet casts a soft shadow, and the lines' ink is given in pixels of the whole photo.
Page desk_photo(int width, int height,
                const std::vector<std::pair<std::string, cv::Point2d>> &lines, unsigned seed = 7);

// JPEG bytes of an image, with an EXIF orientation tag when orientation is 1..8.
std::vector<std::uint8_t> jpeg_with_orientation(const cv::Mat &img, int orientation,
                                                int quality = 90);

// A 4 x 2 palette PNG: entries 0 (RGB 10, 20, 30) and 1 (red) in alternating columns.
std::vector<std::uint8_t> palette_png();

// PNG bytes of an image.
std::vector<std::uint8_t> png(const cv::Mat &img);

// PNG bytes with an eXIf chunk, and lossless WebP bytes with an EXIF chunk (an extended file),
// each carrying the EXIF orientation 1..8.
std::vector<std::uint8_t> png_with_orientation(const cv::Mat &img, int orientation);
std::vector<std::uint8_t> webp_with_orientation(const cv::Mat &img, int orientation);

} // namespace qbl::photo_fixtures
