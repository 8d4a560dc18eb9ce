// The program's JSON reader against nlohmann's own: the same value for every text both take,
// and a refusal for every text the library refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view s(reinterpret_cast<const char *>(data), size);
  if (qbl::json::deeper_than(s))
    return 0;
  const qbl::json::Json ours = qbl::json::parse_or_discarded(s);
  const qbl::json::Json theirs = qbl::json::Json::parse(s.begin(), s.end(), nullptr, false);
  if (ours.is_discarded() != theirs.is_discarded())
    std::abort();
  if (!ours.is_discarded() &&
      (ours != theirs || qbl::json::dumps(ours) != qbl::json::dumps(theirs)))
    std::abort();
  return 0;
}
