#include "support/digest.h"

#include <openssl/evp.h>

namespace qbl::digest {

std::string md5_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

std::string md5_hex16(std::string_view bytes) { return md5_hex(bytes).substr(0, 16); }

} // namespace qbl::digest
