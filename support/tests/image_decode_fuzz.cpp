// Photos, clipboard bitmaps and document pictures come from anywhere: every file decodes to an
// image of the kind asked for, or to nothing.
#include "support/imagecodec.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  using qbl::imagecodec::Pixels;
  const cv::Mat bgr = qbl::imagecodec::decode(bytes, Pixels::Bgr);
  if (!bgr.empty() && bgr.type() != CV_8UC3)
    __builtin_trap();
  const cv::Mat stored = qbl::imagecodec::decode(bytes, Pixels::AsStored);
  if (!stored.empty() && stored.depth() != CV_8U && stored.depth() != CV_16U)
    __builtin_trap();
  return 0;
}
