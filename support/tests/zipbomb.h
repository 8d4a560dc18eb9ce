#pragma once
// Hand-made ZIP fixtures that a well-behaved writer would never produce: a member that inflates
// to gigabytes from a few megabytes, and one whose directory understates what it inflates to.
#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qbl::testzip {

namespace detail {
inline void put16(std::string &s, std::uint32_t v) {
  s += char(v & 0xff);
  s += char((v >> 8) & 0xff);
}
inline void put32(std::string &s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
} // namespace detail

// One stored-name, deflated member of `mebibytes` MiB of zero bytes whose local and central
// headers record `recorded` bytes (the true size unless told otherwise).
inline std::string zip_bomb(const std::string &name, std::uint32_t mebibytes,
                            std::int64_t recorded = -1) {
  using namespace detail;
  constexpr std::uint32_t CHUNK = 1u << 20;
  const std::string zeros(CHUNK, '\0');
  // Each chunk is compressed on its own and ends byte-aligned, so the pieces can be repeated.
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string piece(deflateBound(&zs, CHUNK) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
  zs.avail_in = CHUNK;
  zs.next_out = reinterpret_cast<Bytef *>(piece.data());
  zs.avail_out = static_cast<uInt>(piece.size());
  deflate(&zs, Z_FULL_FLUSH);
  piece.resize(piece.size() - zs.avail_out);
  deflateEnd(&zs);

  std::string data;
  data.reserve(piece.size() * mebibytes + 2);
  uLong crc_piece = crc32(0, reinterpret_cast<const Bytef *>(zeros.data()), CHUNK);
  uLong crc = 0;
  for (std::uint32_t i = 0; i < mebibytes; ++i) {
    data += piece;
    crc = i == 0 ? crc_piece : crc32_combine(crc, crc_piece, CHUNK);
  }
  data += std::string("\x03\x00", 2); // a final, empty fixed-Huffman block
  const std::uint64_t size = std::uint64_t(mebibytes) * CHUNK;
  const auto usize = static_cast<std::uint32_t>(recorded >= 0 ? std::uint64_t(recorded) : size);
  if (size >= (1ull << 32))
    throw std::invalid_argument("zip_bomb: below 4 GiB only");

  auto header = [&](bool central) {
    std::string h;
    put32(h, central ? 0x02014b50 : 0x04034b50);
    if (central)
      put16(h, 20); // made by
    put16(h, 20);   // needed
    put16(h, 0);    // flags
    put16(h, 8);    // deflate
    put16(h, 0);    // time
    put16(h, 0x21); // date: 1980-01-01
    put32(h, static_cast<std::uint32_t>(crc));
    put32(h, static_cast<std::uint32_t>(data.size()));
    put32(h, usize);
    put16(h, static_cast<std::uint32_t>(name.size()));
    put16(h, 0); // extra
    if (central) {
      put16(h, 0); // comment
      put16(h, 0); // disk
      put16(h, 0); // internal attributes
      put32(h, 0); // external attributes
      put32(h, 0); // local header offset
    }
    return h + name;
  };
  std::string out = header(false) + data;
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  const std::string cd = header(true);
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

} // namespace qbl::testzip
