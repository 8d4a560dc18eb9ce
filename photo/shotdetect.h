#pragma once
// Formula regions of a photographed page: automatic detection (its OpenCV part is a module
// opened on first use), the merge of pieces of one formula, cuts for recognition, the check of
// boxes drawn on the tablet, and the recognition of many regions at once.
#include "photo/imageprep.h"
#include "support/json.h"

#include <opencv2/core.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::shotdetect {

// Longest edge of the working copy that detection runs on, pixels.
inline constexpr int DETECT_MAX_EDGE = 1600;
// Longest edge of a region handed to recognition, pixels.
inline constexpr int CROP_MAX_EDGE = 1600;
// Margin detection adds around each box, as a fraction of the photo.
inline constexpr double CROP_PAD = 0.012;
// Most boxes detection answers and valid_boxes accepts.
inline constexpr int MAX_BOXES = 40;
// Regions recognised at a time with an online engine.
inline constexpr int PARALLEL_CLOUD = 4;
// Pieces of one formula line: at most this far apart (fraction of the width) ...
inline constexpr double ROW_GAP = 0.05;
// ... and overlapping vertically by at least this share of the smaller height.
inline constexpr double ROW_OVERLAP = 0.5;

// [x0, y0, x1, y1] as fractions of the upright photo, origin top left, y downwards.
using NormBox = std::array<double, 4>;

// The proposed formula regions, in reading order; throws NotReady when the detection module
// cannot be loaded.
std::vector<NormBox> detect(const imageprep::Photo &image);
// Where detection's module is looked for (default: beside this library); a change drops the
// module loaded so far, so the next detection loads it again.
void set_cv_module_path(std::string path);
// The photo upright, as an 8-bit grey matrix.
cv::Mat _load(const imageprep::Photo &image);

// The raw boxes without the sheet of paper: a box that holds another box whole and spans more
// than half the photo each way is the sheet's outline on a desk, not a formula, and so is a box
// on or just beside that outline.
std::vector<NormBox> _drop_paper(const std::vector<NormBox> &boxes);
// True when the two boxes belong to one formula: they share area, or sit on one line close by.
bool _same_formula(const NormBox &a, const NormBox &b);
// A new list in which the boxes of one formula are replaced by their union.
std::vector<NormBox> _merge_overlapping(const std::vector<NormBox> &boxes);

// One region of the photo as a colour (BGR) matrix, longer side at most CROP_MAX_EDGE; the box
// is clamped to the photo and cut at least 2 x 2 pixels.
cv::Mat crop(const imageprep::Photo &image, const NormBox &box);
// The same cut from a photo that is already upright and in colour.
cv::Mat crop_upright(const cv::Mat &upright_bgr, const NormBox &box);

// The usable boxes of a tablet's "boxes" value, in the order sent, at most MAX_BOXES; throws
// errors::WrongTypeError when the value is neither empty nor a list.
std::vector<NormBox> valid_boxes(const json::Json &raw);

// Outcome of recognising one region.
struct BoxResult {
  bool ok = false;
  std::string latex;
  std::optional<std::string> engine;
  std::string note;
  std::string error;
};
// {"ok", "latex", "engine", "note", "error"} in that order.
json::Json to_json(const BoxResult &result);

// The recognition entry: a colour region in, a {"latex", "engine", "note"} map out; throws when
// the region cannot be recognised.
using Recognize = std::function<json::Json(const cv::Mat &region)>;

// Recognises every box of the photo, up to `parallel` at a time; one result per box, in box
// order. A region that fails gets a failed result and spoils no other.
std::vector<BoxResult> recognize_boxes(const imageprep::Photo &image,
                                       const std::vector<NormBox> &boxes,
                                       const Recognize &recognize, int parallel = 1);
// Regions recognised at a time for an engine setting: PARALLEL_CLOUD for the online engines.
int parallel_for_engine(std::string_view engine);

// True when recognised LaTeX reads as a line of CJK text rather than a formula.
bool looks_like_text(std::optional<std::string_view> latex);

} // namespace qbl::shotdetect
