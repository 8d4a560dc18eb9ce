// Photos, clipboard bitmaps and document pictures come from anywhere: every file decodes to an
// image of the kind asked for, or to nothing. A document picture is read at a few shown sizes
// and never larger than asked; a reduced photo never past its edge.
#include "support/imagecodec.h"
#include "support/memaccount.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void check(std::string_view bytes) {
  using qbl::imagecodec::Pixels;
  const cv::Mat bgr = qbl::imagecodec::decode(bytes, Pixels::Bgr);
  if (!bgr.empty() && bgr.type() != CV_8UC3)
    __builtin_trap();
  const cv::Mat stored = qbl::imagecodec::decode(bytes, Pixels::AsStored);
  if (!stored.empty() && stored.depth() != CV_8U && stored.depth() != CV_16U)
    __builtin_trap();
  (void)qbl::imagecodec::picture_head(bytes);
  for (cv::Size shown : {cv::Size(1 << 16, 1 << 16), cv::Size(37, 23), cv::Size(1, 1)}) {
    const cv::Mat p = qbl::imagecodec::decode_picture(bytes, shown);
    if (!p.empty() && ((p.type() != CV_8UC3 && p.type() != CV_8UC4) || p.cols > shown.width ||
                       p.rows > shown.height))
      __builtin_trap();
  }
  // A photo read for a step that works at a reduced size is never larger than that step.
  const bool sized = qbl::imagecodec::picture_head(bytes).width > 0;
  for (int edge : {1600, 7}) {
    const cv::Mat r = qbl::imagecodec::decode_reduced(bytes, edge);
    if (!r.empty() &&
        ((sized && std::max(r.cols, r.rows) > edge) || (r.depth() != CV_8U && r.depth() != CV_16U)))
      __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  try {
    check(std::string_view(reinterpret_cast<const char *>(data), size));
  } catch (const qbl::memaccount::OverShareError &) { // a picture too large for one job
  }
  return 0;
}
