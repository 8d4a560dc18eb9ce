#include <cstddef>
#include <cstdint>
#include <string>

#include "mathconv/eqlift.h"
#include "mathconv/eqtotex.h"
#include "support/errors.h"

// Raw input, and the same inside an m:oMath so that the fuzzer reaches the converters early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string s(reinterpret_cast<const char *>(data), size);
  const std::string wrapped =
      "<m:oMath xmlns:m=\"http://schemas.openxmlformats.org/officeDocument/2006/math\" "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">" +
      s + "</m:oMath>";
  for (const std::string *in : {&s, &wrapped}) {
    try {
      qbl::eqtotex::eqtotex(*in);
    } catch (const qbl::errors::BadValueError &) {
      // blank, malformed or too deep: the errors the callers expect
    }
  }
  return 0;
}
