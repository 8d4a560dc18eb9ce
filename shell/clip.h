#pragma once
// The image on the clipboard: a device-independent bitmap (CF_DIB, or CF_DIBV5) as the snip
// overlay and other programs put it there, read back as an OpenCV image.
#include <opencv2/core.hpp>

#include <optional>
#include <string_view>

namespace qbl::clip {

// Bitmaps with more pixels than this are refused before they are decoded.
inline constexpr long long MAX_PIXELS = 50'000'000;

// The clipboard image as 8-bit BGR, or nullopt when the clipboard holds no image; BadInput
// "bad_image" when the bitmap on it cannot be read.
std::optional<cv::Mat> get_clipboard_image();
// The clipboard's bitmap as it is stored (a packed DIB), undecoded; nullopt when it holds none.
std::optional<std::string> get_clipboard_dib();

// A packed DIB (BITMAPINFOHEADER or a later header, colour table, pixels) as 8-bit BGR.
cv::Mat _dib_to_image(std::string_view dib);

} // namespace qbl::clip
