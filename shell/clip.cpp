/*
 * Turns the clipboard's bitmap into an OpenCV image. The raw bytes come from the first format that
 * yields data, and the header's fields are checked against the byte count before decoding. The
 * bitmap then gets a BMP file header and goes to the image codec, so no pixel is unpacked here. A
 * bad header and a decoder exception end in the same BadInput.
 */
#include "shell/clip.h"

#include "foundation/userfaults.h"
#include "platform/win/clipboard.h"
#include "support/imagecodec.h"
#include "support/memaccount.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace qbl::clip {
namespace {

// Windows puts the same bitmap under both formats; other programs may offer only the later one.
constexpr win::UINT CF_DIBV5 = 17;
constexpr std::array<win::UINT, 2> IMAGE_FORMATS = {win::CF_DIB, CF_DIBV5};

constexpr std::uint32_t BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3;

userfaults::BadInput unreadable() {
  return userfaults::BadInput("剪贴板里的图片读不出来", "按 Ctrl+Alt+空格 重新框选公式",
                              "bad_image");
}

// Lowest byte first, with no bounds check: the caller must know that at + n fits. Bytes 18 00
// (hex) with n = 2 give 24.
std::uint32_t le(std::string_view d, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(d[at + i]);
  return v;
}

void put_le(std::string &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

} // namespace

cv::Mat _dib_to_image(std::string_view dib) {
  if (dib.size() < 40 || dib.size() > (1u << 30))
    throw unreadable();
  const std::uint32_t header = le(dib, 0, 4);
  // Signed, so FFFFFFFF reads as -1 and is refused; the 64-bit type keeps width * rows from
  // overflowing.
  const long long width = static_cast<std::int32_t>(le(dib, 4, 4));
  const long long height = static_cast<std::int32_t>(le(dib, 8, 4)); // negative: top-down rows
  const std::uint32_t bits = le(dib, 14, 2);
  const std::uint32_t compression = le(dib, 16, 4);
  const std::uint32_t colours = le(dib, 32, 4);
  if (header < 40 || header > dib.size() || width <= 0 || height == 0)
    throw unreadable();
  const long long rows = std::llabs(height);
  if (width * rows > MAX_PIXELS)
    throw unreadable();
  const bool packed = compression == BI_RGB || compression == BI_BITFIELDS;
  const bool rle = (compression == BI_RLE8 && bits == 8) || (compression == BI_RLE4 && bits == 4);
  const bool depth_ok =
      bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
  if (!depth_ok || !(packed || rle) || (compression == BI_BITFIELDS && bits != 16 && bits != 32))
    throw unreadable();
  // The offset of the pixels: after the header, the three masks an old header leaves out, and
  // the colour table.
  const unsigned long long palette = colours ? colours : (bits <= 8 ? 1u << bits : 0);
  if (bits <= 8 && palette > (1u << bits))
    throw unreadable();
  // An 8-bit bitmap with a 40-byte header and a colour count of 0 gives 40 + 0 + 256 * 4 = 1064.
  const unsigned long long offset =
      header + (compression == BI_BITFIELDS && header == 40 ? 12 : 0) + palette * 4;
  if (offset > dib.size())
    throw unreadable();
  // Run-length rows have no fixed length, so only packed pixels can be measured beforehand.
  if (packed) {
    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, hence 16 bytes.
    const unsigned long long stride = (static_cast<unsigned long long>(width) * bits + 31) / 32 * 4;
    if (offset + stride * static_cast<unsigned long long>(rows) > dib.size())
      throw unreadable();
  }
  // A packed DIB is a BMP file without its 14-byte file header. The copy is in the account as
  // the bitmap it is made from is.
  memaccount::Job own;
  memaccount::Job &job = memaccount::Scope::current() ? *memaccount::Scope::current() : own;
  const std::size_t copy_bytes = 14 + dib.size();
  job.reserve(copy_bytes);
  // Declared after the reservation, so it gives back only what was reserved, on a throw as well.
  struct GiveBack {
    memaccount::Job &job;
    std::size_t bytes;
    ~GiveBack() { job.release(bytes); }
  } give_back{job, copy_bytes};
  std::string bmp = "BM";
  bmp.reserve(14 + dib.size());
  put_le(bmp, static_cast<std::uint32_t>(14 + dib.size()));
  put_le(bmp, 0);
  // Counted from the start of the file, hence the 14 added.
  put_le(bmp, static_cast<std::uint32_t>(14 + offset));
  bmp.append(dib);
  cv::Mat img;
  try {
    img = imagecodec::decode(bmp, imagecodec::Pixels::Bgr);
  } catch (const cv::Exception &) {
    throw unreadable();
  }
  // The decoded size must match the header; rows has already lost the sign of a top-down height.
  if (img.empty() || img.cols != width || img.rows != rows)
    throw unreadable();
  return img;
}

std::optional<std::string> get_clipboard_dib() {
  for (win::UINT format : IMAGE_FORMATS)
    if (auto data = win::GetClipboardData(format))
      return data;
  return std::nullopt;
}

std::optional<cv::Mat> get_clipboard_image() {
  if (auto dib = get_clipboard_dib())
    return _dib_to_image(*dib);
  return std::nullopt;
}

} // namespace qbl::clip
