#pragma once
// Message digests as lower-case hexadecimal text.
#include <string>
#include <string_view>

namespace qbl::digest {

// The MD5 of the bytes, 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);
// Its first 16 digits: the short keys of pictures, slides and windows.
std::string md5_hex16(std::string_view bytes);

} // namespace qbl::digest
