#pragma once
// The scan's building blocks, for the module itself and its tests.
#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace qbl::imageprep::detail {

enum class MorphOp { Max, Min };

// Area-average reduction of an 8-bit image to sw x sh.
cv::Mat _shrink_area(const cv::Mat &gray, int sw, int sh);
// The rows of an 8-bit or float image reduced to n weighted sums, as float.
cv::Mat _shrink_rows(const cv::Mat &a, int n);
// Half-width of each row of the elliptical k x k structuring element.
std::vector<int> _ellipse_half_widths(int k);
// Dilation (Max) or erosion (Min) by the elliptical k x k element; outside pixels take no part.
cv::Mat _morph_ellipse(const cv::Mat &a, int k, MorphOp op);
// 5 x 5 median with the border replicated.
cv::Mat _median5(const cv::Mat &a);
// Kernel size of the background estimate for a working size.
int _kernel_size(int sw, int sh);
// Longest side of the image the paper's lighting is estimated on. The lighting varies slowly,
// and the element grows with the side, so a larger one would only make big photos slower
// than their pixels.
inline constexpr int BACKGROUND_MAX_SIDE = 1000;
// The working size for a w x h photo: a quarter of each side, shrunk to max_side at most.
cv::Size _working_size(int w, int h, int max_side);
// The lighting of the paper at the working size: the shrunk photo closed and median-filtered.
cv::Mat _working_background(const cv::Mat &gray, int max_side);
// Bilinear enlargement of an 8-bit image to size, pixel centres aligned, edges repeated.
cv::Mat _enlarge(const cv::Mat &small, cv::Size size);
// The lighting of the paper at every pixel of the grey photo, estimated at the working size.
cv::Mat _background(const cv::Mat &gray, int max_side);
// Lighting correction of grey level g over background level b: 255 g / max(b, 1), rounded.
int _normalise(int g, int b);
// Tone level of a lighting-corrected value.
int _level(int norm);

} // namespace qbl::imageprep::detail
