// Boxes and recognised LaTeX reach shotdetect from the tablet and the engines.
#include "photo/shotdetect.h"

#include "support/errors.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  qbl::shotdetect::looks_like_text(text);
  // Exceptions are off for this parse, so malformed JSON gives a discarded value instead of a
  // throw.
  nlohmann::ordered_json raw = nlohmann::ordered_json::parse(text, nullptr, false);
  if (raw.is_discarded())
    return 0;
  try {
    // The whole condition is negated, so a NaN corner, which fails its comparisons, traps as well.
    for (const auto &b : qbl::shotdetect::valid_boxes(raw))
      if (!(0 <= b[0] && b[0] < b[2] && b[2] <= 1 && 0 <= b[1] && b[1] < b[3] && b[3] <= 1))
        __builtin_trap();
  } catch (const qbl::errors::WrongTypeError &) {
  }
  return 0;
}
