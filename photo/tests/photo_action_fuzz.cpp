// Photo action strings and photo bytes come from the tablet.
#include "photo/imageprep.h"

#include "foundation/userfaults.h"
#include "support/memaccount.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  try {
    if (data[0] & 1) {
      auto parsed = qbl::imageprep::parse_action(
          std::string_view(reinterpret_cast<const char *>(rest.data()), rest.size()));
      if (parsed.params && parsed.params->crop) {
        auto [x0, y0, x1, y1] = *parsed.params->crop;
        if (!(0 <= x0 && x0 < x1 && x1 <= 1 && 0 <= y0 && y0 < y1 && y1 <= 1))
          __builtin_trap();
      }
    } else if (data[0] & 2) {
      // Read for detection: never past its working size.
      const auto photo = qbl::imageprep::decode(rest, 1600);
      if (std::max(photo.pixels.cols, photo.pixels.rows) > 1600)
        __builtin_trap();
    } else {
      qbl::imageprep::decode(rest);
    }
  } catch (const qbl::userfaults::BadInput &) {
  } catch (const qbl::memaccount::OverShareError &) { // a photo too large for one job
  }
  return 0;
}
