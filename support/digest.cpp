/*
 * Computes MD5 digests through OpenSSL, in one call or piece by piece, and builds from them the
 * tags that replace document names in log text.
 */
#include "support/digest.h"

#include "support/text.h"

#include <openssl/evp.h>

namespace qbl::digest {

namespace {

std::string hex_of(const unsigned char *md, unsigned len) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 15];
  }
  return out;
}

} // namespace

std::string md5_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  return hex_of(md, len);
}

std::string doc_tag(std::string_view doc_name) {
  // Four hexadecimal digits allow 65536 tags, so two names may share one.
  return "<doc#" + md5_hex(text::valid(doc_name) ? doc_name : text::mend(doc_name)).substr(0, 4) +
         ">";
}

std::string without_name(std::string_view text, std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::string tag = doc_tag(name);
  std::string out(text);
  // The path goes first: were the name replaced first, the path would no longer match and its
  // directories would stay. With the path "/a/b.tex", both parts of "/a/b.tex: b.tex busy" become
  // the same tag.
  for (std::string_view cut : {path, name}) {
    // An empty string is found at every position without moving from on, so the loop below would
    // never end.
    if (cut.empty())
      continue;
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(cut, from)) != std::string::npos; from = at + cut.size())
      next.append(out, from, at - from).append(tag);
    next.append(out, from);
    out = std::move(next);
  }
  return out;
}

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(ctx_), EVP_md5(), nullptr);
}

Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(ctx_)); }

void Md5::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(ctx_), bytes.data(), bytes.size());
}

std::string Md5::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finalising ends the computation, so neither update() nor a second hex() may follow.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(ctx_), md, &len);
  return hex_of(md, len);
}

std::string md5_hex16(std::string_view bytes) { return md5_hex(bytes).substr(0, 16); }

} // namespace qbl::digest
