/*
 * Checks the photo pipeline from encoded bytes to slide picture: decoding and standing upright,
 * quarter turns and cropping, the finished image, and the preview data URL. Small synthetic images
 * go through fixture encoders into the functions under test, and the result is compared by pixel
 * type, size and known pixel values. The tests share no mutable state, so their order does not
 * matter. Refusals go through one helper that also checks the hint and status, so a test compares
 * only the code and message.
 */
#include "photo/imageprep.h"

#include "foundation/userfaults.h"
#include "photo/imageprep_internal.h"
#include "photo/tests/photo_fixtures.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace ip = qbl::imageprep;
namespace fx = qbl::photo_fixtures;
using Bytes = std::vector<std::uint8_t>;
using qbl::userfaults::BadInput;

namespace {

// OpenCV keeps colour pixels as blue, green, red, so red is {0, 0, 255}.
const cv::Vec3b RED{0, 0, 255}, GREEN{0, 255, 0}, BLUE{255, 0, 0}, WHITE{255, 255, 255};

// 48 x 32 pixels stored with red, green, blue and white quadrants (TL, TR, BL, BR).
cv::Mat quadrants() {
  // Mat takes rows before columns, while Rect takes x, y, width, height. The unequal sides make a
  // missed quarter turn show in the size alone.
  cv::Mat m(32, 48, CV_8UC3);
  m(cv::Rect(0, 0, 24, 16)).setTo(RED);
  m(cv::Rect(24, 0, 24, 16)).setTo(GREEN);
  m(cv::Rect(0, 16, 24, 16)).setTo(BLUE);
  m(cv::Rect(24, 16, 24, 16)).setTo(WHITE);
  return m;
}

// JPEG is lossy, so each channel may be off by up to 40. The bytes promote to int before
// subtraction, so a negative difference does not wrap.
bool near(cv::Vec3b a, cv::Vec3b b) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[i] - b[i]) > 40)
      return false;
  return true;
}

// Code and message of the BadInput that the call raises.
template <typename F> std::pair<std::string, std::string> refusal(F &&f) {
  // A call that raises nothing yields two empty strings, which match no expected refusal. An
  // exception of another type passes through and fails the test.
  try {
    f();
  } catch (const BadInput &e) {
    EXPECT_EQ(e.hint(), "重新拍一张再试");
    EXPECT_EQ(e.status(), 400);
    return {e.code(), e.message()};
  }
  return {};
}

// IMREAD_UNCHANGED keeps the stored channel count and applies no orientation tag, so type and size
// checks see what was really written.
cv::Mat decoded(const Bytes &b, int flags = cv::IMREAD_UNCHANGED) { return cv::imdecode(b, flags); }

std::string b64decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z')
      return c - 'A';
    if (c >= 'a' && c <= 'z')
      return c - 'a' + 26;
    if (c >= '0' && c <= '9')
      return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  // Bits already emitted stay in the accumulator and shift out at the top; unsigned overflow is
  // harmless because only the low bits are read. For "TW", 19 and 22 give 1238 with 12 bits held,
  // and 1238 >> 4 is 77, the letter M.
  unsigned acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=')
      break;
    acc = (acc << 6) | static_cast<unsigned>(val(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

} // namespace

TEST(ImageprepLoad, EveryExifOrientationComesOutUpright) {
  struct Case {
    int orientation;
    cv::Vec3b top_left, top_right;
    // Orientations 5 to 8 exchange width and height. For 6, the stored picture turns clockwise:
    // its bottom-left blue lands top left and its top-left red lands top right.
    bool swapped;
  } cases[] = {
      {1, RED, GREEN, false},  {2, GREEN, RED, false},  {3, WHITE, BLUE, false},
      {4, BLUE, WHITE, false}, {5, RED, BLUE, true},    {6, BLUE, RED, true},
      {7, WHITE, GREEN, true}, {8, GREEN, WHITE, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.orientation);
    Bytes jpg = fx::jpeg_with_orientation(quadrants(), c.orientation, 95);
    EXPECT_EQ(ip::decode(jpg).orientation, c.orientation);
    cv::Mat up = ip::load(jpg);
    // The type must be settled before at<cv::Vec3b>, which would misread pixels of another layout.
    ASSERT_EQ(up.type(), CV_8UC3);
    EXPECT_EQ(up.cols, c.swapped ? 32 : 48);
    EXPECT_EQ(up.rows, c.swapped ? 48 : 32);
    // Sampling two pixels in from the corner stays clear of the quadrant borders, where JPEG blurs
    // colours together.
    EXPECT_TRUE(near(up.at<cv::Vec3b>(2, 2), c.top_left)) << up.at<cv::Vec3b>(2, 2);
    EXPECT_TRUE(near(up.at<cv::Vec3b>(2, up.cols - 3), c.top_right));

    ip::Photo stored = ip::decode(jpg);
    // Copying a Mat shares its pixels, so only a clone can reveal a change made in place.
    cv::Mat before = stored.pixels.clone();
    ip::upright(stored);
    EXPECT_EQ(cv::norm(stored.pixels, before, cv::NORM_INF), 0) << "the stored pixels stay";
  }
}

TEST(ImageprepLoad, KeepsGreyDropsAlphaAndNarrowsDeepPixels) {
  cv::Mat grey(20, 30, CV_8U, cv::Scalar(90));
  EXPECT_EQ(ip::load(fx::jpeg_with_orientation(grey, 0)).type(), CV_8UC1);

  cv::Mat rgba(20, 30, CV_8UC4, cv::Scalar(10, 20, 30, 0)); // fully transparent
  cv::Mat from_png = ip::load(fx::png(rgba));
  ASSERT_EQ(from_png.type(), CV_8UC3);
  EXPECT_EQ(from_png.at<cv::Vec3b>(5, 5), cv::Vec3b(10, 20, 30)); // not composited

  cv::Mat deep(20, 30, CV_16UC3, cv::Scalar(65535, 0, 32896));
  cv::Mat narrowed = ip::load(fx::png(deep));
  ASSERT_EQ(narrowed.type(), CV_8UC3);
  // 16-bit values narrow by a factor of 257: 65535 becomes 255 and 32896 becomes 128.
  EXPECT_EQ(narrowed.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 0, 128));
}

TEST(ImageprepLoad, ExpandsAPaletteToColour) {
  cv::Mat got = ip::load(fx::palette_png());
  ASSERT_EQ(got.type(), CV_8UC3);
  EXPECT_EQ(got.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10)); // palette entry 0 is RGB 10, 20, 30
  EXPECT_EQ(got.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 255));  // entry 1 is red
}

TEST(ImageprepLoad, RefusesWhatIsNoCompletePhoto) {
  EXPECT_EQ(refusal([] { ip::load({}); }),
            std::make_pair(std::string("no_image"), std::string("没有收到照片")));

  const std::pair<std::string, std::string> bad{"bad_image", "收到的不是能打开的图片"};
  std::string text = "这不是一张图片, just text\n";
  Bytes text_bytes(text.begin(), text.end());
  EXPECT_EQ(refusal([&] { ip::load(text_bytes); }), bad);

  Bytes jpg = fx::jpeg_with_orientation(quadrants(), 6);
  // The cut keeps the file's opening signature, so the data still looks like a JPEG but ends
  // early.
  Bytes half(jpg.begin(), jpg.begin() + static_cast<long>(jpg.size() / 2));
  EXPECT_EQ(refusal([&] { ip::load(half); }), bad);

  Bytes png = fx::png(quadrants());
  Bytes cut_png(png.begin(), png.begin() + static_cast<long>(png.size() * 2 / 3));
  EXPECT_EQ(refusal([&] { ip::load(cut_png); }), bad);

  // A PNG header announcing 20000 x 20000 pixels over one pixel's data is no complete photo.
  Bytes bomb = fx::png(cv::Mat(1, 1, CV_8U, cv::Scalar(0)));
  // In a PNG the width starts at byte 16 and the height at byte 20, each four bytes with the
  // highest first; 0x4E20 is 20000.
  for (int at : {16, 20}) {
    bomb[at] = 0;
    bomb[at + 1] = 0;
    bomb[at + 2] = 0x4E;
    bomb[at + 3] = 0x20;
  }
  EXPECT_EQ(refusal([&] { ip::load(bomb); }), bad);
  // Sides past the codecs' bounds (whose product overflows a 64-bit count) are refused unread.
  for (int at : {16, 20})
    std::fill(bomb.begin() + at, bomb.begin() + at + 4, 0xFF);
  EXPECT_EQ(refusal([&] { ip::load(bomb); }), bad);
}

TEST(ImageprepLoad, StripsDecodeLikeAnyOtherImage) {
  for (cv::Size strip : {cv::Size(100000, 1), cv::Size(2, 30000)})
    EXPECT_EQ(ip::load(fx::png(cv::Mat(strip, CV_8U, cv::Scalar(90)))).size(), strip) << strip;
}

TEST(ImageprepLoad, EveryDecodedFormatComesInAndPngAndWebpTakeTheirOrientationToo) {
  cv::Mat m(30, 50, CV_8UC3, cv::Scalar(1, 2, 3));
  for (const char *ext : {".jpg", ".png", ".bmp", ".webp", ".tiff"}) {
    Bytes b;
    ASSERT_TRUE(cv::imencode(ext, m, b));
    // Only sizes are compared, since some of these formats alter pixel values.
    EXPECT_EQ(ip::load(b).size(), m.size()) << ext;
  }
  // A sideways PNG or WebP stands up as a sideways JPEG does.
  cv::Mat want;
  cv::rotate(quadrants(), want, cv::ROTATE_90_CLOCKWISE);
  for (const Bytes &file :
       {fx::png_with_orientation(quadrants(), 6), fx::webp_with_orientation(quadrants(), 6)}) {
    EXPECT_EQ(ip::decode(file).orientation, 6);
    cv::Mat up = ip::load(file);
    ASSERT_EQ(up.size(), want.size());
    // A difference of zero holds only if the fixtures' PNG and WebP encodings are both lossless.
    EXPECT_EQ(cv::norm(up, want, cv::NORM_INF), 0);
  }
  EXPECT_EQ(ip::decode(fx::png(quadrants())).orientation, 1);
}

TEST(ImageprepRotateCrop, TurnsAreExactQuarterTurns) {
  cv::Mat m = cv::Mat::zeros(3000, 4000, CV_8U);
  // at takes row, then column. A clockwise quarter turn brings the bottom-left mark to the top
  // left, 270 brings the top-right mark there, and 180 sends the bottom-left mark to the top
  // right.
  m.at<std::uint8_t>(2999, 0) = 200; // bottom-left
  m.at<std::uint8_t>(0, 3999) = 100; // top-right
  cv::Mat r90 = ip::rotate_crop(m, 90, std::nullopt);
  EXPECT_EQ(r90.size(), cv::Size(3000, 4000));
  EXPECT_EQ(r90.at<std::uint8_t>(0, 0), 200);
  cv::Mat r270 = ip::rotate_crop(m, 270, std::nullopt);
  EXPECT_EQ(r270.at<std::uint8_t>(0, 0), 100);
  cv::Mat r180 = ip::rotate_crop(m, 180, std::nullopt);
  EXPECT_EQ(r180.at<std::uint8_t>(0, 3999), 200);
  // With nothing to do, the result shares the input's pixels, so writing to one changes the other.
  // An angle that is no quarter turn, such as 45, is ignored in the same way.
  EXPECT_EQ(ip::rotate_crop(m, 0, std::nullopt).data, m.data);
  EXPECT_EQ(ip::rotate_crop(m, 45, std::nullopt).data, m.data);
}

TEST(ImageprepRotateCrop, CropRoundsHalvesToEvenAndSkipsTinyBoxes) {
  struct Case {
    cv::Size size;
    ip::Crop crop;
    // Edges are rounded, not the width: on 50 pixels, 12.5 goes to 12 and 37.5 to 38, leaving 26.
    // A 5-pixel-wide box is skipped, while one of 10 pixels is applied.
    cv::Rect want; // empty: not applied
  } cases[] = {
      {{1000, 800}, {0.25, 0.25, 0.75, 0.75}, {250, 200, 500, 400}},
      {{50, 10}, {0.25, 0, 0.75, 1}, {12, 0, 26, 10}},
      {{100, 100}, {0, 0, 0.05, 0.5}, {}},
      {{200, 100}, {0, 0, 0.05, 0.5}, {0, 0, 10, 50}},
      {{64, 48}, {0, 0, 1, 1}, {0, 0, 64, 48}},
  };
  for (const Case &c : cases) {
    cv::Mat m(c.size, CV_8U);
    // Random pixels make a crop that is off by one pixel show up as a difference.
    cv::randu(m, 0, 256);
    cv::Mat got = ip::rotate_crop(m, 0, c.crop);
    if (c.want.empty()) {
      EXPECT_EQ(got.size(), m.size());
      continue;
    }
    ASSERT_EQ(got.size(), c.want.size());
    EXPECT_EQ(cv::norm(got, m(c.want), cv::NORM_INF), 0);
    EXPECT_NE(got.data, m.data); // a copy, also of the whole image
  }
}

TEST(ImageprepProcess, MakesTheSlidePicture) {
  cv::Mat photo = quadrants();
  Bytes jpg = fx::jpeg_with_orientation(photo, 6);

  cv::Mat scanned = decoded(ip::process(jpg, 90, ip::Crop{0, 0, 0.5, 1}, true));
  EXPECT_EQ(scanned.type(), CV_8UC1);          // PNG decodes to one grey channel
  EXPECT_EQ(scanned.size(), cv::Size(24, 32)); // upright 32 x 48, turned to 48 x 32, halved

  Bytes plain = ip::process(jpg, 0, std::nullopt, false);
  // 0xFF opens a JPEG, whereas a PNG opens with 0x89. Without the scan step the output is a JPEG,
  // even from the transparent PNG below.
  EXPECT_EQ(plain[0], 0xFF);
  EXPECT_EQ(decoded(plain).type(), CV_8UC3);
  // The decoder ignores orientation tags here, so this size shows that the pixels themselves were
  // turned upright.
  EXPECT_EQ(decoded(plain).size(), cv::Size(32, 48));

  Bytes grey = fx::jpeg_with_orientation(cv::Mat(20, 30, CV_8U, cv::Scalar(77)), 0);
  EXPECT_EQ(decoded(ip::process(grey, 180)).type(), CV_8UC1);

  Bytes transparent = fx::png(cv::Mat(20, 30, CV_8UC4, cv::Scalar(10, 20, 30, 0)));
  Bytes from_png = ip::process(transparent, 0, std::nullopt, false);
  EXPECT_EQ(from_png[0], 0xFF);
  EXPECT_EQ(decoded(from_png).type(), CV_8UC3);

  EXPECT_EQ(refusal([] { ip::process({}, 90); }).first, "no_image");
  EXPECT_EQ(refusal([] { ip::preview_data_url({}); }).first, "no_image");
}

TEST(ImageprepProcess, QuarterTurnOfALargePhotoKeepsEveryPixel) {
  cv::Mat big(3000, 4000, CV_8UC3, cv::Scalar(200, 200, 200));
  Bytes jpg = fx::jpeg_with_orientation(big, 0);
  cv::Mat out = decoded(ip::process(jpg, 90));
  EXPECT_EQ(out.size(), cv::Size(3000, 4000));
}

TEST(ImageprepPreview, IsASmallBlackAndWhitePngDataUrl) {
  // The longer side is limited to 1280 after cropping: 4000 x 3000 shrinks by 0.32 to 1280 x 960,
  // and its 2000 x 1500 quarter by 0.64 to the same size. Smaller photos are not enlarged.
  struct Case {
    cv::Size photo;
    std::optional<ip::Crop> crop;
    cv::Size want;
  } cases[] = {
      {{4000, 3000}, std::nullopt, {1280, 960}},
      {{3000, 4000}, std::nullopt, {960, 1280}},
      {{800, 600}, std::nullopt, {800, 600}},
      {{4000, 3000}, ip::Crop{0, 0, 0.5, 0.5}, {1280, 960}},
  };
  for (const Case &c : cases) {
    cv::Mat photo(c.photo, CV_8UC3, cv::Scalar(180, 190, 200));
    // Centred a quarter of the way in, the ring lies wholly inside the top-left crop too, so every
    // case has something dark to find.
    cv::circle(photo, {c.photo.width / 4, c.photo.height / 4}, 60, cv::Scalar(30, 30, 30), 12);
    std::string url = ip::preview_data_url(fx::jpeg_with_orientation(photo, 0), 0, c.crop);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(url.rfind(prefix, 0), 0u);
    EXPECT_EQ(url.find('\n'), std::string::npos);
    std::string png = b64decode(std::string_view(url).substr(prefix.size()));
    // Base64 writes four characters for every three bytes begun, padding included: 10 bytes take
    // 16 characters.
    EXPECT_EQ(url.size() - prefix.size(), 4 * ((png.size() + 2) / 3));
    cv::Mat img = cv::imdecode(Bytes(png.begin(), png.end()), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(img.type(), CV_8UC1);
    EXPECT_EQ(img.size(), c.want);
    // Black and white: the paper went white and the ring black.
    double lo, hi;
    cv::minMaxLoc(img, &lo, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 255);
  }
}
