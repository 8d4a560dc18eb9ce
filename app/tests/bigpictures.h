#pragma once
// Pictures far larger decoded than sent, made at run time: a PNG of one colour compresses about
// a thousand times, so 32768 x 32768 grey pixels (1 GiB decoded) travel in about 1 MB. Rows
// are deflated as they are made; the picture never exists whole here either. Shared by the
// program's test and its benchmark.
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qbl::testpictures {

inline void put32(std::string &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += char((v >> shift) & 0xFF);
}

inline void chunk(std::string &out, std::string_view type, std::string_view data) {
  put32(out, std::uint32_t(data.size()));
  const std::size_t at = out.size();
  out.append(type);
  out.append(data);
  const auto *p = reinterpret_cast<const Bytef *>(out.data() + at);
  put32(out, std::uint32_t(crc32(0, p, uInt(out.size() - at))));
}

enum class Colour { Grey = 0, Rgba = 6 };

// A PNG of w x h pixels whose every byte of pixel data is value, 8 or 16 bits a sample.
inline std::string flat_png(std::uint32_t w, std::uint32_t h, Colour colour, int bits,
                            unsigned value = 200) {
  const std::size_t channels = colour == Colour::Grey ? 1 : 4;
  const std::size_t sample = std::size_t(bits) / 8;
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr += char(bits);
  ihdr += char(colour);
  ihdr += std::string(3, '\0'); // deflate, adaptive filters, no interlace
  chunk(png, "IHDR", ihdr);
  std::vector<unsigned char> row(1 + std::size_t(w) * channels * sample);
  row[0] = 0; // no filter
  for (std::size_t i = 1; i < row.size(); ++i)
    row[i] = (unsigned char)value;
  // Every band of rows deflates to the same bytes once one band precedes it, so two bands are
  // deflated and the second repeated: gigabytes of pixels cost milliseconds.
  const std::uint32_t band = 64;
  if (h % band != 0 || h < 3 * band)
    throw std::invalid_argument("flat_png: height must be a multiple of 64, at least 192");
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_RLE) != Z_OK)
    throw std::runtime_error("deflateInit2");
  auto deflate_band = [&](int flush) {
    std::string out;
    std::vector<unsigned char> buf(1 << 20);
    for (std::uint32_t y = 0; y < band; ++y) {
      z.next_in = row.data();
      z.avail_in = uInt(row.size());
      const bool last = y + 1 == band;
      do {
        z.next_out = buf.data();
        z.avail_out = uInt(buf.size());
        deflate(&z, last ? flush : Z_NO_FLUSH);
        out.append(reinterpret_cast<const char *>(buf.data()), buf.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    return out;
  };
  const std::string first = deflate_band(Z_FULL_FLUSH);
  const std::string again = deflate_band(Z_FULL_FLUSH);
  if (deflate_band(Z_FULL_FLUSH) != again)
    throw std::runtime_error("flat_png: bands do not repeat");
  std::vector<unsigned char> buf(64);
  z.next_in = nullptr;
  z.avail_in = 0;
  z.next_out = buf.data();
  z.avail_out = uInt(buf.size());
  deflate(&z, Z_FINISH);
  const std::string end(reinterpret_cast<const char *>(buf.data()), buf.size() - z.avail_out);
  deflateEnd(&z);
  uLong adler = adler32(1, row.data(), uInt(row.size()));
  const uLong one = adler;
  for (std::uint32_t y = 1; y < h; ++y)
    adler = adler32_combine(adler, one, z_off_t(row.size()));
  chunk(png, "IDAT", std::string("\x78\xda", 2) + first);
  for (std::uint32_t b = 1; b < h / band; ++b)
    chunk(png, "IDAT", again);
  std::string tail = end;
  put32(tail, std::uint32_t(adler));
  chunk(png, "IDAT", tail);
  chunk(png, "IEND", "");
  return png;
}

} // namespace qbl::testpictures
