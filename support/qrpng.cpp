/*
 * Turns a text into a grid of modules with libqrencode and writes the grid as a PNG with libpng.
 * encode takes the grid from modules and scales it row by row, while on_write gathers the bytes in
 * a string.
 */
#include "support/qrpng.h"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <stdexcept>

namespace qbl::qrpng {
namespace {

struct QrFree {
  void operator()(QRcode *q) const { QRcode_free(q); }
};

void on_write(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), n);
}
void on_flush(png_structp) {}

} // namespace

std::vector<std::vector<bool>> modules(std::string_view text) {
  std::string s(text);
  // Version 0 lets the library pick the smallest symbol that holds the text.
  std::unique_ptr<QRcode, QrFree> qr(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M));
  if (!qr)
    throw std::runtime_error("the text cannot be encoded as a QR code");
  std::vector<std::vector<bool>> out(qr->width, std::vector<bool>(qr->width));
  for (int y = 0; y < qr->width; ++y)
    for (int x = 0; x < qr->width; ++x)
      out[y][x] = qr->data[y * qr->width + x] & 1;
  return out;
}

std::string encode(std::string_view text) {
  auto m = modules(text);
  // A symbol 21 modules wide gives (21 + 8) * 8 = 232 pixels.
  const int size = (int(m.size()) + 2 * QUIET_ZONE) * MODULE_PIXELS;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png)
    throw std::runtime_error("cannot start a PNG image");
  png_infop info = png_create_info_struct(png);
  // Holds addresses, so that info, null or not, is freed along with png however the function ends.
  struct Done {
    png_structp *p;
    png_infop *i;
    ~Done() { png_destroy_write_struct(p, i); }
  } done{&png, &info};
  if (!info)
    throw std::runtime_error("cannot start a PNG image");
  std::vector<png_byte> row(size);
  // libpng reports an error by jumping back here; row is declared earlier so that its destructor
  // runs on the throw.
  if (setjmp(png_jmpbuf(png)))
    throw std::runtime_error("cannot write the PNG image");
  png_set_write_fn(png, &out, on_write, on_flush);
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int py = 0; py < size; ++py) {
    // Pixel rows 0 to 31 give -4 to -1, the quiet zone; row 32 is the first of the symbol.
    int my = py / MODULE_PIXELS - QUIET_ZONE;
    for (int px = 0; px < size; ++px) {
      int mx = px / MODULE_PIXELS - QUIET_ZONE;
      bool dark = my >= 0 && mx >= 0 && my < int(m.size()) && mx < int(m.size()) && m[my][mx];
      row[px] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  return out;
}

} // namespace qbl::qrpng
