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
// Lighting correction of grey level g over background level b: 255 g / max(b, 1), rounded.
int _normalise(int g, int b);
// Tone level of a lighting-corrected value.
int _level(int norm);
// Width and height the file header announces, for the formats that are decoded.
std::optional<std::pair<long long, long long>> _probe_size(std::span<const std::uint8_t> data);

} // namespace qbl::imageprep::detail
