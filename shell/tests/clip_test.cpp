// The clipboard image as the snip overlay leaves it, and bitmaps other programs put there.
#include "shell/clip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/userfaults.h"
#include "platform/win/clipboard.h"
#include "shell/snipper.h"

using namespace qbl;
namespace fs = std::filesystem;

namespace {

// The clipboard and QBL_HOME are shared by the whole process, so each test starts by emptying the
// one and pointing the other at a new directory.
class Clip : public ::testing::Test {
protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("qbl-clip-" + std::to_string(::getpid()));
    // A directory left by an earlier run with the same process id is cleared first; removing a
    // missing path is no error.
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("QBL_HOME", home.c_str(), 1);
    win::EmptyClipboard();
  }
  void TearDown() override { fs::remove_all(home); }
  fs::path home;
};

// Writes low byte first whatever the host's byte order: 0x00FF0000 becomes 00 00 FF 00.
void put32(std::string &s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string &s, std::uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}

// A DIB header of the given size, the rest of it zeros.
std::string header(std::uint32_t size, int w, int h, int bits, std::uint32_t compression,
                   std::uint32_t colours = 0) {
  std::string s;
  put32(s, size);
  put32(s, static_cast<std::uint32_t>(w));
  // The cast keeps a negative height as two's complement, so -2 is stored as FE FF FF FF, the mark
  // of a top-down bitmap.
  put32(s, static_cast<std::uint32_t>(h));
  put16(s, 1);
  put16(s, static_cast<std::uint16_t>(bits));
  put32(s, compression);
  put32(s, 0);
  put32(s, 2835);
  put32(s, 2835);
  put32(s, colours);
  put32(s, 0);
  // The fields above come to 40 bytes. A size of 124 pads them with zeros, and a size of 20 cuts
  // them off, so the declared size and the real length agree either way.
  s.resize(size, '\0');
  return s;
}

TEST_F(Clip, ReadsBackWhatTheSnipOverlayPutOnTheClipboard) {
  win::screen::Image img;
  img.width = 5; // three padding bytes per row
  img.height = 3;
  // The three channels follow different rules, so a flipped row or swapped channel shows up: pixel
  // 7 is red 70, green 193, blue 7.
  for (int i = 0; i < 15; ++i)
    img.rgb.insert(img.rgb.end(), {std::uint8_t(i * 10), std::uint8_t(200 - i), std::uint8_t(i)});
  snipper::_to_clipboard(img);
  auto got = clip::get_clipboard_image();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->cols, 5);
  ASSERT_EQ(got->rows, 3);
  ASSERT_EQ(got->type(), CV_8UC3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      auto px = got->at<cv::Vec3b>(y, x);
      const std::uint8_t *rgb = &img.rgb[(y * 5 + x) * 3];
      // The snip image stores RGB and the returned matrix BGR, hence the reversed indices.
      EXPECT_EQ(px, cv::Vec3b(rgb[2], rgb[1], rgb[0])) << x << "," << y;
    }
}

TEST_F(Clip, NoImageOnTheClipboardIsNothing) {
  EXPECT_FALSE(clip::get_clipboard_image());
  // A clipboard that holds only text must give the same answer as an empty one.
  win::SetClipboardContent({{win::CF_UNICODETEXT, "x^2"}, {win::CF_TEXT, "x^2"}});
  EXPECT_FALSE(clip::get_clipboard_image());
}

TEST_F(Clip, ATopDownBitmapWithAnAlphaChannelUnderTheLaterFormat) {
  // 2 x 2, 32 bits with masks in a 124-byte header, first row on top; alpha is dropped.
  std::string dib = header(124, 2, -2, 32, 3);
  // In the longer header the red, green, blue and alpha masks follow the 40 basic bytes, at
  // offsets 40, 44, 48 and 52.
  auto mask = [&](int at, std::uint32_t m) {
    for (int i = 0; i < 4; ++i)
      dib[at + i] = static_cast<char>(m >> (8 * i));
  };
  mask(40, 0x00FF0000);
  mask(44, 0x0000FF00);
  mask(48, 0x000000FF);
  mask(52, 0xFF000000);
  for (std::uint32_t px : {0x80FF0000u, 0x8000FF00u, 0x800000FFu, 0x80102030u})
    put32(dib, px);
  // Format 17 is CF_DIBV5. Nothing is stored under CF_DIB, so the reader has to find this one.
  win::SetClipboardContent({{17, dib}});
  auto got = clip::get_clipboard_image();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->type(), CV_8UC3);
  EXPECT_EQ(got->at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255)); // red, top left
  EXPECT_EQ(got->at<cv::Vec3b>(0, 1), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(got->at<cv::Vec3b>(1, 0), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(got->at<cv::Vec3b>(1, 1), cv::Vec3b(0x30, 0x20, 0x10));
}

TEST_F(Clip, APaletteBitmapIsExpanded) {
  std::string dib = header(40, 3, 1, 8, 0, 2);
  put32(dib, 0x00000000); // black
  put32(dib, 0x00FFFFFF); // white
  // The length is given because the bytes contain zeros. Three palette indices, 1, 0 and 1, are
  // followed by one byte that pads the row to four.
  dib += std::string("\x01\x00\x01\x00", 4);
  auto got = clip::_dib_to_image(dib);
  EXPECT_EQ(got.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(got.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
}

TEST_F(Clip, DamagedBitmapsAreRefusedInOurWords) {
  const std::string ok = header(40, 1, 1, 24, 0) + std::string(4, '\x7f');
  // The base bitmap must decode, or the refusals below would prove nothing about the damage done
  // to it.
  ASSERT_NO_THROW(clip::_dib_to_image(ok));
  const std::string cases[] = {
      "",
      ok.substr(0, 39),
      ok.substr(0, 42),                                          // pixels cut short
      header(40, 0, 1, 24, 0) + std::string(4, '\0'),            // no width
      header(40, 1, 0, 24, 0) + std::string(4, '\0'),            // no height
      header(40, 100000, 100000, 24, 0) + std::string(16, '\0'), // far too many pixels
      header(40, 1, 1, 7, 0) + std::string(4, '\0'),             // no such depth
      header(40, 1, 1, 24, 4) + std::string(4, '\0'),            // embedded JPEG
      header(40, 1, 1, 8, 0, 300) + std::string(4, '\0'),        // colour table too long
      header(20, 1, 1, 24, 0) + std::string(24, '\0'),           // header too small
  };
  for (const auto &dib : cases) {
    try {
      clip::_dib_to_image(dib);
      // Reached only when nothing was thrown; the size tells which case got through.
      ADD_FAILURE() << dib.size();
    } catch (const userfaults::BadInput &e) {
      EXPECT_EQ(e.code(), "bad_image");
      EXPECT_EQ(e.message(), "剪贴板里的图片读不出来");
    }
  }
  // A damaged bitmap on the clipboard has to throw, not pass for a clipboard without an image.
  win::SetClipboardContent({{win::CF_DIB, ok.substr(0, 42)}});
  EXPECT_THROW(clip::get_clipboard_image(), userfaults::BadInput);
}

} // namespace
