#pragma once
// Clean-up around the local model: the image cut to its ink before it is sent, and the
// model's LaTeX with Chinese text wrapped and white space tidied.
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

namespace qbl::ocrtidy {

// The image cut to the box around its dark strokes, with a small margin; an image without
// ink comes back unchanged. Never smaller than 1 x 1.
cv::Mat crop_to_ink(const cv::Mat &image);
// Runs of Chinese characters outside \text{...}-like groups wrapped in \text{}.
std::string fix_cjk(std::string_view latex);
// Runs of white space (any Unicode kind) as one ASCII space, trimmed at both ends.
std::string tidy_spaces(std::string_view latex);

} // namespace qbl::ocrtidy
