#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/logsetup.h"
#include "support/regex.h"

// Masking must never fail, and nothing that a rule takes may survive it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string in(reinterpret_cast<const char *>(data), size);
  const std::string out = qbl::logsetup::redact(in);
  static const qbl::regex::Regex leftover(
      "sk-[A-Za-z0-9]{6,}|token=(?!\\*\\*\\*(?:[&\\s]|$))[^&\\s]+");
  if (leftover.search(out))
    __builtin_trap();
  if (qbl::logsetup::redact(out) != out)
    __builtin_trap(); // masking twice changes nothing more
  return 0;
}
