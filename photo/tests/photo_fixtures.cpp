/*
 * Builds the synthetic photos and the encoded image bytes that the photo tests read. Formula lines
 * are first drawn as an ink mask, which also yields each line's bounding box, and photograph then
 * turns the mask into a lit, noisy, slightly blurred BGR picture. The desk variant shades a
 * typeset sheet the same way and pastes it into a larger frame, shifting the boxes to match. The
 * encoders share one EXIF block and wrap it as JPEG, PNG or WebP needs, since each container has
 * its own length, byte order and padding rules. Noise comes from generators seeded by the caller,
 * so the same arguments repeat the same noise.
 */
#include "photo/tests/photo_fixtures.h"

#include <cairo.h>
#include <libexif/exif-data.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace qbl::photo_fixtures {

namespace {

// The ink (0 ... 255) as a camera sees it printed on paper.
cv::Mat photograph(const cv::Mat &ink, unsigned seed) {
  const int width = ink.cols, height = ink.rows;
  cv::RNG rng(seed);
  cv::Mat paper(height, width, CV_32F);
  // Light falls off from the top-left corner to the bottom-right one.
  for (int y = 0; y < height; ++y) {
    // Brightness falls from 215 at the top-left corner to nearly 140 at the bottom-right, which is
    // 215 times 0.65.
    float *row = paper.ptr<float>(y);
    for (int x = 0; x < width; ++x)
      row[x] = 215.0f * (1.0f - 0.35f * (0.5f * x / width + 0.5f * y / height));
  }
  cv::Mat inkf;
  // Scaled to 0 ... 1, the mask can act as a weight: full ink multiplies the paper by 0.2, so 215
  // becomes 43, and half-covered edge pixels land in between.
  ink.convertTo(inkf, CV_32F, 1.0 / 255.0);
  // Ink is a dark blue-grey at about 20 % of the paper's brightness.
  cv::Mat grey = paper.mul(1.0f - 0.8f * inkf);
  cv::Mat noise(height, width, CV_32F);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 5.0);
  grey += noise;
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0.8);
  cv::Mat g8;
  // The conversion rounds and clamps to 0 ... 255, so noise cannot wrap a dark pixel round to a
  // bright one.
  grey.convertTo(g8, CV_8U);
  std::vector<cv::Mat> ch{g8 + 6, g8, g8 - 4};
  cv::Mat out;
  cv::merge(ch, out);
  return out;
}

} // namespace

Page page_photo(int width, int height,
                const std::vector<std::pair<std::string, cv::Point2d>> &lines, unsigned seed) {
  cv::Mat ink = cv::Mat::zeros(height, width, CV_8U);
  Page page;
  double scale = width / 900.0;
  int thickness = std::max(2, static_cast<int>(width / 500));
  for (const auto &[text, at] : lines) {
    int baseline = 0;
    cv::Size sz = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
    // putText takes the left end of the baseline, so the text height is added to make the given
    // point the top-left corner.
    cv::Point org(static_cast<int>(at.x * width), static_cast<int>(at.y * height) + sz.height);
    // Each line gets its own blank mask, because boundingRect would otherwise also take in the
    // lines drawn before it. The box is measured before the blur, which can spread ink a pixel
    // further.
    cv::Mat one = cv::Mat::zeros(height, width, CV_8U);
    cv::putText(one, text, org, cv::FONT_HERSHEY_SIMPLEX, scale, 255, thickness, cv::LINE_AA);
    page.lines.push_back({text, cv::boundingRect(one)});
    ink |= one;
  }
  page.image = photograph(ink, seed);
  return page;
}

namespace {

// The formula lines set in a serif TrueType font by Cairo, as ink 0 ... 255, with where each
// line's ink lies.
Page typeset_ink(int width, int height,
                 const std::vector<std::pair<std::string, cv::Point2d>> &lines) {
  cv::Mat ink = cv::Mat::zeros(height, width, CV_8U);
  Page page;
  const double size = width / 24.0;
  for (const auto &[text, at] : lines) {
    // An A8 surface starts at zero and holds one coverage byte per pixel, so Cairo's default
    // opaque source leaves 255 where a glyph fully covers a pixel.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
        cairo_image_surface_create(CAIRO_FORMAT_A8, width, height), cairo_surface_destroy);
    std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()),
                                                          cairo_destroy);
    cairo_select_font_face(cr.get(), "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr.get(), size);
    cairo_move_to(cr.get(), at.x * width, at.y * height + size);
    // Text is drawn byte by byte, so it must be ASCII; a multi-byte UTF-8 character would be
    // split. In "x^2" the 2 is drawn at 60 % size, and a '^' at the very end is drawn as itself.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '^' && i + 1 < text.size()) {
        // an exponent: smaller and raised, the baseline restored after it
        const std::string sup(1, text[++i]);
        cairo_set_font_size(cr.get(), size * 0.6);
        cairo_rel_move_to(cr.get(), 0, -size * 0.4);
        cairo_show_text(cr.get(), sup.c_str());
        // cairo_show_text has already moved the point right by the glyph's advance, so only the
        // vertical shift is undone.
        cairo_rel_move_to(cr.get(), 0, size * 0.4);
        cairo_set_font_size(cr.get(), size);
        continue;
      }
      const std::string one(1, text[i]);
      cairo_show_text(cr.get(), one.c_str());
    }
    // Cairo may hold back drawing until a flush, so this must come before the pixels are read
    // directly.
    cairo_surface_flush(surface.get());
    // This Mat borrows the surface's memory and needs Cairo's stride, as rows may be padded beyond
    // the width. It is valid only inside this pass of the loop; the OR below copies the ink out.
    cv::Mat drawn(height, width, CV_8U, cairo_image_surface_get_data(surface.get()),
                  static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get())));
    page.lines.push_back({text, cv::boundingRect(drawn)});
    ink |= drawn;
  }
  page.image = ink;
  return page;
}

} // namespace

Page typeset_page_photo(int width, int height,
                        const std::vector<std::pair<std::string, cv::Point2d>> &lines,
                        unsigned seed) {
  Page page = typeset_ink(width, height, lines);
  page.image = photograph(page.image, seed);
  return page;
}

Page desk_photo(int width, int height,
                const std::vector<std::pair<std::string, cv::Point2d>> &lines, unsigned seed) {
  // The sheet covers the middle of the frame, a margin of desk on every side.
  const cv::Rect sheet(width / 9, height / 12, width * 7 / 9, height * 5 / 6);
  // Line positions and font size follow the sheet, not the whole photo. In a 900 x 1200 photo the
  // sheet is 700 x 1000 at (100, 100), so a line at x = 0.1 starts near pixel 170.
  Page page = typeset_ink(sheet.width, sheet.height, lines);
  cv::Mat paper = photograph(page.image, seed);
  for (DrawnLine &line : page.lines)
    line.ink += sheet.tl();

  // A dark wooden desk: broad grain, noise, and light falling off to one side.
  cv::RNG rng(seed + 1);
  cv::Mat desk(height, width, CV_32F);
  for (int y = 0; y < height; ++y) {
    float *row = desk.ptr<float>(y);
    for (int x = 0; x < width; ++x)
      row[x] = 92.0f + 8.0f * std::sin(y * 0.015f + 2.0f * std::sin(x * 0.003f)) -
               18.0f * static_cast<float>(x) / width;
  }
  cv::Mat noise(height, width, CV_32F);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, 4.0);
  desk += noise;
  // The sheet's shadow falls to the lower right, a narrow dark band soft at its edge.
  cv::Mat shadow = cv::Mat::zeros(height, width, CV_32F);
  // In a 900 x 1200 photo the shadow is the sheet moved by 7 and 10 pixels. Pasting the paper
  // later hides all but the strip on the right and bottom.
  cv::rectangle(shadow, sheet + cv::Point(width / 120, height / 120), cv::Scalar(1.0), cv::FILLED);
  cv::GaussianBlur(shadow, shadow, cv::Size(0, 0), width / 400.0);
  desk = desk.mul(1.0f - 0.6f * shadow);
  cv::Mat d8;
  desk.convertTo(d8, CV_8U);
  std::vector<cv::Mat> ch{d8 * 0.8, d8 * 0.95, d8 * 1.15}; // brownish
  cv::Mat out;
  cv::merge(ch, out);
  // out(sheet) is a view into the photo. The paper has the same size and type, so the copy writes
  // through the view instead of allocating a new image.
  paper.copyTo(out(sheet));
  // the sheet's cut edge catches less light than its face
  cv::rectangle(out, sheet, cv::Scalar(120, 118, 115), 2);
  cv::GaussianBlur(out, out, cv::Size(3, 3), 0.7); // the lens softens the sheet's edge
  page.image = out;
  return page;
}

namespace {

// The EXIF block libexif writes for one orientation tag: "Exif\0\0" and a TIFF header.
std::vector<std::uint8_t> exif_block(int orientation) {
  std::unique_ptr<ExifData, decltype(&exif_data_unref)> ed(exif_data_new(), exif_data_unref);
  exif_data_set_byte_order(ed.get(), EXIF_BYTE_ORDER_INTEL);
  exif_data_set_data_type(ed.get(), EXIF_DATA_TYPE_COMPRESSED);
  ExifEntry *entry = exif_entry_new();
  // The entry must belong to a directory before it is initialised, because libexif takes the byte
  // order from the data that owns it.
  exif_content_add_entry(ed->ifd[EXIF_IFD_0], entry);
  exif_entry_initialize(entry, EXIF_TAG_ORIENTATION);
  exif_set_short(entry->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(orientation));
  // The directory holds its own reference, so this one is given up and the entry lives as long as
  // the EXIF data.
  exif_entry_unref(entry);
  unsigned char *buf = nullptr;
  unsigned len = 0;
  exif_data_save_data(ed.get(), &buf, &len);
  if (!buf)
    throw std::runtime_error("libexif wrote no data");
  // libexif allocates the buffer and leaves freeing it to the caller. The returned vector is
  // copied from it before the owner releases it.
  std::unique_ptr<unsigned char, decltype(&free)> owned(buf, free);
  return {buf, buf + len};
}

void put_be32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_le(std::vector<std::uint8_t> &out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

std::vector<std::uint8_t> jpeg_with_orientation(const cv::Mat &img, int orientation, int quality) {
  std::vector<std::uint8_t> jpg;
  cv::imencode(".jpg", img, jpg, {cv::IMWRITE_JPEG_QUALITY, quality});
  if (orientation < 1 || orientation > 8)
    return jpg;
  const std::vector<std::uint8_t> block = exif_block(orientation);
  const auto len = static_cast<unsigned>(block.size());
  // After the start marker FF D8 comes an APP1 segment, FF E1, whose big-endian length counts its
  // own two bytes but not the marker. A block of 300 bytes gives 302, written 01 2E.
  std::vector<std::uint8_t> out{0xFF,
                                0xD8,
                                0xFF,
                                0xE1,
                                static_cast<std::uint8_t>((len + 2) >> 8),
                                static_cast<std::uint8_t>((len + 2) & 0xFF)};
  out.insert(out.end(), block.begin(), block.end());
  // The encoder's own start marker is skipped, since one has been written already.
  out.insert(out.end(), jpg.begin() + 2, jpg.end());
  return out;
}

std::vector<std::uint8_t> png_with_orientation(const cv::Mat &img, int orientation) {
  const std::vector<std::uint8_t> plain = png(img);
  const std::vector<std::uint8_t> block = exif_block(orientation);
  // the chunk holds the TIFF header on, without "Exif\0\0"
  std::vector<std::uint8_t> chunk{'e', 'X', 'I', 'f'};
  chunk.insert(chunk.end(), block.begin() + 6, block.end());
  // The signature takes 8 bytes and the IHDR chunk 25: length 4, type 4, data 13 and CRC 4. The
  // new chunk thus follows IHDR and precedes the image data.
  const size_t after_ihdr = 8 + 25;
  std::vector<std::uint8_t> out(plain.begin(), plain.begin() + after_ihdr);
  // A PNG chunk's length covers only its data, so the four type bytes are taken off, while the CRC
  // below covers type and data together.
  put_be32(out, static_cast<std::uint32_t>(chunk.size() - 4));
  out.insert(out.end(), chunk.begin(), chunk.end());
  put_be32(out,
           static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
  out.insert(out.end(), plain.begin() + after_ihdr, plain.end());
  return out;
}

std::vector<std::uint8_t> webp_with_orientation(const cv::Mat &img, int orientation) {
  std::vector<std::uint8_t> plain;
  cv::imencode(".webp", img, plain, {cv::IMWRITE_WEBP_QUALITY, 101}); // lossless
  const std::vector<std::uint8_t> block = exif_block(orientation);
  std::vector<std::uint8_t> body{'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  // The VP8X payload is 10 bytes: four for flags and reserved bits, then width and height in three
  // bytes each, both stored less one. A width of 640 is written as 639.
  put_le(body, 10, 4);
  put_le(body, 0x08, 4); // flags (EXIF present) and three reserved bytes
  put_le(body, static_cast<std::uint32_t>(img.cols - 1), 3);
  put_le(body, static_cast<std::uint32_t>(img.rows - 1), 3);
  body.insert(body.end(), plain.begin() + 12, plain.end()); // the image chunk as encoded
  body.insert(body.end(), {'E', 'X', 'I', 'F'});
  const auto len = static_cast<std::uint32_t>(block.size() - 6);
  put_le(body, len, 4);
  body.insert(body.end(), block.begin() + 6, block.end());
  // RIFF chunks start on even offsets. The padding byte is left out of the chunk's own length but
  // counts in the file's total.
  if (len & 1)
    body.push_back(0);
  std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
  // The RIFF size covers everything after itself, and body already starts with "WEBP".
  put_le(out, static_cast<std::uint32_t>(body.size()), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> png(const cv::Mat &img) {
  std::vector<std::uint8_t> out;
  cv::imencode(".png", img, out);
  return out;
}

} // namespace qbl::photo_fixtures

namespace qbl::photo_fixtures {

std::vector<std::uint8_t> palette_png() {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4;
  image.height = 2;
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = 2;
  const std::uint8_t colormap[] = {10, 20, 30, 255, 0, 0};
  const std::uint8_t pixels[] = {0, 1, 0, 1, 0, 1, 0, 1};
  // With a null buffer the first call only works out the size. The second writes the bytes and
  // sets size to the length used, to which the vector is then cut.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, 0, colormap))
    throw std::runtime_error("palette PNG size");
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels, 0, colormap))
    throw std::runtime_error("palette PNG");
  out.resize(size);
  return out;
}

} // namespace qbl::photo_fixtures
