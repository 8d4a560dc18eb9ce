#include <cstddef>
#include <cstdint>
#include <string_view>

#include "docmirror/metafile.h"
#include "docmirror/metafile_detail.h"

// The bytes as a WMF (placeable or not) and as an EMF: the player must never read out of bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view s(reinterpret_cast<const char *>(data), size);
  qbl::metafile::looks_like_metafile("", s);
  qbl::metafile::detail::_render_once(s, 0.5, 300);
  if (size > 60) {
    // Put an EMF header signature in place so the EMF player sees the same bytes.
    std::string emf(s);
    emf[0] = 1, emf[1] = emf[2] = emf[3] = 0;
    emf.replace(40, 4, " EMF");
    qbl::metafile::detail::_render_once(emf, 0.5, 300);
  }
  return 0;
}
