#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "docmirror/metafile.h"
#include "docmirror/metafile_detail.h"
#include "docmirror/tests/metafile_build.h"

using metafile_build::put16;
using metafile_build::put32;

// The bytes as they come (seeds are whole pictures), and as the records behind a sound EMF
// header and a sound WMF header, so that random bytes reach the record players.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view s(reinterpret_cast<const char *>(data), size);
  qbl::metafile::looks_like_metafile("", s);
  qbl::metafile::detail::_render_once(s, 0.5, 200);
  const std::uint16_t handles = size ? static_cast<std::uint16_t>(data[0] * 7) : 0;

  std::string emf;
  put32(emf, 1), put32(emf, 88);
  for (std::int32_t v : {0, 0, 100, 100, 0, 0, 2540, 2540})
    put32(emf, std::uint32_t(v));
  put32(emf, 0x464D4520), put32(emf, 0x10000), put32(emf, std::uint32_t(88 + size)), put32(emf, 0);
  put16(emf, handles), put16(emf, 0);
  put32(emf, 0), put32(emf, 0), put32(emf, 0);
  put32(emf, 1000), put32(emf, 1000), put32(emf, 100), put32(emf, 100);
  qbl::metafile::detail::_render_once(emf + std::string(s), 0.5, 200);

  std::string wmf;
  put32(wmf, 0x9AC6CDD7), put16(wmf, 0);
  for (std::int16_t v : {0, 0, 1000, 1000})
    put16(wmf, std::uint16_t(v));
  put16(wmf, 1440), put32(wmf, 0), put16(wmf, 0);
  put16(wmf, 1), put16(wmf, 9), put16(wmf, 0x300), put32(wmf, std::uint32_t(9 + size / 2));
  put16(wmf, handles % 64), put32(wmf, 64), put16(wmf, 0);
  qbl::metafile::detail::_render_once(wmf + std::string(s), 0.5, 200);
  return 0;
}
