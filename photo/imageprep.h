#pragma once
// Photos a tablet sends: the photo action string, decoding with the EXIF orientation, the
// user's rotation and crop, the black-and-white scan, and the files and previews made of them.
// Images are OpenCV matrices of 8-bit grey (1 channel) or colour (3 channels, BGR order).
#include <opencv2/core.hpp>

#include "foundation/userfaults.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::imageprep {

// The photo action names, in this order.
inline constexpr std::array<std::string_view, 2> PHOTO_ACTIONS{"ppt_picture", "photo_scan_preview"};
// Longest side of the scan preview, pixels.
inline constexpr int PREVIEW_MAX_EDGE = 1280;
// Smallest crop width and height, as a fraction of the photo.
inline constexpr double MIN_CROP = 0.02;
// Tone levels of the scan: at and below black a pixel is 0, at and above white 255.
inline constexpr int BW_BLACK = 110;
inline constexpr int BW_WHITE = 215;
// Crop box x0, y0, x1, y1 as fractions of the oriented, rotated photo.
using Crop = std::array<double, 4>;

// The validated parameters of a photo action.
struct PhotoParams {
  int rot = 0;              // clockwise quarter turns in degrees: 0, 90, 180 or 270
  std::optional<Crop> crop; // none: no crop
  bool scan = false;        // make a black-and-white scan
};

// The normalised action name, with the parameters when it names a photo action.
struct ParsedAction {
  std::string name;
  std::optional<PhotoParams> params;
};

// Reads an action text ("ppt_picture?rot=90&crop=..."); throws BadInput "bad_photo_params".
ParsedAction parse_action(std::optional<std::string_view> action);

// A decoded photo as it was stored, with the EXIF orientation (1..8) it still has to get.
struct Photo {
  cv::Mat pixels; // 8-bit grey or BGR
  int orientation = 1;
  cv::Size stored = {}; // the file's own size, as stored; the pixels may be reduced from it
};

// Decodes photo bytes without orienting them; throws BadInput "no_image" or "bad_image" (also
// for a picture past the image codecs' own size bounds). The orientation is read from the EXIF
// data of a JPEG, PNG or WebP file.
Photo decode(std::span<const std::uint8_t> data);
// decode for a step that works on at most max_edge pixels on the longer side: a larger photo
// is reduced while it is read, so it never exists at its full size.
Photo decode(std::span<const std::uint8_t> data, int max_edge);
// The photo's own size once upright (the EXIF quarter turns swap its sides).
cv::Size upright_size(const Photo &photo);
// The refusal of a photo whose pixels and their copies need more than one request's share of
// the memory account (memaccount::OverShareError).
userfaults::BadInput too_large();
// A copy of a photo's pixels about to be made (size x type), reserved from the memory account in
// the thread's job as its decode was, held until the job ends; nothing without one.
void reserve_copy(cv::Size size, int type);
// The photo turned upright by its EXIF orientation (a new matrix, or the pixels themselves).
cv::Mat upright(const Photo &photo);
// decode, then upright: the photo as the user saw it.
cv::Mat load(std::span<const std::uint8_t> data);

// The image turned clockwise by rot and cut to crop (skipped when under 8 pixels).
cv::Mat rotate_crop(const cv::Mat &img, int rot, const std::optional<Crop> &crop);

// A clean black-and-white scan of a page photo: even lighting, black ink on white paper.
cv::Mat scan_bw(const cv::Mat &img);

// The picture file for the slide: PNG of the scan, or JPEG of the rotated and cropped photo.
std::vector<std::uint8_t> process(std::span<const std::uint8_t> data, int rot = 0,
                                  const std::optional<Crop> &crop = std::nullopt,
                                  bool scan = false);

// "data:image/png;base64,..." of the scan of the rotated and cropped photo, at most
// PREVIEW_MAX_EDGE pixels on its longer side.
std::string preview_data_url(std::span<const std::uint8_t> data, int rot = 0,
                             const std::optional<Crop> &crop = std::nullopt);

} // namespace qbl::imageprep
