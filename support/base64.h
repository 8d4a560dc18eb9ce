#pragma once
// Base64 of RFC 4648. Bytes travel in std::string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qbl::base64 {

// Standard alphabet with "=" padding, no line breaks.
std::string encode(std::string_view bytes);
// URL-safe alphabet ("-" and "_"), padded or not.
std::string encode_urlsafe(std::string_view bytes, bool pad = true);
// Strict: only the standard alphabet, then at most two "=" making a whole number of quads.
// Throws errors::BadValueError.
std::string decode(std::string_view text);
// Lenient: ASCII characters outside the alphabet (line breaks, blanks) are skipped and input
// after a completed padding is ignored; a wrong number of data characters, wrong padding or a
// non-ASCII character throws errors::BadValueError.
std::string decode_lenient(std::string_view text);
// decode_lenient of text that arrives in pieces: the pieces fed in order decode as their join
// would, without the joined copy. Throws errors::BadValueError as decode_lenient does.
class LenientDecoder {
public:
  // Room for the bytes of `text_size` more characters, so the output grows once.
  void reserve(size_t text_size);
  void feed(std::string_view text);
  // The bytes decoded so far; take() hands them over and the next ones start empty.
  std::string_view decoded() const { return out_; }
  std::string take() { return std::exchange(out_, std::string()); }
  std::string finish();

private:
  std::string out_;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
  size_t data_ = 0, pads_ = 0;
  bool done_ = false; // a padding completed the text; the rest is ignored
};
// Strict decoding of the URL-safe alphabet; missing padding is accepted.
std::string decode_urlsafe(std::string_view text);

} // namespace qbl::base64
