#pragma once
// Message digests as lower-case hexadecimal text.
#include <string>
#include <string_view>

namespace qbl::digest {

// The MD5 of the bytes, 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);
// Its first 16 digits: the short keys of pictures, slides and windows.
std::string md5_hex16(std::string_view bytes);

// The short tag that stands for a document in the log, "<doc#" and four digits of the MD5 of its
// name (mended to UTF-8 first) and ">": the log never holds a document's name or title.
std::string doc_tag(std::string_view doc_name);
// The text with the document's path, and then its file name, replaced by its tag: a message
// about the file as the log may carry it.
std::string without_name(std::string_view text, std::string_view path);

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
