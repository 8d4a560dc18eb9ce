// Arbitrary bytes into the converter: a result or a syntax error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mathconv/tex2mml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view latex(reinterpret_cast<const char *>(data), size);
  try {
    (void)qbl::tex2mml::latex_to_mathml(latex, size % 2 == 1);
  } catch (const qbl::errors::LatexSyntaxError &) {
  }
  return 0;
}
