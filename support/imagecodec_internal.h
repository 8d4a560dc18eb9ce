#pragma once
// What the two halves of imagecodec share: reading PNG and JPEG from memory, and byte order.
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <cstdio> // jpeglib.h needs FILE
#include <jpeglib.h>
#include <png.h>

namespace qbl::imagecodec::detail {

inline const unsigned char *ubytes(std::string_view s) {
  return reinterpret_cast<const unsigned char *>(s.data());
}
inline std::uint32_t be32(const unsigned char *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline std::uint32_t le32(const unsigned char *p) {
  return p[0] | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline unsigned le16(const unsigned char *p) { return p[0] | unsigned(p[1]) << 8; }

constexpr std::string_view PNG_MAGIC = "\x89PNG\r\n\x1a\n";

// A PNG read from memory.
struct PngSource {
  std::string_view bytes;
  size_t at = 0;
};
inline void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto *src = static_cast<PngSource *>(png_get_io_ptr(png));
  if (n > src->bytes.size() - src->at)
    png_error(png, "PNG input buffer is incomplete");
  std::memcpy(out, src->bytes.data() + src->at, n);
  src->at += n;
}

// libjpeg's failures as a jump back to the reader.
struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};
[[noreturn]] inline void jpeg_fail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1);
}

} // namespace qbl::imagecodec::detail
