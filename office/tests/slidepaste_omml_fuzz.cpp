#include "office/slidepaste.h"

#include "foundation/userfaults.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Any text gives equation content or BadInput, nothing else.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  try {
    qbl::slidepaste::_omath_inner(std::string_view(reinterpret_cast<const char *>(data), size));
  } catch (const qbl::userfaults::BadInput &) {
  }
  return 0;
}
