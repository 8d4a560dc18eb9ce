// Any program can put a bitmap on the clipboard.
#include "shell/clip.h"

#include "foundation/userfaults.h"
#include "support/memaccount.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  try {
    cv::Mat img =
        qbl::clip::_dib_to_image(std::string_view(reinterpret_cast<const char *>(data), size));
    if (img.empty() || img.type() != CV_8UC3)
      __builtin_trap();
  } catch (const qbl::userfaults::BadInput &) {
  } catch (const qbl::memaccount::OverShareError &) { // a picture too large for one job
  }
  return 0;
}
