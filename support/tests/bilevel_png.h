#pragma once
// A 1-bit grey PNG of any size in a few kilobytes: its rows, all alike, deflated as they are
// made, so a test can hand the program a picture of tens of thousands of pixels a side.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qbl::testpng {

// w x h pixels, each row's bytes `ink` (0: black; 0x0f: stripes of four black, four white).
inline std::string bilevel_png(std::uint32_t w, std::uint32_t h, char ink = '\0') {
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string &type, const std::string &data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    return be32(std::uint32_t(data.size())) + body + be32(std::uint32_t(crc));
  };
  z_stream z{};
  deflateInit(&z, 9);
  std::string row(1 + (w + 7) / 8, ink);
  row[0] = '\0'; // no filter
  std::string idat;
  std::vector<char> buf(1 << 16);
  for (std::uint32_t y = 0; y <= h; ++y) {
    z.next_in = reinterpret_cast<Bytef *>(row.data());
    z.avail_in = y < h ? uInt(row.size()) : 0;
    const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
    do {
      z.next_out = reinterpret_cast<Bytef *>(buf.data());
      z.avail_out = uInt(buf.size());
      deflate(&z, flush);
      idat.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", be32(w) + be32(h) + std::string{1, 0, 0, 0, 0}) +
         chunk("IDAT", idat) + chunk("IEND", "");
}

} // namespace qbl::testpng
