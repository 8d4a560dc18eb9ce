#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mathconv/fieldcode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view s(reinterpret_cast<const char *>(data), size);
  // Never throws; a field that is not text-safe still comes back with a kind or none.
  auto r = qbl::fieldcode::convert_field(s);
  if (r.kind && *r.kind != "math" && *r.kind != "text")
    std::abort();
  if (!r.kind && !r.text.empty())
    std::abort();
  return 0;
}
