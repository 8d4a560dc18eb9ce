// The codec writes the same bytes and reads the same pixels as OpenCV's own codecs, for every
// kind of file the program meets, so moving off them changed no output.
#include "support/imagecodec.h"

#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>

using namespace qbl;
using imagecodec::Pixels;

namespace {

// Smooth gradients with noise, so that filters, runs and the DCT all have work to do.
cv::Mat picture(int w, int h, int type) {
  // The generator restarts from the same seed on each call, so two calls with equal arguments give
  // identical pictures. The tests rely on that when they encode one call's result and compare with
  // another's.
  cv::Mat m(h, w, type);
  std::mt19937 rng(11);
  const int channels = m.channels();
  const bool deep = m.depth() == CV_16U;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        // The sum wraps at 256, so the gradients also hold hard edges. At x = 40, y = 10, channel
        // 2 it is 280 + 30 + 100 plus noise of 0 to 8, which is 410 before the wrap and 154 after
        // it.
        const int v = (x * 7 + y * 3 + c * 50 + int(rng() % 9)) % 256;
        // Multiplying by 257 repeats the byte in both halves of the sample, so 0 to 255 spreads
        // over 0 to 65535. The extra noise makes the low byte differ from the high one, so a codec
        // that drops or swaps bytes gives other pixels. The cast wraps a sum past 65535.
        if (deep)
          m.ptr<std::uint16_t>(y)[x * channels + c] = std::uint16_t(v * 257 + int(rng() % 200));
        else
          m.ptr<std::uint8_t>(y)[x * channels + c] = std::uint8_t(v);
      }
  return m;
}

std::string bytes_of(const std::vector<unsigned char> &v) {
  // The range constructor keeps zero bytes, which encoded pictures are full of; building from a C
  // string would stop at the first one.
  return std::string(v.begin(), v.end());
}

std::string cv_encode(const char *ext, const cv::Mat &m, const std::vector<int> &params = {}) {
  std::vector<unsigned char> out;
  // An EXPECT and not an ASSERT, because gtest's fatal checks only compile in functions that
  // return void. With no parameters given, OpenCV's own defaults apply.
  EXPECT_TRUE(cv::imencode(ext, m, out, params));
  return bytes_of(out);
}

bool same_pixels(const cv::Mat &a, const cv::Mat &b) {
  // Two empty images of one type compare equal here, so a caller must first make sure that the
  // expected image holds something.
  if (a.type() != b.type() || a.size() != b.size())
    return false;
  // Rows are compared one by one because a matrix may carry padding between them. elemSize covers
  // all channels and their depth, so a row of 31 four-channel 16-bit pixels is 31 * 8 = 248 bytes.
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0)
      return false;
  return true;
}

// A PNG of any colour type, bit depth and interlace, as other programs write them.
struct PngSpec {
  const char *name;
  int colour, bits;
  // For palette images trns stores an alpha for each palette entry; for the others it names one
  // colour that counts as transparent. Both flags default to false, so the short lists in the
  // tests describe a plain file.
  bool interlaced = false, trns = false;
};

std::string write_png(const PngSpec &s, int w, int h) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  // The stream goes through this callback into the string, whose address libpng hands back as the
  // io pointer. The string must therefore stay in place until the write struct is done.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<char *>(d), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, s.bits, s.colour,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(16);
  std::vector<png_byte> alpha(16);
  for (int i = 0; i < 16; ++i) {
    palette[i] = {png_byte(i * 16), png_byte(255 - i * 9), png_byte(i * 5)};
    // Steps of 17 take the alphas from 0 for entry 0 to 255 for entry 15, so the palette has fully
    // clear, partly clear and opaque entries.
    alpha[i] = png_byte(i * 17);
  }
  if (s.colour == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, palette.data(), 16);
  png_color_16 key{};
  // A key of 3 fits the 8-bit samples it is used with. The pixels are random, so a grey one
  // matches it about once in 256, while an RGB one has to match in all three channels.
  key.red = key.green = key.blue = key.gray = 3;
  // libpng reads the alpha array and its count for palette images and the key colour for the rest,
  // so the count is 0 whenever the key is the part that matters.
  if (s.trns)
    png_set_tRNS(png, info, alpha.data(), s.colour == PNG_COLOR_TYPE_PALETTE ? 16 : 0, &key);
  png_write_info(png, info);
  // The row size comes from libpng because pixels may share bytes: 23 pixels take 3 bytes at 1
  // bit, 12 bytes at 4 bits and 69 bytes as 8-bit RGB.
  const size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<png_byte> rows(row_bytes * size_t(h));
  std::mt19937 rng(5);
  for (auto &b : rows)
    b = png_byte(rng());
  // The palette has 16 entries, so an 8-bit index has to lose its upper four bits. At 4 bits each
  // half of a random byte is already an index from 0 to 15 and the mask changes nothing.
  if (s.colour == PNG_COLOR_TYPE_PALETTE) // indices within the palette
    for (auto &b : rows)
      b &= s.bits == 8 ? 0x0F : 0xFF;
  std::vector<png_bytep> ptrs(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y)
    ptrs[size_t(y)] = rows.data() + size_t(y) * row_bytes;
  // Writes the whole image and makes the seven Adam7 passes itself when the header asks for
  // interlacing, so the rows are given once, in plain order.
  png_write_image(png, ptrs.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A packed bitmap file: 24 or 32 bits, rows bottom-up (or top-down with a negative height).
std::string write_bmp(int w, int h, int bits, bool top_down) {
  // Bitmap rows are padded to a multiple of four bytes. Thirteen pixels of 24 bits are 39 bytes
  // and take 40; at 32 bits they are 52 and need no padding.
  const int pitch = (w * bits / 8 + 3) & ~3;
  std::string b = "BM";
  // Bitmap fields are little-endian, so the lowest byte goes first.
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      b.push_back(char(v >> (8 * i)));
  };
  // The file header is 14 bytes and the info header 40, so the pixels start at byte 54 and the
  // file is 54 plus the rows long.
  put(54 + pitch * h, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(std::uint32_t(w), 4);
  // A negative height, stored as its two's complement, is how the format marks rows that run from
  // the top down.
  put(std::uint32_t(top_down ? -h : h), 4);
  put(1, 2);
  put(std::uint32_t(bits), 2);
  put(0, 4);
  put(std::uint32_t(pitch * h), 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  std::mt19937 rng(3);
  // The noise also fills the padding at the end of each row, so a reader that takes padding for
  // pixels gives a different picture.
  for (int i = 0; i < pitch * h; ++i)
    b.push_back(char(rng()));
  return b;
}

// The same JPEG with an EXIF block that turns it a quarter right.
std::string with_orientation(const std::string &jpeg, int orientation) {
  // A little-endian TIFF header followed by a directory at offset 8 with one entry: tag 0x0112,
  // orientation, as one 16-bit value. The length is passed because the literal holds zero bytes.
  std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  tiff += char(orientation);
  // The value field is four bytes wide, so the one-byte orientation is filled up with three zeros.
  // The four zeros after it say that no further directory follows.
  tiff += std::string(3, '\0');
  tiff += std::string(4, '\0');
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length counts its own two bytes but not the marker. Here 6 bytes of Exif
  // prefix and 26 of TIFF give 32, so the length is 34, written high byte first.
  const size_t len = app1.size() + 2;
  // The segment goes directly behind the two-byte start marker, before everything the encoder
  // wrote.
  return jpeg.substr(0, 2) + "\xFF\xE1" + char(len >> 8) + char(len & 0xFF) + app1 + jpeg.substr(2);
}

} // namespace

TEST(ImageCodec, PngBytesAreOpenCvsForEveryLayoutAndLevel) {
  // Without a level no parameter reaches OpenCV either, so the two defaults are compared as well.
  // A failure message shows that case as level -1.
  for (int type : {CV_8UC1, CV_8UC3, CV_8UC4, CV_16UC1, CV_16UC3})
    for (std::optional<int> level : {std::optional<int>(), std::optional<int>(0),
                                     std::optional<int>(6), std::optional<int>(9)}) {
      const cv::Mat img = picture(67, 41, type);
      std::vector<int> params;
      if (level)
        params = {cv::IMWRITE_PNG_COMPRESSION, *level};
      std::vector<unsigned char> ours;
      ASSERT_TRUE(imagecodec::encode_png(img, ours, level));
      EXPECT_EQ(bytes_of(ours), cv_encode(".png", img, params))
          << "type " << type << " level " << level.value_or(-1);
    }
}

TEST(ImageCodec, JpegBytesAreOpenCvsForEveryLayoutQualityAndOptimisation) {
  for (int type : {CV_8UC1, CV_8UC3, CV_8UC4})
    for (int quality : {95, 92, 88, 40})
      for (bool optimize : {false, true}) {
        // At 53 x 37 neither side is a multiple of 8 or 16, so the encoder has to fill up the
        // blocks at the right and bottom edges, and that filling must match OpenCV's for the bytes
        // to agree.
        const cv::Mat img = picture(53, 37, type);
        std::vector<unsigned char> ours;
        ASSERT_TRUE(imagecodec::encode_jpeg(img, ours, quality, optimize));
        EXPECT_EQ(bytes_of(ours), cv_encode(".jpg", img,
                                            {cv::IMWRITE_JPEG_QUALITY, quality,
                                             cv::IMWRITE_JPEG_OPTIMIZE, optimize ? 1 : 0}))
            << "type " << type << " quality " << quality << " optimize " << optimize;
      }
}

TEST(ImageCodec, EncodersRefuseWhatTheyCannotWrite) {
  // The buffer starts with bytes in it so that the check below shows a refused call empties it and
  // leaves no old data that could pass for a result.
  std::vector<unsigned char> out{1, 2, 3};
  EXPECT_FALSE(imagecodec::encode_png(cv::Mat(), out));
  EXPECT_TRUE(out.empty());
  // Two channels fit none of the layouts tested above, so the call has to report failure.
  EXPECT_FALSE(imagecodec::encode_png(cv::Mat(4, 4, CV_8UC2, cv::Scalar(1, 2)), out));
  EXPECT_FALSE(imagecodec::encode_jpeg(cv::Mat(), out));
}

TEST(ImageCodec, DecodedPixelsAreOpenCvsForEveryKindOfFile) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"png grey", cv_encode(".png", picture(31, 17, CV_8UC1))},
      {"png bgr", cv_encode(".png", picture(31, 17, CV_8UC3))},
      {"png bgra", cv_encode(".png", picture(31, 17, CV_8UC4))},
      {"png grey 16", cv_encode(".png", picture(31, 17, CV_16UC1))},
      {"png bgra 16", cv_encode(".png", picture(31, 17, CV_16UC4))},
      {"jpeg grey", cv_encode(".jpg", picture(45, 29, CV_8UC1))},
      {"jpeg colour", cv_encode(".jpg", picture(45, 29, CV_8UC3))},
      {"jpeg progressive",
       cv_encode(".jpg", picture(45, 29, CV_8UC3), {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"jpeg turned", with_orientation(cv_encode(".jpg", picture(45, 29, CV_8UC3)), 6)},
      {"bmp 24 bottom-up", write_bmp(13, 7, 24, false)},
      {"bmp 24 top-down", write_bmp(13, 7, 24, true)},
      {"bmp 32 bottom-up", write_bmp(13, 7, 32, false)},
      {"tiff (OpenCV's codecs)", cv_encode(".tiff", picture(9, 5, CV_8UC3))},
  };
  for (const PngSpec &s : std::vector<PngSpec>{
           {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1},
           {"grey 4-bit", PNG_COLOR_TYPE_GRAY, 4},
           {"grey with key", PNG_COLOR_TYPE_GRAY, 8, false, true},
           {"grey alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
           {"grey alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
           {"rgb", PNG_COLOR_TYPE_RGB, 8},
           {"rgb with key", PNG_COLOR_TYPE_RGB, 8, false, true},
           {"rgb 16", PNG_COLOR_TYPE_RGB, 16},
           {"rgb interlaced", PNG_COLOR_TYPE_RGB, 8, true},
           {"rgba 16 interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 16, true},
           {"palette", PNG_COLOR_TYPE_PALETTE, 8},
           {"palette 4-bit", PNG_COLOR_TYPE_PALETTE, 4},
           {"palette with alpha", PNG_COLOR_TYPE_PALETTE, 8, false, true},
       })
    files.emplace_back(std::string("png ") + s.name, write_png(s, 23, 11));

  for (const auto &[name, file] : files)
    for (auto [pixels, flag] : {std::pair{Pixels::AsStored, cv::IMREAD_UNCHANGED},
                                std::pair{Pixels::Bgr, cv::IMREAD_COLOR}}) {
      const cv::Mat theirs =
          cv::imdecode(std::vector<unsigned char>(file.begin(), file.end()), flag);
      // This has to be fatal: if OpenCV could not read the file, two empty images would compare
      // equal and the case would pass without testing anything.
      ASSERT_FALSE(theirs.empty()) << name;
      EXPECT_TRUE(same_pixels(imagecodec::decode(file, pixels), theirs))
          << name << (pixels == Pixels::Bgr ? " as BGR" : " as stored");
    }
}

TEST(ImageCodec, UnreadableBytesGiveAnEmptyImage) {
  const std::string png = cv_encode(".png", picture(31, 17, CV_8UC3));
  const std::string jpeg = cv_encode(".jpg", picture(31, 17, CV_8UC3));
  // The pieces end at different depths: 30 bytes of PNG stop within the header chunk's checksum,
  // the eight signature bytes hold no chunk at all, and 80 bytes of bitmap leave 26 of its 280
  // pixel bytes. Half a PNG must give nothing, not a partly filled picture.
  for (const std::string &bad :
       {std::string(), std::string("not a picture"), png.substr(0, png.size() / 2),
        png.substr(0, 30), jpeg.substr(0, 20), std::string("\x89PNG\r\n\x1a\n", 8),
        write_bmp(13, 7, 24, false).substr(0, 80)})
    for (Pixels pixels : {Pixels::AsStored, Pixels::Bgr})
      EXPECT_TRUE(imagecodec::decode(bad, pixels).empty()) << bad.size() << " bytes";
}

// ---- Pictures of documents and slides ------------------------------------------------------

namespace {

// A GIF of w x h pixels whose index at (x, y) is (x + 2y) % 16, on a screen of its size or
// larger, interlaced or not, with index 5 transparent when asked.
std::string write_gif(int w, int h, bool interlaced, bool transparent, int screen_extra = 0) {
  std::string out;
  int err = 0;
  GifFileType *gif = EGifOpen(
      &out,
      [](GifFileType *g, const GifByteType *d, int n) {
        static_cast<std::string *>(g->UserData)->append(reinterpret_cast<const char *>(d), n);
        return n;
      },
      &err);
  ColorMapObject *map = GifMakeMapObject(16, nullptr);
  for (int i = 0; i < 16; ++i)
    map->Colors[i] = {GifByteType(i * 16), GifByteType(255 - i * 8), GifByteType(i * 3)};
  // Selects GIF89a, the version that knows the graphics control extension written below.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w + screen_extra, h + screen_extra, 4, 0, map);
  // The extension applies to the image that follows it, so it must be written before the image
  // descriptor. Its last field is the transparent index, 5.
  if (transparent) {
    GraphicsControlBlock gcb{DISPOSAL_UNSPECIFIED, false, 0, 5};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
  }
  EGifPutImageDesc(gif, 0, 0, w, h, interlaced, nullptr);
  std::vector<GifPixelType> line(static_cast<size_t>(w));
  // Interlaced rows are stored in four passes. With 13 rows they come as 0, 8, then 4, 12, then 2,
  // 6, 10, then the six odd ones. Each line is computed from its true y, so both orders describe
  // the same picture.
  static const int START[] = {0, 4, 2, 1}, STEP[] = {8, 8, 4, 2};
  for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass)
    for (int y = interlaced ? START[pass] : 0; y < h; y += interlaced ? STEP[pass] : 1) {
      for (int x = 0; x < w; ++x)
        line[size_t(x)] = GifPixelType((x + 2 * y) % 16);
      EGifPutLine(gif, line.data(), w);
    }
  // Closing writes the trailer through the callback, so the string is complete only after this
  // call.
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// The pixels write_gif stores, as BGR(A) on the screen.
cv::Mat gif_pixels(int w, int h, bool transparent, int screen_extra = 0) {
  // Screen area that the image does not cover is expected as transparent black, so a larger screen
  // needs an alpha channel even when no index is transparent.
  const bool alpha = transparent || screen_extra > 0;
  cv::Mat m(h + screen_extra, w + screen_extra, alpha ? CV_8UC4 : CV_8UC3, cv::Scalar::all(0));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int i = (x + 2 * y) % 16;
      unsigned char *p = m.ptr<unsigned char>(y) + x * m.channels();
      // A transparent pixel keeps its palette colour and only its alpha becomes 0. Index 5, first
      // met at x = 5 in the top row, is expected as 15, 215, 80 with alpha 0.
      p[0] = std::uint8_t(i * 3), p[1] = std::uint8_t(255 - i * 8), p[2] = std::uint8_t(i * 16);
      if (alpha)
        p[3] = transparent && i == 5 ? 0 : 255;
    }
  return m;
}

// A bitmap of palette indices (1, 4 or 8 bits, 8-bit ones run-length encoded when asked) or
// 16-bit 5-5-5 pixels, bottom-up, as older programs write them.
std::string write_bmp_of(int w, int h, int bits, bool rle = false) {
  std::string pixels;
  // Rounds the row's bits up to whole 32-bit words. Thirteen pixels take 4 bytes at 1 bit, 8 at 4
  // bits, 16 at 8 bits and 28 at 16 bits.
  const int pitch = (w * bits + 31) / 32 * 4;
  auto index = [](int x, int y) { return (x * 3 + y) % 16; };
  for (int y = h - 1; y >= 0; --y) {
    if (rle) { // one run per pixel pair, then end of line
      // A run is a count and an index, and both pixels of a pair get the first one's index. With
      // an odd width the last run covers one pixel: at w = 13 and x = 12 the count is 1. The pair
      // 0, 0 ends the line.
      for (int x = 0; x < w; x += 2)
        pixels += {char(std::min(2, w - x)), char(index(x, y))};
      pixels += {0, 0};
      continue;
    }
    std::string row(size_t(pitch), '\0');
    for (int x = 0; x < w; ++x) {
      if (bits == 16) {
        const int i = index(x, y);
        // Red is twice the index, green 31 minus it and blue the index itself, so each stays
        // within five bits: index 15 gives 30, 16 and 15.
        const unsigned v = unsigned(i * 2) << 10 | unsigned(31 - i) << 5 | unsigned(i);
        row[size_t(2 * x)] = char(v & 0xFF), row[size_t(2 * x + 1)] = char(v >> 8);
      } else {
        const size_t bit = size_t(x) * size_t(bits);
        // The leftmost pixel sits in the highest bits of its byte. At 4 bits, x = 0 is shifted up
        // by 4 and x = 1 by 0; at 1 bit the shift runs from 7 down to 0. The mask cuts the index
        // to the depth, so 1-bit files keep only its lowest bit.
        row[bit / 8] =
            char(row[bit / 8] | (index(x, y) & ((1 << bits) - 1)) << (8 - bits - bit % 8));
      }
    }
    pixels += row;
  }
  if (rle)
    pixels += {0, 1};
  const int colours = bits <= 8 ? 1 << bits : 0;
  std::string b = "BM";
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      b.push_back(char(v >> (8 * i)));
  };
  // The colour table stands between the headers and the pixels and moves their offset: 54 + 8 for
  // 1 bit, 54 + 1024 for 8 bits, and 54 alone for 16 bits, which has no table.
  put(std::uint32_t(54 + 4 * colours + pixels.size()), 4);
  put(0, 4);
  put(std::uint32_t(54 + 4 * colours), 4);
  put(40, 4);
  put(std::uint32_t(w), 4);
  put(std::uint32_t(h), 4);
  put(1, 2);
  put(std::uint32_t(bits), 2);
  put(rle ? 1 : 0, 4);
  put(std::uint32_t(pixels.size()), 4);
  put(2835, 4);
  put(2835, 4);
  put(std::uint32_t(colours), 4);
  put(0, 4);
  // Entries are stored as blue, green, red and a zero byte. The pixels use only indices 0 to 15,
  // and for those each term stays in its own byte: entry 15 is blue 225, green 95, red 135.
  for (int i = 0; i < colours; ++i)
    put(std::uint32_t(i * 15) | std::uint32_t(200 - i * 7) << 8 | std::uint32_t(i * 9) << 16, 4);
  return b + pixels;
}

// Grey JPEG of w x h whose rows the encoder takes one at a time, so a huge one costs little.
std::string write_cmyk_jpeg(int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *buf = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows the output buffer itself, and the pointer and size hold their
  // final values only once compression is finished. The bytes are copied out after that, and the
  // buffer, which came from malloc, is then ours to free.
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = JDIMENSION(w), c.image_height = JDIMENSION(h);
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(size_t(w) * 4);
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; ++x) // Adobe's inverted CMYK, as the marker written with it says
      for (int k = 0; k < 4; ++k)
        row[size_t(4 * x + k)] = std::uint8_t(255 - ((x * (k + 1) + int(c.next_scanline)) % 200));
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::string out(reinterpret_cast<char *>(buf), size);
  std::free(buf);
  return out;
}

double mean_difference(const cv::Mat &a, const cv::Mat &b) {
  // A wrong size or type, an empty result included, gives a difference far above any tolerance
  // used here, so the callers need no separate check for it.
  if (a.size() != b.size() || a.type() != b.type())
    return 1e9;
  cv::Mat d;
  cv::absdiff(a, b, d);
  const cv::Scalar m = cv::mean(d);
  // cv::mean leaves the entries of absent channels at 0, so the sum over four divided by the real
  // count is the average per channel. Differences of 3, 0 and 0 in a BGR image give 1.
  return (m[0] + m[1] + m[2] + m[3]) / a.channels();
}

cv::Mat cv_decode(const std::string &file, int flag = cv::IMREAD_COLOR) {
  return cv::imdecode(std::vector<unsigned char>(file.begin(), file.end()), flag);
}

// Larger than each picture read with it, so decode_picture has nothing to reduce and gives the
// picture at its own size.
const cv::Size WHOLE(1 << 16, 1 << 16);

// A file that declares w x h and holds next to nothing after its header.
std::string declaring(imagecodec::Format f, std::uint32_t w, std::uint32_t h) {
  // PNG and JPEG store numbers with the high byte first, GIF and BMP with the low byte first; the
  // TIFF below declares itself little-endian with its II mark.
  auto be = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i)
      s.push_back(char(v >> (8 * i)));
    return s;
  };
  auto le = [](std::uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i)
      s.push_back(char(v >> (8 * i)));
    return s;
  };
  switch (f) {
  case imagecodec::Format::Png: {
    // After the sides come bit depth 8, colour type 2 for RGB, and the default compression, filter
    // and interlace methods. The checksum covers the chunk's name and data but not its length, so
    // the length of 13 is added outside the body.
    const std::string body = "IHDR" + be(w, 4) + be(h, 4) + std::string{8, 2, 0, 0, 0};
    const auto crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()));
    return "\x89PNG\r\n\x1a\n" + be(13, 4) + body + be(std::uint32_t(crc), 4);
  }
  case imagecodec::Format::Jpeg:
    // A start marker and a baseline frame header. Its length of 17 is 8 fixed bytes plus 3 for
    // each of the three components, and the height comes before the width.
    return cv_encode(".jpg", picture(8, 8, CV_8UC3)).substr(0, 2) + "\xFF\xC0" + be(17, 2) +
           "\x08" + be(h, 2) + be(w, 2) +
           std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  case imagecodec::Format::Gif:
    return "GIF89a" + le(w, 2) + le(h, 2) + std::string("\0\0\0", 3) + ",\0\0\0\0" + le(w, 2) +
           le(h, 2) + std::string("\0\x08\x02\x4c\x01\0;", 8);
  case imagecodec::Format::Bmp:
    return "BM" + le(0, 4) + le(0, 4) + le(54, 4) + le(40, 4) + le(w, 4) + le(h, 4) + le(1, 2) +
           le(24, 2) + std::string(24, '\0');
  default: // TIFF: one strip, 8-bit RGB, nothing stored
    // The directory starts at offset 8 and has four entries in rising tag order, as TIFF asks:
    // width 256, height 257, bits per sample 258 and photometric 262 with value 2 for RGB. The
    // closing zero says that no directory follows.
    return std::string("II*\0\x08\0\0\0", 8) + le(4, 2) + le(256, 2) + le(4, 2) + le(1, 4) +
           le(w, 4) + le(257, 2) + le(4, 2) + le(1, 4) + le(h, 4) + le(258, 2) + le(3, 2) +
           le(1, 4) + le(8, 4) + le(262, 2) + le(3, 2) + le(1, 4) + le(2, 4) + le(0, 4);
  }
}

} // namespace

TEST(ImageCodec, PicturesOfEveryFormatADocumentHoldsReadAsTheirPixels) {
  const cv::Mat colour = picture(45, 29, CV_8UC3);
  struct Case {
    std::string name, file;
    cv::Mat expected;
    // Zero demands equal pixels. Only cases whose arithmetic may differ between two correct
    // decoders set more.
    double tolerance = 0; // mean difference allowed
  };
  // Lossless files are held against the pixels they were made from and JPEGs against OpenCV's
  // decoding, since their source pixels are not recovered. GIFs are held against pixels computed
  // by gif_pixels.
  std::vector<Case> cases = {
      {"png bgr", cv_encode(".png", colour), colour},
      {"png bgra", cv_encode(".png", picture(31, 17, CV_8UC4)), picture(31, 17, CV_8UC4)},
      {"jpeg", cv_encode(".jpg", colour), cv_decode(cv_encode(".jpg", colour))},
      {"jpeg progressive", cv_encode(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}),
       cv_decode(cv_encode(".jpg", colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}))},
      {"jpeg cmyk", write_cmyk_jpeg(40, 24), cv_decode(write_cmyk_jpeg(40, 24)), 1.0},
      {"tiff", cv_encode(".tiff", colour), colour},
      {"gif", write_gif(23, 13, false, false), gif_pixels(23, 13, false)},
      {"gif interlaced, transparent", write_gif(23, 13, true, true), gif_pixels(23, 13, true)},
      {"gif on a larger screen", write_gif(23, 13, false, false, 4), gif_pixels(23, 13, false, 4)},
  };
  for (const PngSpec &s : std::vector<PngSpec>{{"rgb interlaced", PNG_COLOR_TYPE_RGB, 8, true},
                                               {"grey 16", PNG_COLOR_TYPE_GRAY, 16},
                                               {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1},
                                               {"palette", PNG_COLOR_TYPE_PALETTE, 4}}) {
    // cv_decode reads with IMREAD_COLOR here, so grey, 16-bit and palette files are all expected
    // as 8-bit BGR. The comparison includes the type, so decode_picture must convert them the same
    // way.
    const std::string f = write_png(s, 23, 11);
    cases.push_back({std::string("png ") + s.name, f, cv_decode(f)});
  }
  for (auto [name, bits, rle] : {std::tuple{"bmp 1-bit", 1, false},
                                 {"bmp 4-bit", 4, false},
                                 {"bmp 8-bit", 8, false},
                                 {"bmp 8-bit run-length", 8, true},
                                 {"bmp 16-bit", 16, false}}) {
    // The two ways of widening differ most at the 5-bit value 31, which becomes 248 by a shift and
    // 255 over the whole range. Smaller values differ less, so the mean over the picture stays
    // below the 4.0 allowed.
    const std::string f = write_bmp_of(13, 7, bits, rle);
    // OpenCV widens 5-bit channels by a shift, where the whole range is kept here.
    cases.push_back({name, f, cv_decode(f), bits == 16 ? 4.0 : 0.0});
  }
  for (int bits : {24, 32}) {
    const std::string f = write_bmp(13, 7, bits, false);
    cases.push_back({"bmp " + std::to_string(bits), f, cv_decode(f)});
  }
  for (const Case &c : cases) {
    ASSERT_FALSE(c.expected.empty()) << c.name;
    const cv::Mat got = imagecodec::decode_picture(c.file, WHOLE);
    EXPECT_LE(mean_difference(got, c.expected), c.tolerance) << c.name;
    // The size read from the header alone must be that of the decoded picture, for a GIF the
    // screen and not the image placed on it.
    const auto head = imagecodec::picture_head(c.file);
    EXPECT_EQ(cv::Size(int(head.width), int(head.height)), c.expected.size()) << c.name;
  }
}

// A smooth picture with a little noise, which any fair averaging reduces alike.
cv::Mat smooth(int w, int h) {
  // The largest value is 20 + 149 + 59 + 20 + 4 = 252 at any size, so no sample wraps. A wrap
  // would put a hard edge in the picture, on which different ways of averaging disagree more.
  cv::Mat m(h, w, CV_8UC3);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        m.ptr<std::uint8_t>(y)[3 * x + c] =
            std::uint8_t(20 + x * 150 / w + y * 60 / h + c * 10 + int(rng() % 5));
  return m;
}

std::string interlaced_png(const cv::Mat &bgr) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, png_size_t n) {
        static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<char *>(d), n);
      },
      nullptr);
  png_set_IHDR(png, info, bgr.cols, bgr.rows, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The rows are BGR while PNG stores RGB, so libpng is told to swap them as it writes. This is
  // set after the header is written and before any row.
  png_set_bgr(png);
  std::vector<png_bytep> rows(size_t(bgr.rows));
  for (int y = 0; y < bgr.rows; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(bgr.ptr<png_byte>(y));
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(ImageCodec, PicturesAreReducedWhileReadToTheSizeTheyAreShownAt) {
  const cv::Mat big = smooth(400, 300);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"png", cv_encode(".png", big)},         {"png interlaced", interlaced_png(big)},
      {"jpeg", cv_encode(".jpg", big)},        {"gif", write_gif(400, 300, true, false)},
      {"bmp", write_bmp(400, 300, 24, false)}, {"tiff", cv_encode(".tiff", big)},
  };
  for (const auto &[name, file] : files) {
    const cv::Mat whole = imagecodec::decode_picture(file, WHOLE);
    ASSERT_EQ(whole.size(), cv::Size(400, 300)) << name;
    // The second size squeezes the two sides differently and the third is far smaller than the
    // picture, so the result must have exactly the size asked for and not the nearest one of the
    // same shape. 400 to 130 is no whole ratio, so source pixels are shared between neighbours.
    for (cv::Size shown : {cv::Size(100, 75), cv::Size(130, 40), cv::Size(7, 9)}) {
      const cv::Mat got = imagecodec::decode_picture(file, shown);
      EXPECT_EQ(got.size(), shown) << name;
      if (name == "gif" || name == "bmp")
        continue; // patterns and noise: only the size tells
      cv::Mat area;
      cv::resize(whole, area, got.size(), 0, 0, cv::INTER_AREA);
      // libjpeg's scaled reading rounds a little apart from a full one.
      EXPECT_LT(mean_difference(got, area), name == "jpeg" ? 3.0 : 1.0) << name << " " << shown;
    }
  }
}

TEST(ImageCodec, OnlyTheFormatsADocumentHoldsAreReadAndNothingElseReachesOpenCv) {
  // Bytes that OpenCV's medical-imaging decoder claims and aborts the process on.
  const std::string claimed = std::string(128, '\0') + "DICM\x02";
  const std::string png = cv_encode(".png", picture(31, 17, CV_8UC3));
  // The WebP and the P6 picture are whole files that are refused for their format alone. The rest
  // are damaged: 40 bytes of the GIF end inside its colour map, which runs to byte 61, and 80
  // bytes of the bitmap inside its colour table.
  for (const std::string &bad :
       {claimed, cv_encode(".webp", picture(9, 5, CV_8UC3)),
        std::string("P6 4 4 255\n") + std::string(48, 'x'), std::string("not a picture"),
        png.substr(0, png.size() / 2), write_gif(23, 13, false, false).substr(0, 40),
        write_bmp_of(13, 7, 8, true).substr(0, 80),
        cv_encode(".tiff", picture(9, 5, CV_8UC3)).substr(0, 60)}) {
    EXPECT_TRUE(imagecodec::decode_picture(bad, WHOLE).empty()) << bad.size() << " bytes";
    // A small target asks for a reduced read, which must refuse the same bytes as a full one.
    EXPECT_TRUE(imagecodec::decode_picture(bad, {4, 4}).empty()) << bad.size() << " bytes";
  }
  for (Pixels pixels : {Pixels::AsStored, Pixels::Bgr})
    EXPECT_TRUE(imagecodec::decode(claimed, pixels).empty());
  // A photo or a clipboard bitmap in WebP is still read.
  EXPECT_FALSE(imagecodec::decode(cv_encode(".webp", picture(9, 5, CV_8UC3)), Pixels::Bgr).empty());
}

TEST(ImageCodec, APictureDeclaringMorePixelsThanADocumentHoldsIsNotRead) {
  using F = imagecodec::Format;
  // The limit lies between 16000 x 16000, which is 256 million pixels, and 30000 x 30000, which is
  // 900 million. Both sides still fit the 16-bit fields of GIF and JPEG, and the verdict has to
  // come from the header, since no usable pixels follow it.
  for (F f : {F::Png, F::Jpeg, F::Gif, F::Bmp, F::Tiff}) {
    const std::string file = declaring(f, 30000, 30000);
    const auto head = imagecodec::picture_head(file);
    EXPECT_EQ(head.format, f);
    EXPECT_EQ(head.width, 30000);
    EXPECT_EQ(head.height, 30000);
    EXPECT_TRUE(head.too_large());
    EXPECT_TRUE(imagecodec::decode_picture(file, {100, 100}).empty()) << int(f);
    EXPECT_FALSE(imagecodec::picture_head(declaring(f, 16000, 16000)).too_large()) << int(f);
  }
}

TEST(ImageCodec, APhotoIsReadReducedToTheEdgeAStepUsesWithItsShapeKept) {
  const cv::Mat big = smooth(400, 300);
  const std::vector<std::pair<std::string, std::string>> files = {
      {"png", cv_encode(".png", big)},   {"png interlaced", interlaced_png(big)},
      {"jpeg", cv_encode(".jpg", big)},  {"bmp", write_bmp(400, 300, 24, false)},
      {"tiff", cv_encode(".tiff", big)},
  };
  for (const auto &[name, file] : files) {
    // The number is the longest edge allowed. 400 x 300 with an edge of 100 becomes 100 x 75,
    // whereas decode_picture takes both sides and may change the shape.
    const cv::Mat got = imagecodec::decode_reduced(file, 100);
    EXPECT_EQ(got.size(), cv::Size(100, 75)) << name;
    if (name == "bmp")
      continue; // noise: only the size tells
    cv::Mat area;
    cv::resize(imagecodec::decode_picture(file, WHOLE), area, got.size(), 0, 0, cv::INTER_AREA);
    EXPECT_LT(mean_difference(got, area), name == "jpeg" ? 3.0 : 1.0) << name;
  }
  // One within the edge is decode's, as stored: 16 bits stay 16 bits.
  const std::string deep = cv_encode(".png", picture(31, 17, CV_16UC1));
  EXPECT_TRUE(same_pixels(imagecodec::decode_reduced(deep, 31),
                          imagecodec::decode(deep, Pixels::AsStored)));
  // A strip far wider than high keeps a row.
  EXPECT_EQ(imagecodec::decode_reduced(cv_encode(".png", picture(3000, 2, CV_8UC1)), 100).size(),
            cv::Size(100, 1));
  // decode_picture reads this same GIF, but decode_reduced gives an empty image for the format.
  EXPECT_TRUE(imagecodec::decode_reduced(write_gif(400, 300, true, false), 100).empty());
}

// A run-length bitmap of w x h (8 or 4 bits an index, sixteen colours) whose codes are given.
std::string rle_bmp(std::uint32_t w, std::uint32_t h, int bits, const std::string &codes) {
  std::string b = "BM";
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      b.push_back(char(v >> (8 * i)));
  };
  put(std::uint32_t(54 + 64 + codes.size()), 4);
  put(0, 4);
  // The pixel codes follow 54 bytes of headers and 16 palette entries of 4 bytes, at offset 118.
  put(54 + 64, 4);
  put(40, 4);
  put(w, 4);
  put(h, 4);
  put(1, 2);
  put(std::uint32_t(bits), 2);
  // The compression field is 1 for run lengths over 8-bit indices and 2 for those over 4-bit ones.
  put(bits == 8 ? 1 : 2, 4);
  put(std::uint32_t(codes.size()), 4);
  put(2835, 4);
  put(2835, 4);
  put(16, 4);
  put(0, 4);
  for (std::uint32_t i = 0; i < 16; ++i)
    put((40 + i * 13) | (200 - i * 9) << 8 | (i * 15) << 16, 4);
  return b + codes;
}

TEST(ImageCodec, ARunLengthBitmapIsReadWithItsSkippedAndMissingPixelsAtAnySize) {
  // Takes ints because codes such as 200 or 0x9A do not fit a signed char, and a brace list of
  // char would reject them as narrowing.
  auto c = [](std::initializer_list<int> v) {
    std::string out;
    for (int x : v)
      out.push_back(char(x));
    return out;
  };
  // Bottom-up: runs, a literal (padded to an even length), a skip within the row, an end of
  // line, a skip across rows, then the end of the bitmap with half the rows still to come.
  const std::string eight = c({10, 3, 0, 5, 1, 2, 3, 4, 5, 0, 0, 2, 7, 0, 20, 7, 0, 0}) +
                            c({0, 2, 30, 3, 12, 9, 0, 0}) +
                            c({64, 5, 0, 0, 16, 11, 0, 2, 9, 1, 8, 12, 0, 0}) + c({0, 1});
  const std::string four =
      c({10, 0x33, 9, 0x12, 0,  5, 0x12, 0x34, 0x50, 0, 0,  2,    7, 0, 20, 0x77,
         0,  0,    0, 2,    30, 3, 12,   0x9A, 0,    0, 64, 0x55, 0, 0, 0,  1});
  // The same picture in 8-bit codes: runs of two colours and literals of 4-bit pairs spelt out.
  const std::string four_as_eight =
      c({10, 3, 0, 9, 1, 2, 1, 2, 1, 2, 1, 2,  1, 0, 0,
         5,  1, 2, 3, 4, 5, 0, 0, 2, 7, 0, 20, 7, 0, 0}) +
      c({0, 2, 30, 3, 0, 12, 9, 10, 9, 10, 9, 10, 9, 10, 9, 10, 9, 10, 0, 0, 64, 5, 0, 0, 0, 1});
  for (const auto &[name, file, same] :
       {std::tuple{"8-bit", rle_bmp(64, 48, 8, eight), rle_bmp(64, 48, 8, eight)},
        std::tuple{"4-bit", rle_bmp(64, 48, 4, four), rle_bmp(64, 48, 8, four_as_eight)}}) {
    // The 4-bit file is held against OpenCV's reading of its 8-bit twin, and the 8-bit file
    // against OpenCV's reading of the file itself.
    const cv::Mat expected = cv_decode(same);
    ASSERT_EQ(expected.size(), cv::Size(64, 48)) << name;
    EXPECT_TRUE(same_pixels(imagecodec::decode_picture(file, WHOLE), expected)) << name;
    // Reduced, exactly as the same pixels stored one by one are.
    const std::string plain = cv_encode(".bmp", expected);
    for (cv::Size shown : {cv::Size(16, 12), cv::Size(10, 7), cv::Size(1, 1)})
      EXPECT_TRUE(same_pixels(imagecodec::decode_picture(file, shown),
                              imagecodec::decode_picture(plain, shown)))
          << name << " " << shown;
    EXPECT_TRUE(
        same_pixels(imagecodec::decode_reduced(file, 20), imagecodec::decode_reduced(plain, 20)))
        << name;
  }
  // A few bytes that stand for 386 million pixels, nearly all skipped: read reduced, the skipped
  // area in the first colour.
  const std::string claims = rle_bmp(5892, 65536, 8, c({200, 9, 0, 2, 100, 200, 0, 1}));
  const cv::Mat reduced = imagecodec::decode_reduced(claims, 1600);
  ASSERT_EQ(reduced.size(), cv::Size(144, 1600));
  EXPECT_EQ(reduced.at<cv::Vec3b>(0, 0), cv::Vec3b(40, 200, 0));
}

TEST(ImageCodec, ALargeTiffPhotoIsReadWithItsShape) {
  // Past the pixels a reduced read holds, the squeeze keeps width over height.
  const cv::Mat m = imagecodec::decode(cv_encode(".tiff", smooth(3000, 2000)), Pixels::Bgr);
  // Stops here on an empty image, whose zero rows would make the ratio below meaningless. The
  // small tolerance on the ratio allows for each side being rounded to whole pixels.
  ASSERT_FALSE(m.empty());
  EXPECT_NEAR(double(m.cols) / m.rows, 1.5, 0.01) << m.cols << " x " << m.rows;
}
