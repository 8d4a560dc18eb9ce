// The codec writes the same bytes and reads the same pixels as OpenCV's own codecs, for every
// kind of file the program meets, so moving off them changed no output.
#include "support/imagecodec.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <png.h>

#include <cstring>
#include <random>
#include <string>

using namespace qbl;
using imagecodec::Pixels;

namespace {

// Smooth gradients with noise, so that filters, runs and the DCT all have work to do.
cv::Mat picture(int w, int h, int type) {
  cv::Mat m(h, w, type);
  std::mt19937 rng(11);
  const int channels = m.channels();
  const bool deep = m.depth() == CV_16U;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        const int v = (x * 7 + y * 3 + c * 50 + int(rng() % 9)) % 256;
        if (deep)
          m.ptr<std::uint16_t>(y)[x * channels + c] = std::uint16_t(v * 257 + int(rng() % 200));
        else
          m.ptr<std::uint8_t>(y)[x * channels + c] = std::uint8_t(v);
      }
  return m;
}

std::string bytes_of(const std::vector<unsigned char> &v) {
  return std::string(v.begin(), v.end());
}

std::string cv_encode(const char *ext, const cv::Mat &m, const std::vector<int> &params = {}) {
  std::vector<unsigned char> out;
  EXPECT_TRUE(cv::imencode(ext, m, out, params));
  return bytes_of(out);
}

bool same_pixels(const cv::Mat &a, const cv::Mat &b) {
  if (a.type() != b.type() || a.size() != b.size())
    return false;
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0)
      return false;
  return true;
}

// A PNG of any colour type, bit depth and interlace, as other programs write them.
struct PngSpec {
  const char *name;
  int colour, bits;
  bool interlaced = false, trns = false;
};

std::string write_png(const PngSpec &s, int w, int h) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::string out;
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
    alpha[i] = png_byte(i * 17);
  }
  if (s.colour == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, palette.data(), 16);
  png_color_16 key{};
  key.red = key.green = key.blue = key.gray = 3;
  if (s.trns)
    png_set_tRNS(png, info, alpha.data(), s.colour == PNG_COLOR_TYPE_PALETTE ? 16 : 0, &key);
  png_write_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<png_byte> rows(row_bytes * size_t(h));
  std::mt19937 rng(5);
  for (auto &b : rows)
    b = png_byte(rng());
  if (s.colour == PNG_COLOR_TYPE_PALETTE) // indices within the palette
    for (auto &b : rows)
      b &= s.bits == 8 ? 0x0F : 0xFF;
  std::vector<png_bytep> ptrs(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y)
    ptrs[size_t(y)] = rows.data() + size_t(y) * row_bytes;
  png_write_image(png, ptrs.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A packed bitmap file: 24 or 32 bits, rows bottom-up (or top-down with a negative height).
std::string write_bmp(int w, int h, int bits, bool top_down) {
  const int pitch = (w * bits / 8 + 3) & ~3;
  std::string b = "BM";
  auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      b.push_back(char(v >> (8 * i)));
  };
  put(54 + pitch * h, 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(std::uint32_t(w), 4);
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
  for (int i = 0; i < pitch * h; ++i)
    b.push_back(char(rng()));
  return b;
}

// The same JPEG with an EXIF block that turns it a quarter right.
std::string with_orientation(const std::string &jpeg, int orientation) {
  std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  tiff += char(orientation);
  tiff += std::string(3, '\0');
  tiff += std::string(4, '\0');
  std::string app1 = std::string("Exif\0\0", 6) + tiff;
  const size_t len = app1.size() + 2;
  return jpeg.substr(0, 2) + "\xFF\xE1" + char(len >> 8) + char(len & 0xFF) + app1 + jpeg.substr(2);
}

} // namespace

TEST(ImageCodec, PngBytesAreOpenCvsForEveryLayoutAndLevel) {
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
  std::vector<unsigned char> out{1, 2, 3};
  EXPECT_FALSE(imagecodec::encode_png(cv::Mat(), out));
  EXPECT_TRUE(out.empty());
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
      ASSERT_FALSE(theirs.empty()) << name;
      EXPECT_TRUE(same_pixels(imagecodec::decode(file, pixels), theirs))
          << name << (pixels == Pixels::Bgr ? " as BGR" : " as stored");
    }
}

TEST(ImageCodec, UnreadableBytesGiveAnEmptyImage) {
  const std::string png = cv_encode(".png", picture(31, 17, CV_8UC3));
  const std::string jpeg = cv_encode(".jpg", picture(31, 17, CV_8UC3));
  for (const std::string &bad :
       {std::string(), std::string("not a picture"), png.substr(0, png.size() / 2),
        png.substr(0, 30), jpeg.substr(0, 20), std::string("\x89PNG\r\n\x1a\n", 8),
        write_bmp(13, 7, 24, false).substr(0, 80)})
    for (Pixels pixels : {Pixels::AsStored, Pixels::Bgr})
      EXPECT_TRUE(imagecodec::decode(bad, pixels).empty()) << bad.size() << " bytes";
}
