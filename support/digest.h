#pragma once
// Message digests as lower-case hexadecimal text.
#include <string>
#include <string_view>

namespace qbl::digest {

// The MD5 of the bytes, 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);
// Its first 16 digits: the short keys of pictures, slides and windows.
std::string md5_hex16(std::string_view bytes);

// The MD5 of bytes handed over piece by piece, so a long text need not be joined first.
class Md5 {
public:
  Md5();
  ~Md5();
  Md5(const Md5 &) = delete;
  Md5 &operator=(const Md5 &) = delete;
  void update(std::string_view bytes);
  // The 32 digits of everything handed over; the digest is finished by this call.
  std::string hex();

private:
  void *ctx_;
};

} // namespace qbl::digest
