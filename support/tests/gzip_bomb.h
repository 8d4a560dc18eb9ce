#pragma once
// A gzip stream that inflates far past its size, as a hostile peer sends it as a body.
#include <zlib.h>

#include <algorithm>
#include <string>

namespace qbl::testgzip {

// `inflated` zero bytes, gzip-compressed (about a thousandth of the size).
inline std::string gzip_bomb(std::size_t inflated) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[65536];
  for (std::size_t done = 0; done < inflated; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
    z.avail_in = uInt(std::min(zeros.size(), inflated - done));
    const int flush = done + zeros.size() >= inflated ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef *>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

} // namespace qbl::testgzip
