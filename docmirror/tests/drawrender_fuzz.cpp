#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docmirror/drawrender.h"
#include "support/xml.h"

// Any XML, read as a shape drawing; a returned list must serialise.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view s(reinterpret_cast<const char *>(data), size);
  try {
    if (auto doc = qbl::xml::parse_recover(s))
      if (auto spec = qbl::drawrender::parse(xmlDocGetRootElement(doc.get())))
        qbl::json::canonical(*spec);
  } catch (const qbl::xml::XmlError &) { // a DTD, refused by every parse
  }
  return 0;
}
