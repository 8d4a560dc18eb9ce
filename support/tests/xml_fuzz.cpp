#include <cstddef>
#include <cstdint>
#include <string_view>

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
  return 0;
}
