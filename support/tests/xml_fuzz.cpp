#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/text.h"
#include "support/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view s(reinterpret_cast<const char *>(data), size);
  try {
    auto d = qbl::xml::parse_strict(s);
    qbl::xml::serialize_doc(d.get());
  } catch (const qbl::xml::XmlError &) {
  }
  try {
    if (auto d = qbl::xml::parse_recover(s))
      qbl::xml::descendants(xmlDocGetRootElement(d.get()), "", "a");
    if (auto d = qbl::xml::parse_recover_unbounded(s))
      qbl::xml::serialize_doc(d.get());
  } catch (const qbl::xml::XmlError &) { // a DTD, refused by every parse
  }
  // Text in another encoding comes out as UTF-8, or is refused.
  try {
    if (auto u = qbl::xml::as_utf8(s, 4 * size + 64); u && !qbl::text::valid(*u))
      __builtin_trap();
  } catch (const qbl::xml::XmlError &) {
  }
  qbl::xml::carries(s);
  return 0;
}
