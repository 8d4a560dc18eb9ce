#pragma once
// A QR code of a short text as a PNG image in memory.
#include <string>
#include <string_view>
#include <vector>

namespace qbl::qrpng {

inline constexpr int MODULE_PIXELS = 8;
inline constexpr int QUIET_ZONE = 4; // modules of white around the symbol, as scanners want

// The modules of the symbol, row by row, true for dark; throws std::runtime_error when the text
// cannot be encoded.
std::vector<std::vector<bool>> modules(std::string_view text);
// The PNG bytes of the symbol of the text (8-bit grey, quiet zone included).
std::string encode(std::string_view text);

} // namespace qbl::qrpng
